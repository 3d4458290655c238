// One "state.json" shared by several processes (the application, its watcher, a restore run):
// saves made at once by real processes, a save killed halfway, and saves that failed while
// another process wrote the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "store/store.h"
#include "store_fixture.h"

namespace tw::store {
namespace {

using testing::put;
using testing::slurp;
using testing::sub;
using testing::TempDir;
using testing::urls;
namespace fs = std::filesystem;

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Runs fn in a child process that ends with fn's result as its exit code.
pid_t spawn(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

// The child's exit code; -signal when a signal ended it.
int reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1000;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

// Real files with the write of chosen saves made to fail; everything else as on the system.
class FlakyFiles : public testing::PassedFiles {
 public:
  FlakyFiles() : PassedFiles(SystemFiles()) {}
  int failWrites = 0;

  Status Write(const std::string& path, std::string_view bytes) override {
    if (failWrites > 0) {
      failWrites--;
      return Error("нет места на диске");
    }
    return PassedFiles::Write(path, bytes);
  }
  // Joined and written through the write above, so that a save made to fail fails.
  Status WritePieces(const std::string& path, const appdir::Pieces& next) override {
    return Files::WritePieces(path, next);
  }
};

class SharedFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path state = dir.path / "state.json";

  std::unique_ptr<Store> open(std::shared_ptr<Files> files = nullptr) {
    Options o;
    o.path = state.string();
    o.edition = &brand::Release();
    o.files = std::move(files);
    return Store::Open(o);
  }

  // The names in the data folder that look like the temporary copies of a save.
  std::vector<std::string> copies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("state.json.") && name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  }
};

// Each process adds its own subscriptions, puts their addresses in a settings list and counts its
// saves in a settings number, every save acknowledged; none of them may be lost.
TEST_F(SharedFile, SavesOfTwoProcessesAtOnceAreAllKept) {
  constexpr int kProcesses = 2;
  constexpr int kRounds = 60;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; p++) {
    children.push_back(spawn([&, p] {
      close(gate[1]);
      // Opened before the start: each process holds a copy that the other's saves outdate.
      auto store = open();
      char c;
      if (read(gate[0], &c, 1) != 0) return 90;
      int failed = 0;
      for (int i = 0; i < kRounds; i++) {
        std::string url = "p" + std::to_string(p) + "-" + std::to_string(i);
        if (!store->Upsert(sub(url), i + 1).ok()) failed++;
        Status saved;
        store->UpdateSettings(
            [&](Settings& s) {
              s.Collapsed.push_back(url);
              s.SubRefreshHours++;
            },
            &saved);
        if (!saved.ok()) failed++;
      }
      return failed;
    }));
  }
  close(gate[0]);
  close(gate[1]);  // both start now
  for (pid_t pid : children) EXPECT_EQ(reap(pid), 0);

  auto store = open();
  auto subs = urls(*store);
  Settings settings = store->Settings();
  for (int p = 0; p < kProcesses; p++) {
    for (int i = 0; i < kRounds; i++) {
      std::string url = "p" + std::to_string(p) + "-" + std::to_string(i);
      EXPECT_TRUE(has(subs, url)) << url;
      EXPECT_TRUE(has(settings.Collapsed, url)) << url;
    }
  }
  EXPECT_EQ(subs.size(), size_t{kProcesses * kRounds});
  EXPECT_EQ(settings.SubRefreshHours, kProcesses * kRounds);
  EXPECT_TRUE(copies().empty());
}

// The same within one process, step by step: every change is made over what the other store
// saved last, each kind of change included.
TEST_F(SharedFile, EachSaveBuildsOnTheOtherStoresLastSave) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a->Upsert(sub("a"), 1).ok());
  ASSERT_TRUE(b->Upsert(sub("b"), 2).ok());
  ASSERT_TRUE(a->Upsert(sub("c"), 3).ok());
  ASSERT_TRUE(b->Move("c", -2).ok());  // b never saw c in its own changes
  a->UpdateSettings([](Settings& s) { s.Theme = "dark"; });
  b->UpdateSettings([](Settings& s) { s.ShowTech = true; });
  ASSERT_TRUE(a->Remove("b").ok());
  // A move the other store made impossible is no change at all.
  ASSERT_TRUE(b->Move("b", 1).ok());

  auto fresh = open();
  EXPECT_EQ(urls(*fresh), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(fresh->Settings().Theme, "dark");
  EXPECT_TRUE(fresh->Settings().ShowTech);
  // The store that saved last holds what the file holds.
  EXPECT_EQ(a->Subscriptions(), fresh->Subscriptions());
  EXPECT_EQ(a->Settings(), fresh->Settings());
}

