// Running programs with titles and icons from desktop entries under a private home.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/apps.h"
#include "desktop/desktop_fixture.h"
#include "desktop/process.h"
#include "util/fd.h"
#include "util/text.h"

namespace tw::desktop {
namespace {

using namespace std::chrono_literals;
using namespace test;
namespace fs = std::filesystem;

std::vector<uint8_t> solid(uint32_t w, uint32_t h, std::vector<uint8_t> px) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < size_t(w) * h; ++i) out.insert(out.end(), px.begin(), px.end());
  return out;
}

class Apps : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* lang = getenv("LANGUAGE");
    savedLanguage_ = lang ? lang : "";
    setEnv("LANGUAGE", "ru");
  }
  void TearDown() override {
    for (auto& p : procs_) p.kill();
    setEnv("LANGUAGE", savedLanguage_);
  }
  std::string program(const std::string& folder, const std::string& name) {
    std::string path = home_.root() + "/" + folder + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file("/bin/sleep", path);
    return path;
  }
  void run(const std::string& path) {
    auto p = StartDetached(path, {"60"});
    ASSERT_TRUE(p) << p.error().text();
    procs_.push_back(std::move(*p));
  }
  void entry(const std::string& folder, const std::string& id, const std::string& body) {
    writeFile(folder + "/applications/" + id, "[Desktop Entry]\nType=Application\n" + body);
  }
  PrivateHome home_;
  std::string savedLanguage_;
  std::vector<DetachedProcess> procs_;
};

const RunningApp* named(const std::vector<RunningApp>& apps, const std::string& name, int* count) {
  const RunningApp* found = nullptr;
  *count = 0;
  for (const auto& a : apps) {
    if (a.Name == name) {
      found = &a;
      ++*count;
    }
  }
  return found;
}

TEST_F(Apps, RunningProgramsWithTitlesAndIcons) {
  std::string one = program("One", "tw-test-sleeper");
  std::string two = program("Two", "TW-TEST-SLEEPER");
  std::string plain = program("Other", "tw-plain-sleeper");
  entry(home_.data(), "tw-test.desktop",
        "Name=Test Sleeper\nName[ru]=  Тестовая программа \nExec=\"" + one +
            "\" %U\nIcon=tw-test-icon\n");
  writePng(home_.data() + "/icons/hicolor/48x48/apps/tw-test-icon.png", 48, 48,
           solid(48, 48, {10, 20, 30, 255}));
  run(one);
  run(two);
  run(plain);

  AppList list;
  auto apps = list.RunningApps();
  int count = 0;
  const RunningApp* app = named(apps, "tw-test-sleeper", &count);
  // The same file name from another folder, in other letters, is not listed again.
  int twoCount = 0;
  named(apps, "TW-TEST-SLEEPER", &twoCount);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(count + twoCount, 1);
  EXPECT_EQ(app->Path, one);
  EXPECT_EQ(app->Title, "Тестовая программа");
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> px;
  ASSERT_TRUE(decodeDataUrl(app->Icon, &w, &h, &px));
  EXPECT_EQ(w, 48u);
  EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4),
            (std::vector<uint8_t>{10, 20, 30, 255}));

  const RunningApp* bare = named(apps, "tw-plain-sleeper", &count);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->Title, "");
  EXPECT_EQ(bare->Icon, "");
  EXPECT_EQ(bare->Path, plain);

  // Sorted by title, else name, without case.
  for (size_t i = 1; i < apps.size(); ++i) {
    auto key = [](const RunningApp& a) { return a.Title.empty() ? a.Name : a.Title; };
    EXPECT_LE(tw::toLower(key(apps[i - 1])), tw::toLower(key(apps[i])));
  }

  // The second list comes from the cache: a changed entry is not read again.
  entry(home_.data(), "tw-test.desktop", "Name=Changed\nExec=\"" + one + "\"\n");
  EXPECT_EQ(named(list.RunningApps(), "tw-test-sleeper", &count)->Title, "Тестовая программа");
  EXPECT_EQ(AppList().describe(one).Title, "Changed");
}

