// The fixture of the whole-program tests: the real program under Xvfb with openbox, driven
// through its window by WebKitWebDriver, on a session bus with the notification daemon stand-in
// and a fake tray watcher. The whole test process runs in a network namespace of its own:
// loopback, and an address on it that stands for a site out on the internet (private addresses
// never take the server, so a request that reaches it through the proxy went through the VMess
// server). Each step leaves a screenshot in the artefacts folder (TARNWICK_E2E_ARTEFACTS, else
// under the build tree) and prints the program's resident memory and the main loop's longest
// stall while it ran.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/program_options.h"
#include "brand/brand.h"
#include "e2e/probes.h"
#include "host/xsession.h"
#include "ojson/ojson.h"
#include "support/loopback_vmess.h"
#include "support/panel.h"
#include "support/support.h"
#include "support/webdriver.h"
#include "sysproxy/fixture.h"
#include "sysproxy/sysproxy.h"
#include "tw_paths.h"
#include "util/file.h"

namespace tw::e2e {

using namespace std::chrono_literals;
using hosttest::Env;
using hosttest::Program;
using testsupport::WaitUntil;

// Made at load time, before any thread: every thread and child started later inherits it.
inline const bool kOwnNetwork = testsupport::OwnLoopbackNetwork();

// Only keeps a broken run from hanging: the program under Xvfb with software GL on a loaded
// machine takes seconds for what a desktop does at once.
inline constexpr auto kBound = 120s;
inline constexpr std::chrono::seconds kDriverBound{120};
// The return to the selected server waits for three good pings of it in a row, one a check; a
// ping's jitter on a loaded machine can restart the count.
inline constexpr auto kReturnBound = 300s;
// The program's clock runs this much faster: the watchdog's minute between checks takes ten
// seconds.
inline constexpr int kClockRate = 6;
inline constexpr const char* kOutside =
    "198.51.100.7";  // a documentation address, only on loopback

// The test build the day runs: TARNWICK_E2E_PROGRAM names another one (a build changed on
// purpose, to see the day fail at the step it breaks), else this tree's.
inline std::string dayProgram() {
  const char* p = std::getenv("TARNWICK_E2E_PROGRAM");
  return p && *p ? p : TW_PROGRAM;
}

inline std::string artefacts() {
  const char* dir = std::getenv("TARNWICK_E2E_ARTEFACTS");
  std::string path = dir && *dir ? dir : TW_E2E_ARTEFACTS;
  std::filesystem::create_directories(path);
  return path;
}

// A site "out there": an HTTP server on the outside address.
class OutsideSite {
 public:
  OutsideSite() {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("привет снаружи", "text/plain; charset=utf-8");
    });
    server_.Get("/generate_204",
                [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    port_ = server_.bind_to_any_port(kOutside);  // listening from here: connections queue
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~OutsideSite() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path = "/hello") const {
    return "http://" + std::string(kOutside) + ":" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
};

// A VMess server of the compatibility core that logs what it accepts.
class VmessServer {
 public:
  VmessServer(const testsupport::TempDir& dir, const std::string& name)
      : name_(name), port_(testsupport::FreeLoopbackPort()), config_(dir.file(name + ".json")) {
    dir.write(name + ".json", testsupport::LoopbackVmessConfig(port_, true));
    start();
  }
  void start() {
    child_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/usr/bin/v2ray", "-config", config_});
  }
  void stop() { child_.reset(); }
  bool up() const { return testsupport::WaitPort(port_, kBound); }
  bool carried(int port) const {
    return child_ && child_->output().find(":" + std::to_string(port)) != std::string::npos;
  }
  std::string link() const { return testsupport::LoopbackVmessLink(name_, port_); }
  std::string output() const { return child_ ? child_->output() : ""; }

 private:
  std::string name_;
  int port_;
  std::string config_;
  std::unique_ptr<testsupport::ChildProcess> child_;
};

// One line of the fake desktop's output: "<word> <json>".
inline ojson::Value payloadOf(const std::string& line) {
  const size_t space = line.find(' ');
  auto v = ojson::Decode(space == std::string::npos ? "null" : line.substr(space + 1));
  return v.ok() ? v.value() : ojson::Value();
}

class DayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kOwnNetwork) GTEST_SKIP() << "тест требует прав root: программа работает в своей сети";
    ASSERT_EQ(std::system(("ip addr replace " + std::string(kOutside) + "/32 dev lo").c_str()), 0);
    x_ = std::make_unique<hosttest::XSession>(1366, 768);
    ASSERT_TRUE(x_->ok()) << x_->error();
    desktop_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/python3", TW_SOURCE_DIR "/tests/app/fake_desktop.py"},
        x_->env());
    ASSERT_TRUE(desktop_->next("ready ", 60s)) << desktop_->transcript();
    daemon_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", "-t",
                                 "notification_daemon", "-p",
                                 R"({"capabilities": "body body-markup actions icon-static"})"},
        x_->env());
    desktop_->send("waitname org.freedesktop.Notifications");
    ASSERT_TRUE(desktop_->next("owner ", 60s)) << desktop_->transcript();

    proxy_ = app::UsersProxyOnKeyfile();
    app::ServeCheckPages(check_);
    writeOptions();
  }

  // A failed day keeps what the program left in its data folder (its log, a crash file) beside
  // the screenshots.
  void TearDown() override {
    if (!HasFailure()) return;
    std::error_code ec;
    std::filesystem::copy(data_.path(), artefacts() + "/data",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          ec);
    if (driver_) std::printf("%s\n", driver_->transcript().c_str());
    // The artefacts stay on the machine that ran the day: what the page showed and the
    // engine's own account of its last steps go to the output as well.
    if (wd_ && Alive(program_)) std::printf("[день] на странице:\n%s\n", bodyText().c_str());
    std::printf("[день] конец журнала программы:\n%s\n", logTail(80).c_str());
  }

  std::string logTail(size_t lines) const {
    auto text = readFile(data_.file("logs/tarnwick.log"));
    if (!text.ok()) return text.error().text();
    const std::string& all = *text;
    size_t from = all.size();
    for (size_t n = 0; n <= lines; ++n) {
      if (from == 0) return all;
      from = all.rfind('\n', from - 1);
      if (from == std::string::npos) return all;
    }
    return all.substr(from + 1);
  }

  // The stand-ins in place of every outside address the program knows, kept apart from the
  // data folder, which the first start finds empty.
  void writeOptions() {
    options_.write("test-options.json", app::StandInOptions(check_, collector_, kClockRate, true));
  }

  Env env(bool automation = true) const {
    Env e = x_->env();
    hosttest::SetVar(e, "TARNWICK_DATA_DIR", data_.path());
    hosttest::SetVar(e, "TARNWICK_TEST_OPTIONS", options_.file("test-options.json"));
    if (automation) hosttest::SetVar(e, "TARNWICK_AUTOMATION", "1");
    hosttest::SetVar(e, "TARNWICK_STALL_LOG", stallLog());
    hosttest::SetVar(e, "GSETTINGS_BACKEND", "keyfile");
    hosttest::SetVar(e, "XDG_CONFIG_HOME", sysproxy::testing::KeyfileConfigHome());
    return e;
  }
  std::string stallLog() const { return options_.file("stalls.txt"); }

  // The driver, then a session on the program: the driver starts it.
  testing::AssertionResult launch(const std::string& binary) {
    const int port = testsupport::FreeLoopbackPort();
    std::vector<std::string> argv = driverWrap_;
    for (std::string& a : testsupport::DriverArgs(port)) argv.push_back(std::move(a));
    driver_ = std::make_unique<Program>(std::move(argv), env());
    if (!testsupport::WaitPort(port, kBound))
      return testing::AssertionFailure() << driver_->transcript();
    wd_ = std::make_unique<testsupport::WebDriver>(port, kDriverBound);
    Status s = wd_->start(binary, {});
    if (!s.ok()) return testing::AssertionFailure() << s.error().text();
    program_ = ChildRunning(driver_->pid(), binary);
    if (program_ == 0) return testing::AssertionFailure() << "программа не найдена";
    return testing::AssertionSuccess();
  }

  // The script's answer, the failure as a test failure and a null.
  ojson::Value page(std::string_view script) {
    auto v = wd_->run(script);
    EXPECT_TRUE(v.ok()) << v.error().text();
    return v.ok() ? v.value() : ojson::Value();
  }
  // What the page shows, for a failure's message; empty when the page does not answer.
  std::string bodyText() {
    auto v = wd_->run("return document.body.innerText;");
    return v.ok() && v->isString() ? v->asString() : "";
  }
  bool pageSays(std::string_view script) {
    auto v = wd_->run(script);
    return v.ok() && v->isBool() && v->asBool();
  }
  bool waitPage(std::string_view script) {
    return WaitUntil([&] { return pageSays(script); }, kBound, 100ms);
  }
  // Clicks, as the user would, once the element shows: a screen the page loads on first use
  // comes a moment after the click that opened it.
  void clickCss(std::string_view css) {
    const ojson::Array args{ojson::Value(std::string(css))};
    clickShown(css, css, [&] {
      auto v = wd_->run("return !!document.querySelector(arguments[0]);", args);
      return v.ok() && v->isBool() && v->asBool();
    });
  }
  // The same for the first shown element of the selector whose text holds the words.
  void clickText(std::string_view css, std::string_view words) {
    const std::string mark =
        "for (const e of document.querySelectorAll('[data-e2e-click]'))"
        "  e.removeAttribute('data-e2e-click');"
        "const el = [...document.querySelectorAll(arguments[0])]"
        "  .find((e) => e.offsetParent !== null && e.textContent.includes(arguments[1]));"
        "if (!el) return false;"
        "el.setAttribute('data-e2e-click', '');"
        "return true;";
    const ojson::Array args{ojson::Value(std::string(css)), ojson::Value(std::string(words))};
    clickShown("[data-e2e-click]", words, [&] {
      auto v = wd_->run(mark, args);
      return v.ok() && v->isBool() && v->asBool();
    });
  }
  // Clicks the element of the selector once shown() says it is there. A screen drawn anew
  // between the look and the click (a dialog whose state moved on as an event came) leaves the
  // element found gone or stale; the user would click the one drawn in its place, so the look
  // is made again. Any other refusal fails the test.
  void clickShown(std::string_view css, std::string_view what, const std::function<bool()>& shown) {
    for (int look = 1;; ++look) {
      ASSERT_TRUE(WaitUntil(shown, kBound, 50ms)) << what << "\n" << bodyText();
      auto el = wd_->find(css);
      Status s = el.ok() ? wd_->click(*el) : Status(el.error());
      if (s.ok()) return;
      const std::string& why = s.error().text();
      const bool redrawn = why.find("stale element reference") != std::string::npos ||
                           why.find("no such element") != std::string::npos;
      ASSERT_TRUE(redrawn && look < kLooks) << why;
    }
  }
  // Hang guard of the looks again after a redraw: a page redrawn on every look never settles.
  static constexpr int kLooks = 50;
  // The subscription's address from the clipboard: the big button adds what it holds, and the
  // page lists its servers.
  void addSubscription(const std::string& url, int servers) {
    Program copy({"/usr/bin/xclip", "-selection", "clipboard", "-rmlastnl"}, x_->env());
    copy.send(url);
    copy.closeInput();
    // xclip holds the clipboard once another program can read it there.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return x_->run({"xclip", "-o", "-selection", "clipboard"}) == url + "\n";
        },
        kBound, 50ms));
    clickCss("[data-test=\"big-button\"]");
    ASSERT_TRUE(
        waitPage("return document.querySelectorAll('[data-test=\"server-row\"]').length === " +
                 std::to_string(servers) + ";"))
        << bodyText();
  }
  // The check page of the connection is a setting the user may change; a day sets it to a site
  // of its own beyond the servers, so that the checks and the pings go through them (private
  // addresses would not).
  void setCheckUrl(const std::string& url) {
    auto set = wd_->runAsync(
        "const done = arguments[arguments.length - 1];"
        "window.twHost.invoke('SetSetting', ['checkUrl', arguments[0]]).then(() => done(true),"
        " (e) => done(String(e)));",
        ojson::Array{ojson::Value(url)});
    ASSERT_TRUE(set.ok() && set->isBool())
        << (set.ok() ? ojson::Encode(*set).value() : set.error().text());
  }
  std::string activeKey() {
    ojson::Value v = page(
        "const r = document.querySelector('[data-test=\"server-row\"].active');"
        "return r ? r.dataset.key : '';");
    return v.isString() ? v.asString() : "";
  }

  // The step's record: its screenshot, the memory after it and the longest stall during it.
  void record(const std::string& name) {
    const int64_t now = MonotonicMs();
    char file[256];
    std::snprintf(file, sizeof file, "%s/%02d-%s.png", artefacts().c_str(), ++steps_, name.c_str());
    if (wd_ && Alive(program_)) {
      Status shot = wd_->screenshot(file);
      EXPECT_TRUE(shot.ok()) << shot.error().text();
    }
    const Memory m = MemoryOf(program_);
    std::printf(
        "[день] %-22s память: своя %6lld КиБ, WebKit %7lld КиБ, ядро %6lld КиБ; "
        "самая долгая остановка цикла %lld мс\n",
        name.c_str(), static_cast<long long>(m.own), static_cast<long long>(m.webkit),
        static_cast<long long>(m.others),
        static_cast<long long>(LongestStall(stallLog(), stepStart_, now)));
    std::fflush(stdout);
    stepStart_ = now;
  }

  // The fake desktop's answer to a command.
  ojson::Value ask(const std::string& command, const std::string& answer) {
    desktop_->send(command);
    auto line = desktop_->next(answer + " ", 60s);
    EXPECT_TRUE(line.has_value()) << command << "\n" << desktop_->transcript();
    return line ? payloadOf(*line) : ojson::Value();
  }
  // The tray menu's entry of that label as the desktop reads it; null when there is none.
  ojson::Value trayEntry(const std::string& label) {
    const ojson::Value layout = ask("layout", "layout");
    if (!layout.isArray()) return {};
    for (const ojson::Value& e : layout.asArray())
      if (ojson::StringOr(e.asObject(), "label", "") == label) return e;
    return {};
  }
  int64_t trayTick(const std::string& label) {
    const ojson::Value e = trayEntry(label);
    return e.isObject() ? ojson::Int64(e.asObject(), "toggle-state", -1) : -1;
  }
  void trayClick(const std::string& label) {
    const ojson::Value e = trayEntry(label);
    ASSERT_TRUE(e.isObject()) << label << "\n" << desktop_->transcript();
    const int64_t id = ojson::Int64(e.asObject(), "id", -1);
    ask("click " + std::to_string(id), "clicked");
  }

  // Read by another process: this one's settings object would not see the program's writes
  // without a main loop turning.
  bool proxyOnProgram() const {
    return sysproxy::testing::GsettingsGet("org.gnome.system.proxy", "mode") == "'manual'" &&
           sysproxy::testing::GsettingsGet("org.gnome.system.proxy.http", "host") == "'127.0.0.1'";
  }
  bool usersProxyBack() const {
    return sysproxy::testing::StoredState(TW_PROXY_HELPER) == sysproxy::testing::UsersManualProxy();
  }
  // A request as a browser on this desktop makes it, through the proxy GSettings names.
  std::string throughSystemProxy(const std::string& url) const {
    std::string port = sysproxy::testing::GsettingsGet("org.gnome.system.proxy.http", "port");
    return testsupport::OutputOf(
        {"/usr/bin/curl", "-s", "--max-time", "30", "-x", "http://127.0.0.1:" + port, url});
  }

  testsupport::TempDir data_, options_, servers_;
  std::unique_ptr<hosttest::XSession> x_;
  std::unique_ptr<Program> desktop_, daemon_, driver_;
  std::unique_ptr<testsupport::WebDriver> wd_;
  std::unique_ptr<sysproxy::Settings> proxy_;
  testsupport::PanelStandIn panel_, check_, collector_;
  // Put before the driver's command: what the driver and the program it starts run inside (a
  // mount namespace of a step's own); empty: nothing.
  std::vector<std::string> driverWrap_;
  pid_t program_ = 0;
  int steps_ = 0;
  int64_t stepStart_ = MonotonicMs();
};

}  // namespace tw::e2e
