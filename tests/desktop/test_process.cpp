// Detached processes and waiting on a process id, with real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "desktop/desktop_fixture.h"
#include "desktop/instance.h"
#include "desktop/process.h"
#include "util/no_close_range.h"

namespace tw::desktop {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr const char* kStarterId = "app.tarnwick.desktop.starter-test";

TEST(ExePath, IsTheRunningExecutable) {
  const auto& p = exePath();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0], '/');
  EXPECT_NE(p.find("tw_desktop_integration_test"), std::string::npos) << p;
}

// Run only inside the copy that the next test starts: renames its own executable, as a
// self-update does, and writes what it then knows about its path.
TEST(ExePathHelper, DISABLED_RenameAndReport) {
  const char* out = getenv("TW_EXE_REPORT");
  ASSERT_NE(out, nullptr);
  std::string before = exePath();
  ASSERT_EQ(rename(before.c_str(), (before + ".old").c_str()), 0);
  char link[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", link, sizeof link - 1), 0);
  writeFile(out, exePath() + "\n" + link + "\n");
}

TEST(ExePath, CapturedBeforeASelfUpdateRenamesTheFile) {
  PrivateHome home;
  std::string copy = home.root() + "/Tarnwick";
  std::string report = home.root() + "/report.txt";
  std::filesystem::copy_file(exePath(), copy);
  chmod(copy.c_str(), 0755);
  std::string cmd = "TW_EXE_REPORT='" + report + "' '" + copy +
                    "' --gtest_also_run_disabled_tests"
                    " --gtest_filter=ExePathHelper.DISABLED_RenameAndReport > /dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // The kernel's view follows the rename; the captured path still names the program's place.
  EXPECT_EQ(readFile(report), copy + "\n" + copy + ".old\n");
}

TEST(StartDetached, SurvivesItsParent) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The program that starts the process and then dies without warning.
    auto p = StartDetached("/bin/sleep", {"60"});
    int pid = p ? p->pid() : -1;
    (void)!write(fds[1], &pid, sizeof pid);
    pause();
    _exit(0);
  }
  close(fds[1]);
  int pid = -1;
  ASSERT_EQ(read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  close(fds[0]);
  ASSERT_GT(pid, 0);
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);

  EXPECT_TRUE(processAlive(pid));
  EXPECT_NE(parentOf(pid), parent);
  EXPECT_NE(getsid(pid), getsid(0));  // a session of its own
  EXPECT_NE(getpgid(pid), getpgid(0));
  kill(pid, SIGKILL);
  WaitPidExit(pid, 10s);
  EXPECT_FALSE(processAlive(pid));
}

TEST(StartDetached, ArgumentsStreamsSignalsAndDescriptors) {
  PrivateHome home;
  std::string out = home.root() + "/out.txt";
  // Left inheritable on purpose: it must not reach the detached process.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  signal(SIGINT, SIG_IGN);
  std::string script =
      "{ printf '%s\\n' \"$@\"; readlink /proc/$$/fd/0; readlink /proc/$$/fd/2;"
      " grep SigIgn /proc/$$/status;"
      " [ -e /proc/$$/fd/" +
      std::to_string(leaky) + " ] && echo leaked; } > '" + out + ".part'; mv '" + out + ".part' '" +
      out + "'";
  auto p = StartDetached("/bin/sh", {"-c", script, "sh", "a b", "$HOME", "", "ä"});
  signal(SIGINT, SIG_DFL);
  close(leaky);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_GT(p->pid(), 0);
  ASSERT_TRUE(waitForFile(out));
  std::string got = readFile(out);
  const std::string sigIgn = "SigIgn:\t";
  size_t at = got.find(sigIgn);
  ASSERT_NE(at, std::string::npos) << got;
  EXPECT_EQ(got.substr(0, at), "a b\n$HOME\n\nä\n/dev/null\n/dev/null\n");
  // Signals 1 to 31 come back to their defaults; the C library's own real-time signals (32 and
  // 33) cannot be set from here and stay as the test's parent left them.
  uint64_t ignored = std::stoull(got.substr(at + sigIgn.size(), 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << got;
  EXPECT_TRUE(p->wait(10s));
}

TEST(StartDetached, NoStrayDescriptorsWhereCloseRangeFails) {
  PrivateHome home;
  std::string out = home.root() + "/out.txt";
  pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    if (!tw::test::denyCloseRange()) _exit(2);
    int leaky = open("/dev/null", O_RDONLY);  // deliberately inheritable
    if (leaky < 3) _exit(3);
    std::string script = "{ [ -e /proc/$$/fd/" + std::to_string(leaky) +
                         " ] && echo leaked || echo clean; } > '" + out + ".part'; mv '" + out +
                         ".part' '" + out + "'";
    auto p = StartDetached("/bin/sh", {"-c", script});
    _exit(p && p->wait(10s) ? 0 : 4);
  }
  int status = -1;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(waitForFile(out));
  EXPECT_EQ(readFile(out), "clean\n");
}

// A starter that holds the instance lock (a description it shares with whatever it forks) stops
// for its tracer, then starts a program detached and ends. The tracer lets it run up to its
// stopAt-th stop at a system call's entry or exit and kills it there; 0 lets it run to its end.
// Returns how many such stops it made.
int runStarterKilledAt(int stopAt) {
  auto server = InstanceServer::claim(kStarterId, [](std::vector<std::string>) {});
  if (!server || !*server) return -1;
  pid_t starter = fork();
  if (starter < 0) return -1;
  if (starter == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(1);
    raise(SIGSTOP);
    (void)StartDetached("/bin/true", {});
    _exit(0);
  }
  server->reset();  // the starter's copy of the lock is the only one left
  int status = 0;
  if (waitpid(starter, &status, 0) != starter || !WIFSTOPPED(status)) return -1;
  ptrace(PTRACE_SETOPTIONS, starter, nullptr, PTRACE_O_EXITKILL);
  int stops = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, starter, nullptr, nullptr) != 0) break;
    if (waitpid(starter, &status, 0) != starter || !WIFSTOPPED(status)) break;
    if (++stops == stopAt) {
      kill(starter, SIGKILL);
      waitpid(starter, nullptr, 0);
      break;
    }
  }
  return stops;
}