TEST_F(Apps, EntriesFoundByPathNameAndPrecedence) {
  std::string bin = home_.root() + "/bin";
  std::string viaPath = program("bin", "tw-from-path");
  std::string other = program("opt", "tw-by-name");
  std::string hidden = program("opt", "tw-hidden");
  std::string big = program("opt", "tw-big-icon");
  std::string own = program("opt", "tw-absolute-icon");
  setEnv("PATH", bin + ":/usr/bin:/bin");
  // Found through PATH, with "env" in front.
  entry(home_.data(), "a.desktop", "Name=From PATH\nExec=env A=1 tw-from-path --x\n");
  // Another install of the same program: found by its file name.
  entry(home_.data(), "b.desktop", "Name=By Name\nExec=/usr/local/bin/tw-by-name\n");
  // A user's entry hides the system's entry with the same id; Hidden hides an entry.
  entry(home_.data(), "c.desktop", "Name=Hidden\nHidden=true\nExec=" + hidden + "\n");
  entry(home_.systemData(), "c.desktop", "Name=System\nExec=" + hidden + "\n");
  // Only an icon too large to send.
  entry(home_.data(), "d.desktop", "Name=Big\nExec=" + big + "\nIcon=tw-big\n");
  writePng(home_.systemData() + "/pixmaps/tw-big.png", 128, 128, solid(128, 128, {1, 1, 1, 255}));
  // An icon given as a file.
  std::string iconFile = home_.root() + "/icons/own.png";
  writePng(iconFile, 16, 16, solid(16, 16, {9, 9, 9, 0}));
  entry(home_.systemData(), "e.desktop", "Name=Own\nExec=" + own + "\nIcon=" + iconFile + "\n");
  // A helper entry that is not shown loses against a shown one for the same program.
  entry(home_.data(), "f-helper.desktop", "Name=Helper\nNoDisplay=true\nExec=" + own + " --bg\n");

  EXPECT_EQ(AppTitle(viaPath), "From PATH");
  EXPECT_EQ(AppTitle(other), "By Name");
  EXPECT_EQ(AppTitle(hidden), "");
  EXPECT_EQ(AppTitle(big), "Big");
  EXPECT_EQ(AppIcon(big), "");
  EXPECT_EQ(AppTitle(own), "Own");
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> px;
  ASSERT_TRUE(decodeDataUrl(AppIcon(own), &w, &h, &px));
  EXPECT_EQ(w, 16u);
  EXPECT_EQ(px[3], 255);  // no alpha at all: shown opaque
  EXPECT_EQ(AppTitle(home_.root() + "/nothing"), "");
  EXPECT_EQ(AppIcon(""), "");
}

// A process the test starts as its own child stands for the web view's helpers and the core:
// processes of the program itself. A program run from a memory file has no path to choose.
TEST_F(Apps, LeavesOutTheProgramsOwnProcessesAndMemoryFiles) {
  std::string child = program("Own", "tw-own-child");
  std::string outside = program("Other", "tw-outside-sleeper");
  run(outside);

  char* args[] = {child.data(), const_cast<char*>("60"), nullptr};
  pid_t childPid = 0;
  ASSERT_EQ(posix_spawn(&childPid, child.c_str(), nullptr, nullptr, args, environ), 0);

  UniqueFd memory(memfd_create("tw-test-memfd", MFD_CLOEXEC));
  ASSERT_TRUE(memory);
  std::string sleeper = readFile("/bin/sleep");
  ASSERT_EQ(::write(memory.get(), sleeper.data(), sleeper.size()), ssize_t(sleeper.size()));
  auto fromMemory = StartDetached("/proc/self/fd/" + std::to_string(memory.get()), {"60"});
  ASSERT_TRUE(fromMemory) << fromMemory.error().text();
  procs_.push_back(std::move(*fromMemory));
  char link[256] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(procs_.back().pid()) + "/exe").c_str(), link,
                     sizeof link - 1),
            0);
  ASSERT_TRUE(startsWith(link, "/memfd:tw-test-memfd")) << link;

  auto apps = AppList().RunningApps();
  ::kill(childPid, SIGKILL);
  ::waitpid(childPid, nullptr, 0);
  int count = 0;
  EXPECT_NE(named(apps, "tw-outside-sleeper", &count), nullptr);
  EXPECT_EQ(named(apps, "tw-own-child", &count), nullptr);
  // By its path, not its name: the same test program of another checkout may be running, and
  // that is another program.
  for (const auto& a : apps) {
    EXPECT_NE(a.Path, exePath());
    EXPECT_FALSE(startsWith(a.Path, "/memfd:")) << a.Path;
  }
}

TEST_F(Apps, CacheIsDroppedWholeAboveItsLimit) {
  AppList list;
  for (size_t i = 0; i <= AppList::kCacheLimit; ++i) {
    list.describe("/nowhere/program-" + std::to_string(i));
  }
  EXPECT_EQ(list.cacheSize(), AppList::kCacheLimit + 1);
  list.describe("/nowhere/program-0");  // a hit stores nothing
  EXPECT_EQ(list.cacheSize(), AppList::kCacheLimit + 1);
  auto app = list.describe("/nowhere/one-more");
  EXPECT_EQ(list.cacheSize(), 1u);
  EXPECT_EQ(app.Name, "one-more");
  EXPECT_EQ(app.Path, "/nowhere/one-more");
}

}  // namespace
}  // namespace tw::desktop
