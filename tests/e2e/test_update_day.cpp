// The update in the user's day: the program installed in a folder of the test's own finds a newer
// build on the mirror stand-in, fetches it in the background, installs it when the user asks and
// is back on the new version through the supervisor, with the same data folder; a broken build
// after it is rolled back to the good one and the user is told so.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/test_version.h"
#include "e2e/day_fixture.h"
#include "e2e/probes.h"
#include "ojson/ojson.h"
#include "support/mirror.h"
#include "tw_paths.h"
#include "update/fixture.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;

// The test build's bytes with another version written after its marker: a newer build without a
// second compile or link.
Result<std::string> restamped(const std::string& program, const std::string& version) {
  auto bytes = readFile(program);
  if (!bytes) return bytes.error();
  const size_t at = bytes->find(app::kVersionMarker);
  if (at == std::string::npos || bytes->find(app::kVersionMarker, at + 1) != std::string::npos)
    return Error("в тестовой сборке нет единственного места для версии");
  const size_t room = at + app::kVersionMarker.size();
  if (version.size() >= app::kVersionRoom || bytes->size() < room + app::kVersionRoom ||
      bytes->find_first_not_of('\0', room) < room + app::kVersionRoom)
    return Error("место для версии занято или мало");
  bytes->replace(room, version.size(), version);
  return bytes;
}

// What a process was started with: its arguments, or one variable of its environment.
std::vector<std::string> zeroSeparated(const std::string& file) {
  std::vector<std::string> out = split(tryReadFile(file).value_or(""), std::string_view("\0", 1));
  if (!out.empty() && out.back().empty()) out.pop_back();  // the text ends with its separator
  return out;
}
std::vector<std::string> argsOf(pid_t pid) {
  return zeroSeparated("/proc/" + std::to_string(pid) + "/cmdline");
}
std::string variableOf(pid_t pid, const std::string& name) {
  for (const std::string& v : zeroSeparated("/proc/" + std::to_string(pid) + "/environ"))
    if (v.starts_with(name + "=")) return v.substr(name.size() + 1);
  return "";
}

// A build that does not come up: it ends at once, as a build broken at its start does.
constexpr const char* kBrokenBuild = "#!/bin/sh\nexit 70\n";

class UpdateDay : public DayFixture {
 protected:
  void SetUp() override {
    DayFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    channel_.edition = brand::Current();
    // The program as the user installed it: its own folder, which the swap may rewrite.
    exe_ = install_.file("tarnwick");
    std::error_code ec;
    fs::create_hard_link(dayProgram(), exe_, ec);
    if (ec) fs::copy_file(dayProgram(), exe_);
    ojson::Object update;
    update["mirrors"] = mirror_.url();
    update["publicKey"] = channel_.key.publicKeyBase64();
    auto doc = ojson::DecodeObject(options_.read("test-options.json"));
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    (*doc)["update"] = std::move(update);
    options_.write("test-options.json", ojson::Encode(ojson::Value(std::move(*doc))).value());
  }

  // The hand-overs start the program away from the test: what they left running ends here.
  void TearDown() override {
    DayFixture::TearDown();
    for (const std::string& file : {exe_, exe_ + ".old"})
      for (pid_t pid : Running(file)) ::kill(pid, SIGKILL);
  }

  // The mirror's newest release: the bytes of the build for the version. A held manifest is
  // answered once the test lets "/latest.json" go.
  void publish(const std::string& version, const std::string& bytes, bool held = false) {
    const std::string file = "tarnwick-" + version;
    mirror_.serve("/" + file, testsupport::Reply(bytes));
    testsupport::Script latest =
        testsupport::Reply(channel_.latest(channel_.manifest(version, bytes, file)));
    latest.held = held;
    mirror_.serve("/latest.json", std::move(latest));
  }

  // The run of the installed program that the last hand-over started with the flag, and a
  // session on its window. The driver that started the first run cannot reach it: a driver of
  // its own reaches it at the automation address it inherited.
  testing::AssertionResult reattach(const std::string& flag) {
    pid_t pid = 0;
    const bool found = WaitUntil(
        [&] {
          for (pid_t p : Running(exe_)) {
            const std::vector<std::string> args = argsOf(p);
            if (args.size() == 2 && args[1] == flag) pid = p;
          }
          return pid != 0;
        },
        kBound, 50ms);
    if (!found) return testing::AssertionFailure() << "нет запуска с " << flag;
    const std::string target = variableOf(pid, "WEBKIT_INSPECTOR_SERVER");
    if (target.empty()) return testing::AssertionFailure() << "у запуска нет адреса автоматизации";
    wd_.reset();
    const int port = testsupport::FreeLoopbackPort();
    driver_ = std::make_unique<Program>(testsupport::DriverArgs(port, target), env());
    if (!testsupport::WaitPort(port, kBound))
      return testing::AssertionFailure() << driver_->transcript();
    wd_ = std::make_unique<testsupport::WebDriver>(port, kDriverBound);
    Status s = wd_->attachWhile([&] { return Alive(pid); }, kBound);
    if (!s.ok()) return testing::AssertionFailure() << s.error().text();
    program_ = pid;
    return testing::AssertionSuccess();
  }