// Reaps every process left below this one (a subreaper), the starter's orphaned copies
// included; false when the hang bound (an alarm) ends the wait first. Then the processes still
// left are killed and reaped.
bool reapAll() {
  for (;;) {
    if (waitpid(-1, nullptr, 0) > 0) continue;
    if (errno == ECHILD) return true;
    if (errno == EINTR) break;
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") == std::string::npos &&
        parentOf(std::stoi(pid)) == getpid())
      kill(std::stoi(pid), SIGKILL);
  }
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  return false;
}

// The program is killed at every point of a start in turn, a hundred times: no copy may stay
// behind waiting for the word of a parent that is gone, and the instance lock it would hold
// must be free each time. Runs in a child that adopts the orphans; its exit code tells what
// went wrong.
TEST(StartDetached, AParentKilledAtAnyPointOfTheStartLeavesNoCopy) {
  PrivateHome home;
  pid_t harness = fork();
  ASSERT_GE(harness, 0);
  if (harness == 0) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction onAlarm {};
    onAlarm.sa_handler = [](int) {};
    sigaction(SIGALRM, &onAlarm, nullptr);  // no restart: the alarm ends a wait
    alarm(60);
    const int stops = runStarterKilledAt(0);
    if (stops <= 0 || !reapAll()) _exit(10);
    for (int i = 0; i < 100; ++i) {
      if (runStarterKilledAt(1 + i % stops) < 0) _exit(10);
      if (!reapAll()) _exit(11);
      if (InstanceRunning(kStarterId)) _exit(12);
    }
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(harness, &status, 0), harness);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 10) << "the starter could not be run and traced";
  EXPECT_NE(WEXITSTATUS(status), 11) << "a copy stayed behind its killed parent";
  EXPECT_NE(WEXITSTATUS(status), 12) << "the instance lock stayed taken";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StartDetached, FailuresToStartAreErrors) {
  PrivateHome home;
  auto missing = StartDetached("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("не удалось запустить /nonexistent/program: ", 0), 0u)
      << missing.error().text();

  std::string notExecutable = home.root() + "/data.txt";
  writeFile(notExecutable, "x", 0644);
  if (geteuid() == 0) chmod(notExecutable.c_str(), 0600);  // root may run anything with an x bit
  EXPECT_FALSE(StartDetached(notExecutable, {}));
  EXPECT_FALSE(StartDetached("", {}));
  EXPECT_FALSE(StartDetached("sleep", {"1"}));  // a path is required, PATH is not searched
}

TEST(DetachedProcess, WaitAndKill) {
  auto p = StartDetached("/bin/sleep", {"60"});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->wait(100ms));
  EXPECT_TRUE(p->running());
  EXPECT_TRUE(p->kill());
  EXPECT_TRUE(p->wait(10s));
  EXPECT_FALSE(p->running());
  EXPECT_FALSE(processAlive(p->pid()));

  DetachedProcess moved = std::move(*p);
  EXPECT_TRUE(moved.wait(0ms));
  DetachedProcess empty;
  EXPECT_FALSE(empty.kill());
}

TEST(WaitPidExit, ReturnsForEndedProcessesAndAtOnceForNone) {
  auto p = StartDetached("/bin/sh", {"-c", "sleep 0.3"});
  ASSERT_TRUE(p) << p.error().text();
  WaitPidExit(p->pid(), 0ms);  // no limit: returns because the process ended
  EXPECT_FALSE(processAlive(p->pid()));

  // Nothing to wait for: the call must not sit out its limit.
  auto start = std::chrono::steady_clock::now();
  WaitPidExit(0, 60s);
  WaitPidExit(-1, 60s);
  WaitPidExit(999999999, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // A limit that passes while the process still runs.
  auto sleeper = StartDetached("/bin/sleep", {"60"});
  ASSERT_TRUE(sleeper);
  WaitPidExit(sleeper->pid(), 100ms);
  EXPECT_TRUE(processAlive(sleeper->pid()));
  sleeper->kill();
}

TEST(OpenPath, StartsTheOpenerWithAnAbsolutePath) {
  PrivateHome home;
  std::string bin = home.root() + "/bin";
  std::string out = home.root() + "/opened.txt";
  argsRecorder(bin, "xdg-open", out);
  const char* oldPath = getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  setEnv("PATH", bin + ":" + saved);
  ASSERT_EQ(chdir(home.root().c_str()), 0);
  OpenPath("-logs folder");  // relative, and it would read as an option
  setEnv("PATH", saved);
  ASSERT_TRUE(waitForFile(out));
  EXPECT_EQ(readFile(out), home.root() + "/-logs folder\n");
  ASSERT_EQ(chdir("/"), 0);

  setEnv("PATH", home.root() + "/nothing-here");
  OpenPath("/tmp");  // no opener: nothing happens, nothing fails
  setEnv("PATH", saved);
}

}  // namespace
}  // namespace tw::desktop