// Changes whose saves failed stay in memory; when another process wrote the file meanwhile, the
// next save makes them again over its content instead of writing the old copy back.
TEST_F(SharedFile, UnsavedChangesAreMadeAgainOverAnotherProcesssSave) {
  auto flaky = std::make_shared<FlakyFiles>();
  auto a = open(flaky);
  auto b = open();
  ASSERT_TRUE(a->Upsert(sub("kept-by-a"), 1).ok());
  ASSERT_TRUE(a->Upsert(sub("removed-by-a"), 1).ok());

  flaky->failWrites = 4;
  EXPECT_FALSE(a->Upsert(sub("new-from-a", 0, 2), 5).ok());
  EXPECT_FALSE(a->Remove("removed-by-a").ok());
  Status saved;
  a->UpdateSettings([](Settings& s) { s.ShowTech = true; }, &saved);
  EXPECT_FALSE(saved.ok());
  a->UpdateSettings([](Settings& s) { s.Theme = "dark"; }, &saved);
  EXPECT_FALSE(saved.ok());

  ASSERT_TRUE(b->Upsert(sub("from-b"), 7).ok());
  b->UpdateSettings([](Settings& s) {
    s.Theme = "light";
    s.HWID = "b's device";
  });
  ASSERT_TRUE(a->Flush().ok());

  auto fresh = open();
  EXPECT_EQ(urls(*fresh), (std::vector<std::string>{"kept-by-a", "from-b", "new-from-a"}));
  EXPECT_EQ(fresh->Subscription("new-from-a")->Servers.size(), 2u);
  EXPECT_EQ(fresh->Subscription("new-from-a")->AddedAtMillis, 5);
  Settings s = fresh->Settings();
  EXPECT_TRUE(s.ShowTech);
  EXPECT_EQ(s.Theme, "dark");  // a's later change of the same field
  EXPECT_EQ(s.HWID, "b's device");
  EXPECT_EQ(a->Subscriptions(), fresh->Subscriptions());
  EXPECT_EQ(a->Settings(), s);
}

// The writer is killed between making its temporary copy and putting it in place: the copy stays
// behind (it is the writer's own name for it), the file keeps its last content, and the next
// open removes the copy.
TEST_F(SharedFile, ACopyLeftByASaveKilledHalfwayIsRemovedAtOpen) {
  ASSERT_TRUE(open()->Upsert(sub("kept"), 1).ok());
  const std::string before = slurp(state);
  pid_t pid = spawn([&] {
    auto store = open();
    // Past the size limit the write raises SIGXFSZ; its handler stands for the kill.
    signal(
        SIGXFSZ, +[](int) { kill(getpid(), SIGKILL); });
    rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 91;
    (void)store->Upsert(sub("big", 0, 100), 2);
    return 92;
  });
  ASSERT_EQ(reap(pid), -SIGKILL);
  auto left = copies();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::file_size(dir.path / left[0]), 4096u);
  EXPECT_EQ(slurp(state), before);

  auto store = open();
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(urls(*store), std::vector<std::string>{"kept"});
}

// True once a thread of this process waits for an flock (the kernel lists it in /proc/locks);
// false when none does within the bound.
bool waitingForFlock() {
  const std::string me = " " + std::to_string(getpid()) + " ";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::istringstream locks(slurp("/proc/locks"));
    for (std::string line; std::getline(locks, line);)
      if (line.find("-> FLOCK") != std::string::npos && line.find(me) != std::string::npos)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Another process is in the middle of a save: its copy is not a leftover. The open waits for the
// save to end and reads what it wrote.
TEST_F(SharedFile, OpenWaitsForASaveInProgressInsteadOfRemovingItsCopy) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = spawn([&] {
    auto hold = SystemFiles()->Exclusive(state.string(), false);
    if (!hold) return 93;
    fs::path copy = dir.path / "state.json.1.tmp";
    put(copy, R"({"subscriptions":[{"url":"written"}]})");
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) return 94;
    std::error_code ec;
    fs::rename(copy, state, ec);
    return ec ? 95 : 0;
  });
  close(ready[1]);
  close(go[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "exit " << reap(pid);
  std::unique_ptr<Store> store;
  std::thread opener([&] { store = open(); });
  EXPECT_TRUE(waitingForFlock());
  ASSERT_EQ(write(go[1], "g", 1), 1);
  opener.join();
  EXPECT_EQ(reap(pid), 0);
  EXPECT_EQ(urls(*store), std::vector<std::string>{"written"});
  EXPECT_TRUE(copies().empty());
  close(ready[0]);
  close(go[1]);
}

TEST_F(SharedFile, OnlyTheCopiesOfThisFileAreRemoved) {
  struct Entry {
    const char* name;
    bool removed;
  };
  const Entry entries[] = {
      {"state.json.482913.tmp", true}, {"state.json.x.tmp", true},  {"state.json.tmp", false},
      {"state.json.broken", false},    {"other.json.1.tmp", false}, {"state.json.1.tmp.bak", false},
      {"xstate.json.1.tmp", false},    {"state.json.1.TMP", false},
  };
  for (const auto& e : entries) put(dir.path / e.name, "{}");
  fs::create_directory(dir.path / "state.json.7.tmp");  // not a file: not a save's copy
  put(state, R"({"subscriptions":[{"url":"u"}]})");

  auto store = open();
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir.path / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_directory(dir.path / "state.json.7.tmp"));
  EXPECT_EQ(urls(*store), std::vector<std::string>{"u"});
}

}  // namespace
}  // namespace tw::store