  size_t asked(const std::string& path) const {
    size_t n = 0;
    for (const testsupport::Seen& s : mirror_.seen()) n += s.path == path;
    return n;
  }
  bool waitText(std::string_view words) {
    return WaitUntil([&] { return bodyText().find(words) != std::string::npos; }, kBound, 100ms);
  }
  // The version the settings page shows for the program.
  std::string shownVersion() {
    clickText("header button", "Настройки");
    std::string version;
    WaitUntil(
        [&] {
          auto v = wd_->run(
              "const e = document.querySelector('.about .card-text');"
              "return e ? e.textContent.trim() : '';");
          version = v.ok() && v->isString() ? v->asString() : "";
          return !version.empty();
        },
        kBound, 100ms);
    clickText("header button", "Закрыть настройки");
    return version;
  }

  update::TestChannel channel_;
  testsupport::ScriptedServer mirror_;
  testsupport::TempDir install_;
  std::string exe_;
};

TEST_F(UpdateDay, AnUpdateFoundInstalledAndABadOneRolledBack) {
  const std::string first = TW_PROGRAM_VERSION, good = first + ".1", bad = first + ".2";
  auto goodBytes = restamped(dayProgram(), good);
  ASSERT_TRUE(goodBytes.ok()) << goodBytes.error().text();
  // The shipped program carries no room for another version.
  EXPECT_FALSE(restamped(TW_RELEASE_PROGRAM, good).ok());
  // The first run's own check is answered only after the user has read the version: a dialog
  // that opened on its own meanwhile would take the clicks meant for the settings.
  publish(good, *goodBytes, true);

  // The first run finds the newer build, fetches it in the background and offers it as ready.
  ASSERT_TRUE(launch(exe_));
  const pid_t firstRun = program_;
  ASSERT_EQ(shownVersion(), first);
  mirror_.release("/latest.json");
  ASSERT_TRUE(waitText("Версия " + good + " готова")) << bodyText();
  EXPECT_EQ(asked("/tarnwick-" + good), 1);
  EXPECT_TRUE(data_.exists("update/ready.json"));
  record("update-ready");

  // Installed on the user's word: this run ends, the supervisor puts the new build in its place
  // and starts it, and the new build comes up on the same data folder.
  clickText(".update-dialog button", "Обновить сейчас");
  ASSERT_TRUE(WaitUntil([&] { return !Alive(firstRun); }, kBound, 50ms));
  const size_t checksBefore = asked("/latest.json");
  ASSERT_TRUE(reattach("--post-update"));
  EXPECT_TRUE(WaitUntil([&] { return data_.read("update-ok") == good; }, kBound, 50ms));
  EXPECT_EQ(shownVersion(), good);
  auto boot = wd_->runAsync(
      "const done = arguments[arguments.length - 1];"
      "window.twHost.invoke('Bootstrap', []).then((b) => done(b.justUpdated === true),"
      " (e) => done(String(e)));");
  ASSERT_TRUE(boot.ok()) << boot.error().text();
  EXPECT_TRUE(boot->isBool() && boot->asBool()) << ojson::Encode(*boot).value();
  EXPECT_EQ(tryReadFile(exe_).value_or(""), *goodBytes);
  // The supervisor saw the new build come up and ended.
  EXPECT_TRUE(WaitUntil([&] { return Running(exe_ + ".old").empty(); }, kBound, 100ms));
  EXPECT_FALSE(data_.exists("update/ready.json"));
  const std::string log = data_.read("logs/tarnwick.log");
  EXPECT_NE(log.find("Обновление " + good + " установлено, перезапуск"), std::string::npos) << log;
  EXPECT_LT(log.find(brand::Current().Name + " " + first),
            log.find(brand::Current().Name + " " + good))
      << log;
  record("updated");

  // A newer build that breaks at its start: the user checks, installs it, and is back on the
  // good build, told that the update did not take. It comes out once the good build's own check
  // after its start has been answered: a build found by that check would open its dialog on its
  // own, over the buttons the user is about to press.
  ASSERT_TRUE(mirror_.waitAsked("/latest.json", checksBefore + 1, kBound));
  publish(bad, kBrokenBuild);
  clickText("header button", "Настройки");
  clickCss("[data-page=\"updates\"]");
  clickText(".updates button", "Проверить");
  // The check's answer and the background download's events race to the page, so the dialog
  // may offer the build as found, as coming or as ready: each of its buttons installs it.
  ASSERT_TRUE(waitPage("return !!document.querySelector('.update-dialog');")) << bodyText();
  const pid_t goodRun = program_;
  clickText(".update-dialog button", "Обновить");
  ASSERT_TRUE(WaitUntil([&] { return !Alive(goodRun); }, kBound, 50ms));
  ASSERT_TRUE(reattach("--update-rollback"));
  EXPECT_TRUE(waitText("Обновление до " + bad + " не установилось — работает прежняя версия"))
      << bodyText();
  EXPECT_EQ(shownVersion(), good);
  EXPECT_EQ(data_.read("update-bad"), bad);
  EXPECT_EQ(tryReadFile(exe_).value_or(""), *goodBytes);
  EXPECT_EQ(asked("/tarnwick-" + bad), 1);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(exe_ + ".failed"); }, kBound, 100ms));
  record("rolled-back");
}

}  // namespace
}  // namespace tw::e2e
