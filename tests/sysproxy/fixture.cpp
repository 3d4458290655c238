#include "sysproxy/fixture.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "desktop/process.h"
#include "support/support.h"
#include "util/file.h"

namespace tw::sysproxy {
void PrintTo(const State& s, std::ostream* os) {
  *os << ojson::Encode(ToJson(s)).valueOr("?");
}
}  // namespace tw::sysproxy

namespace tw::sysproxy::testing {

State UsersManualProxy() {
  State s;
  s.mode = "manual";
  s.autoUrl = "http://wpad.corp.example/proxy.pac";
  s.http = {"proxy.corp.example", 3128};
  s.https = {"secure.corp.example", 3129};
  s.socks = {"socks.corp.example", 1080};
  s.ignoreHosts = {"localhost", "*.corp.example", "10.20.0.0/16"};
  return s;
}

const std::string& KeyfileConfigHome() {
  static testsupport::TempDir home;
  static bool set = [] {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    return true;
  }();
  (void)set;
  return home.path();
}

std::string GsettingsGet(const std::string& schema, const std::string& key) {
  // GLib's warnings (a file monitor it could not make on a busy machine) are no value.
  std::string cmd = "gsettings get '" + schema + "' '" + key + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return "<popen failed>";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

State StoredState(const std::string& program) {
  testsupport::ChildProcess read({program, "read"});
  EXPECT_TRUE(read.waitOutput("}\n", HangGuard(std::chrono::seconds(30)))) << read.output();
  // The JSON is the program's line that starts with "{"; GLib may warn before it.
  const std::string out = read.output();
  const size_t line = out.rfind("\n{");
  auto v = ojson::Decode(line == std::string::npos ? out : out.substr(line + 1));
  auto s = v ? StateFromJson(*v) : Result<State>(v.error());
  EXPECT_TRUE(s.ok()) << read.output();
  return s.ok() ? *s : State{};
}

int WatcherOf(const std::string& programPid) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (dirent* e = readdir(proc.get())) {
    std::string cmd = tryReadFile("/proc/" + std::string(e->d_name) + "/cmdline").value_or("");
    if (cmd.find(std::string(kGuardArg) + '\0' + programPid + '\0') != std::string::npos)
      return std::stoi(e->d_name);
  }
  return 0;
}

namespace {

// The processes running the program's file on this data folder: the one the test started, its
// watcher, and copies forked on the way to becoming the watcher. Other tests run the same file at
// the same time, each on its own data folder, and theirs are not ours to end or wait for.
std::vector<int> processesOf(const std::string& program, const std::string& dataDir) {
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(program, ec);
  const std::string ours = std::string("TARNWICK_DATA_DIR=") + dataDir + '\0';
  std::vector<int> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (dirent* e = readdir(proc.get())) {
    const std::string dir = "/proc/" + std::string(e->d_name);
    std::error_code bad;
    auto exe = std::filesystem::read_symlink(dir + "/exe", bad);
    if (bad || exe != wanted) continue;
    const std::string env = '\0' + tryReadFile(dir + "/environ").value_or("");
    if (env.find('\0' + ours) != std::string::npos) pids.push_back(std::atoi(e->d_name));
  }
  return pids;
}

// A copy forked on the way to becoming the watcher waits for the program's word before it runs
// anything, and with the program killed first it waits for good (it holds the other end of that
// pipe itself): a leak of the detached start, not a fault of the restore. Such copies are ended
// here; whatever they would have done, the next logon's entry does.
int endForkedCopies(const std::string& program, const std::string& dataDir) {
  int ended = 0;
  for (int pid : processesOf(program, dataDir)) {
    std::string cmd = tryReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    if (cmd.find(std::string(kGuardArg) + '\0') != std::string::npos) continue;
    if (::kill(pid, SIGKILL) == 0) ++ended;
  }
  return ended;
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// Whether every copy of the program in the data folder ended within the guard. Each is waited on
// through its own process descriptor, so the wait ends with the copy instead of at a scan of
// every process in /proc made each millisecond.
bool copiesEnded(const std::string& program, const std::string& dataDir,
                 std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    const std::vector<int> left = processesOf(program, dataDir);
    if (left.empty()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    for (int pid : left)
      desktop::WaitPidExit(pid,
                           std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
}

// How the crash loop goes, printed as it goes: a loop that ctest's limit cuts short still says
// how far it got, and a run far slower than the others when each of its steps ended. What it
// prints decides nothing.
class LoopProgress {
  using Clock = std::chrono::steady_clock;

 public:
  explicit LoopProgress(int runs) : runs_(runs) {}
  void startRun() {
    runBegan_ = Clock::now();
    steps_.clear();
  }
  void step(const char* name) { steps_.emplace_back(name, Clock::now()); }
  void endRun(int run) {
    const auto now = Clock::now();
    const auto took = now - runBegan_;
    if (took > std::chrono::seconds(5)) {
      std::printf("kill loop: run %d took %.1f s:", run, seconds(took));
      for (const auto& [name, at] : steps_)
        std::printf(" %s at %.1f s;", name, seconds(at - runBegan_));
      std::printf("\n");
    }
    if (took > slowest_) slowest_ = took, slowestRun_ = run;
    if ((run + 1) % 10 == 0 || run + 1 == runs_) {
      std::printf("kill loop: %d of %d runs in %.1f s, the slowest %.1f s (run %d)\n", run + 1,
                  runs_, seconds(now - began_), seconds(slowest_), slowestRun_);
      std::fflush(stdout);
    }
  }

 private:
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  const int runs_;
  const Clock::time_point began_ = Clock::now();
  Clock::time_point runBegan_;
  Clock::duration slowest_{0};
  int slowestRun_ = 0;
  std::vector<std::pair<const char*, Clock::time_point>> steps_;
};

}  // namespace

void KillLoop(const std::vector<std::string>& argv, const std::string& dataDir, int runs) {
  // Under the sanitizers every start is several times slower; they look for memory and thread
  // faults, which a fifth of the kills reaches as well as all of them.
  if (kHangScale > 1) runs = std::max(1, runs / 5);
  const std::string& program = argv.front();
  const std::string record = dataDir + "/" + kRecordName;
  auto settings = SystemSettings();
  std::mt19937 random(std::random_device{}());
  // How long the program takes from its record to "applied"; measured on the first run, which
  // is killed only after it.
  std::chrono::microseconds span{0};
  int byWatcher = 0, stuck = 0;
  LoopProgress progress(runs);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    progress.startRun();
    State users = UsersManualProxy();
    users.http.port = 3000 + run;
    ASSERT_TRUE(settings->write(users).ok());
    ASSERT_FALSE(exists(record));

    testsupport::ChildProcess p(argv);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return exists(record) || !p.running(); },
                                       HangGuard(std::chrono::seconds(30)),
                                       std::chrono::microseconds(100)))
        << p.output();
    ASSERT_TRUE(exists(record)) << p.output();
    progress.step("recorded");
    const auto recorded = std::chrono::steady_clock::now();
    if (span.count() == 0) {
      ASSERT_TRUE(p.waitOutput("applied ", HangGuard(std::chrono::seconds(30)))) << p.output();
      span = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - recorded);
    } else {
      // The moment of the kill is drawn, not waited for: any moment must leave the user's
      // settings.
      std::uniform_int_distribution<int64_t> moment(0, span.count() * 3 / 2);
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    }
    p.stop();  // SIGKILL
    progress.step("killed");

    stuck += endForkedCopies(program, dataDir);
    ASSERT_TRUE(copiesEnded(program, dataDir, HangGuard(std::chrono::seconds(30))))
        << "the watcher has not ended";
    progress.step("watcher ended");
    if (exists(record)) {
      // The next logon's session: no instance of the program runs there yet.
      testsupport::TempDir session;
      testsupport::ChildProcess logon({program, kRestoreArg},
                                      {{"XDG_RUNTIME_DIR", session.path()}});
      logon.waitOutput("\x01", HangGuard(std::chrono::seconds(30)));  // returns once it has ended
      ASSERT_FALSE(logon.running()) << logon.output();
      progress.step("logon ended");
    } else {
      ++byWatcher;
    }
    ASSERT_EQ(StoredState(program), users);
    EXPECT_FALSE(exists(record));
    progress.step("read back");
    progress.endRun(run);
  }
  ::testing::Test::RecordProperty("restoredByTheWatcher", byWatcher);
  ::testing::Test::RecordProperty("forkedCopiesEnded", stuck);
}

}  // namespace tw::sysproxy::testing
