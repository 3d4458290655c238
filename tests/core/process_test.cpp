#include "core/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "core/child.h"
#include "support/support.h"
#include "tw_paths.h"
#include "util/gzip.h"
#include "util/no_close_range.h"
#include "util/text.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// A core folder whose core is the given shell script.
struct ScriptCore {
  TempDir tmp;
  MemoryBundle bundle;
  std::unique_ptr<Files> files;
  explicit ScriptCore(const std::string& body) {
    bundle.add(std::string(kCarriedExe), gzip::compress("#!/bin/sh\n" + body + "\n"));
    bundle.add("bin/geoip.dat.gz", gzip::compress("ip"));
    bundle.add("bin/geosite.dat.gz", gzip::compress("site"));
    bundle.add(std::string(kCarriedVersion), "script");
    files = std::make_unique<Files>(tmp.file("core"), bundle);
  }
};

// The test core as the carried core, with a configuration written into its folder.
struct TestCore {
  TempDir tmp;
  MemoryBundle bundle = testsupport::TestCoreBundle();
  Files files{tmp.file("core"), bundle};
  int port = testsupport::FreeLoopbackPort();
  std::string config(const std::string& faults = "{}") {
    std::string text =
        R"({"inbounds":[{"tag":"socks","protocol":"socks","listen":"127.0.0.1","port":)" +
        std::to_string(port) +
        R"(}],"outbounds":[{"tag":"proxy","protocol":"freedom"}],"testcore":)" + faults + "}";
    EXPECT_TRUE(files.EnsureExtracted().ok());
    std::ofstream(files.Dir() + "/config.json") << text;
    return "config.json";
  }
};

bool waitDone(const Process& p, Clock::duration d = 10s) {
  auto done = p.Done();
  return done && done->waitFor(d);
}

// True when the process ends within the time (or is gone already): its pidfd turns readable at
// its exit, whoever its parent is.
bool endsWithin(int pid, Clock::duration d) {
  int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  int r;
  do r = ::poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  ::close(fd);
  return r == 1;
}

// The output lines a core hands to its callback, to wait on.
struct Lines {
  std::mutex mu;
  std::condition_variable came;
  std::vector<std::string> seen;

  std::function<void(const std::string&)> callback() {
    return [this](const std::string& line) {
      {
        std::lock_guard lock(mu);
        seen.push_back(line);
      }
      came.notify_all();
    };
  }
  // Waits until n lines have come.
  bool await(size_t n) {
    std::unique_lock lock(mu);
    return came.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(CoreProcess, NeverStarted) {
  ScriptCore c("exit 0");
  Process p(*c.files);
  EXPECT_EQ(p.Done(), nullptr);
  auto started = Clock::now();
  EXPECT_FALSE(p.AwaitReady(Context::background(), testsupport::FreeLoopbackPort(), 60s));
  EXPECT_LT(Clock::now() - started, 30s) << "it waited out the time-out";
  EXPECT_EQ(p.FailureReason(), "");
  p.Stop();
  p.Stop();
}

TEST(CoreProcess, FailureReasonForms) {
  struct Case {
    const char* script;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"echo one; echo two; echo three; echo four; exit 23", "(exit status 23) two | three | four"},
      {"exit 0", "(ядро завершилось)"},
      {"echo only; exit 0", "(ядро завершилось) only"},
      {"printf 'crlf\\r\\nno newline'; exit 2", "(exit status 2) crlf | no newline"},
      {"kill -SEGV $$", "(signal: segmentation fault)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    ScriptCore c(tc.script);
    Process p(*c.files);
    ASSERT_TRUE(p.Start("config.json").ok());
    ASSERT_TRUE(waitDone(p));
    EXPECT_EQ(p.FailureReason(), tc.want);
    p.Stop();
  }
}

TEST(CoreProcess, AwaitReadyReturnsEarlyWhenTheCoreExits) {
  ScriptCore c("sleep 0.2; echo bye; exit 1");
  Process p(*c.files);
  ASSERT_TRUE(p.Start("config.json").ok());
  auto started = Clock::now();
  EXPECT_FALSE(p.AwaitReady(Context::background(), testsupport::FreeLoopbackPort(), 30s));
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(p.FailureReason(), "(exit status 1) bye");

  // A cancelled context ends the wait as well: the core's first line cancels it, and the core
  // goes on running.
  ScriptCore slow("echo up; exec sleep 30");
  Context ctx = Context::background().withCancel();
  Process q(*slow.files, 40, [ctx](const std::string&) { ctx.cancel(); });
  ASSERT_TRUE(q.Start("config.json").ok());
  started = Clock::now();
  EXPECT_FALSE(q.AwaitReady(ctx, testsupport::FreeLoopbackPort(), 30s));
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_FALSE(q.Done()->isSet()) << q.FailureReason();
}

TEST(CoreProcess, ADescendantHoldingTheOutputDoesNotHideTheExit) {
  ScriptCore c("sleep 30 & echo \"child=$!\"; exit 4");
  Process p(*c.files);
  ASSERT_TRUE(p.Start("config.json").ok());
  ASSERT_TRUE(waitDone(p, 10s)) << "the exit waited for the descendant";
  auto reason = p.FailureReason();
  ASSERT_EQ(reason.rfind("(exit status 4) child=", 0), 0u) << reason;
  const int child = std::atoi(reason.c_str() + reason.find('=') + 1);
  ASSERT_GT(child, 0) << reason;
  EXPECT_TRUE(endsWithin(child, 10s)) << "the core's descendant outlived it";
}

TEST(CoreProcess, StartTwiceStopAndStartAgain) {
  ScriptCore c("echo \"$1 $2 $3\"; exec sleep 30");
  Lines seen;
  Process p(*c.files, 40, seen.callback());
  ASSERT_TRUE(p.Start("config.json").ok());
  auto again = p.Start("config.json");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "ядро уже запущено");
  ASSERT_TRUE(seen.await(1));
  EXPECT_EQ(p.FailureReason(), "run -c config.json");  // still running: its last line only
  EXPECT_GT(p.Pid(), 0);

  p.Stop();
  EXPECT_TRUE(p.Done()->isSet());
  EXPECT_EQ(p.FailureReason(), "(signal: killed) run -c config.json");
  EXPECT_EQ(p.Pid(), 0);
  p.Stop();

  ASSERT_TRUE(p.Start("config.json").ok());
  ASSERT_TRUE(seen.await(2));
  EXPECT_EQ(p.Tail().size(), 2u);  // the ring keeps the first run's line
  EXPECT_FALSE(p.Done()->isSet());
  p.Stop();
  EXPECT_EQ(seen.all().size(), 2u);
}

TEST(CoreProcess, TheCoreFindsItsFolderAndNoStrayDescriptors) {
  ScriptCore c("echo \"assets=$XRAY_LOCATION_ASSET\"; echo \"dir=$(pwd)\"; exec ls /proc/self/fd");
  setenv("XRAY_LOCATION_ASSET", "/elsewhere", 1);
  int stray = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Process p(*c.files);
  ASSERT_TRUE(p.Start("config.json").ok());
  ASSERT_TRUE(waitDone(p));
  ::close(stray);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  unsetenv("XRAY_LOCATION_ASSET");
  auto lines = p.Tail();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "assets=" + c.files->Dir());
  EXPECT_EQ(lines[1], "dir=" + c.files->Dir());
  std::set<std::string> fds(lines.begin() + 2, lines.end());
  // 0, 1 and 2, and the one ls opens to read the folder.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

// A variable of the program's own could make a core merge files past the configuration's check
// or drop to an older protocol header: the core gets a fixed environment, and of the program's
// only what its bundle passes on.
TEST(CoreProcess, TheCoreGetsAFixedEnvironment) {
  // Fails, so that the configuration test hands its output back too.
  ScriptCore c("tr '\\0' '\\n' < /proc/$$/environ; exit 1");
  c.bundle.passOn("TW_PASSED_ON");
  c.bundle.passOn("TW_NOT_SET");
  testsupport::ScopedEnv confdir("XRAY_LOCATION_CONFDIR", "/tmp/planted");
  testsupport::ScopedEnv legacy("V2RAY_VMESS_AEAD_DISABLED", "true");
  testsupport::ScopedEnv passed("TW_PASSED_ON", "kept");
  testsupport::ScopedEnv unset("TW_NOT_SET", std::nullopt);
  const std::set<std::string> expected{"XRAY_LOCATION_ASSET=" + c.files->Dir(),
                                       "TW_PASSED_ON=kept"};

  Process p(*c.files);
  ASSERT_TRUE(p.Start("config.json").ok());
  ASSERT_TRUE(waitDone(p));
  const auto ran = p.Tail();
  EXPECT_EQ(std::set<std::string>(ran.begin(), ran.end()), expected);

  auto tested = TestConfig(Context::background(), *c.files, "config.json");
  ASSERT_TRUE(tested.rejected);
  auto lines = split(trim(tested.output), "\n");
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

TEST(CoreProcess, AHugeOutputLineNeverBlocksTheCore) {
  TestCore t;
  auto config = t.config(R"({"bigLineBytes": 2097152, "printLines": ["before"]})");
  Lines lines;
  Process p(t.files, 40, lines.callback());
  ASSERT_TRUE(p.Start(config).ok());
  // The core printed everything before it listens: it was never left blocked on the pipe.
  EXPECT_TRUE(p.AwaitReady(Context::background(), t.port, 20s)) << p.FailureReason();
  EXPECT_FALSE(p.Done()->isSet());
  p.Stop();
  ASSERT_TRUE(waitDone(p));
  // Its whole output is read by now; reading of lines ended at the over-long one, and nothing
  // after it is delivered.
  EXPECT_EQ(lines.all(), std::vector<std::string>{"before"});
}

TEST(CoreProcess, ATestCoreBecomesReadyAndFailsOnRequest) {
  TestCore t;
  Process p(t.files);
  ASSERT_TRUE(p.Start(t.config()).ok());
  EXPECT_TRUE(p.AwaitReady(Context::background(), t.port, 20s)) << p.FailureReason();
  EXPECT_TRUE(PortOpen(t.port));
  p.Stop();
  EXPECT_FALSE(PortOpen(t.port));

  TestCore refusing;
  Process q(refusing.files);
  ASSERT_TRUE(q.Start(refusing.config(R"({"refuseStart": true})")).ok());
  EXPECT_FALSE(q.AwaitReady(Context::background(), refusing.port, 20s));
  EXPECT_EQ(q.FailureReason(), "(exit status 23) Failed to start: testcore: refused on request");
}

// Another program answering on the core's port is not the core being ready: what it answers is
// not the core's, and the core itself cannot listen there.
TEST(CoreProcess, AnotherProgramOnThePortIsNotTheCoreReady) {
  TestCore t;
  UniqueFd other = ListenLoopback(t.port);  // another program that took the port
  ASSERT_TRUE(other);
  Process p(t.files);
  // Slow to listen, so the port answers (from the other program) while the core still runs.
  ASSERT_TRUE(p.Start(t.config(R"({"startDelayMs": 300})")).ok());
  EXPECT_FALSE(p.AwaitReady(Context::background(), t.port, 20s));
  EXPECT_NE(p.FailureReason().find("listen tcp 127.0.0.1:" + std::to_string(t.port)),
            std::string::npos)
      << p.FailureReason();
}

TEST(CorePorts, ListenerOwner) {
  TestCore t;
  Process p(t.files);
  ASSERT_TRUE(p.Start(t.config()).ok());
  ASSERT_TRUE(p.AwaitReady(Context::background(), t.port, 20s)) << p.FailureReason();
  const int free = testsupport::FreeLoopbackPort();
  UniqueFd ours = ListenLoopback(free);
  ASSERT_TRUE(ours);
  struct Case {
    int port, pid;
    PortOwner want;
  } cases[] = {
      {t.port, p.Pid(), PortOwner::Core},
      {free, p.Pid(), PortOwner::Other},  // this test's listener, not the core's
      {free, int(::getpid()), PortOwner::Core},
      {t.port, int(::getpid()), PortOwner::Core},  // the core is a process below this test
  };
  for (const Case& c : cases)
    EXPECT_EQ(ListenerOwner(c.port, c.pid), c.want) << c.port << " " << c.pid;
  ours.reset();
  EXPECT_EQ(ListenerOwner(free, int(::getpid())), PortOwner::Unknown);  // nobody listens
}

TEST(CoreProcess, StartFailures) {
  ScriptCore c("exit 0");
  c.bundle.add(std::string(kCarriedExe), gzip::compress("not a program"));
  Process p(*c.files);
  auto st = p.Start("config.json");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("запуск ядра: ", 0), 0u) << st.error().text();
  EXPECT_EQ(p.Done(), nullptr);

  MemoryBundle none;
  TempDir tmp;
  Files empty(tmp.file("core"), none);
  Process q(empty);
  auto without = q.Start("config.json");
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().text(), "сборка без ядра Xray: запустите ci/fetch-core.sh");
}

TEST(CoreProcess, ConfigurationTestRun) {
  TestCore t;
  auto accepted = core::TestConfig(Context::background(), t.files, t.config());
  EXPECT_FALSE(accepted.rejected);
  EXPECT_EQ(accepted.output, "");

  auto rejected =
      core::TestConfig(Context::background(), t.files, t.config(R"({"rejectTest": true})"));
  EXPECT_TRUE(rejected.rejected);
  EXPECT_EQ(rejected.output, "testcore: configuration rejected on request\n");

  ScriptCore slow("[ \"$2\" = -test ] && exec sleep 30; exit 0");
  auto started = Clock::now();
  auto cut = core::TestConfig(Context::background().withTimeout(300ms), *slow.files, "config.json");
  EXPECT_FALSE(cut.rejected);
  EXPECT_EQ(cut.output, "");
  EXPECT_LT(Clock::now() - started, 10s);

  MemoryBundle none;
  TempDir tmp;
  Files empty(tmp.file("core"), none);
  EXPECT_FALSE(core::TestConfig(Context::background(), empty, "config.json").rejected);
}

TEST(CorePorts, FreePortAndPortOpen) {
  std::vector<int> held;
  auto hold = [&](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return false;
    }
    held.push_back(fd);
    return true;
  };
  auto release = [&] {
    for (int fd : held) ::close(fd);
    held.clear();
  };
  // The block of 200 ports is one that could be held whole, between the blocks the test kit
  // hands out to the programs running alongside (which a hold here could take from under them)
  // and the kernel's range for outgoing connections.
  int base = 0;
  for (int candidate = 24600; candidate + 200 < 32768 && !base; candidate += 300) {
    bool whole = true;
    for (int port = candidate; port < candidate + 200 && whole; ++port) whole = hold(port);
    release();
    if (whole) base = candidate;
  }
  ASSERT_NE(base, 0);
  ASSERT_TRUE(hold(base));
  EXPECT_TRUE(PortOpen(base));
  EXPECT_EQ(FreePort(base), base + 1);
  for (int port = base + 1; port < base + 200; ++port) ASSERT_TRUE(hold(port)) << port;
  EXPECT_EQ(FreePort(base), base);
  release();
  EXPECT_FALSE(PortOpen(base));
}

TEST(CoreProcess, CoresDieWithTheProgramEvenWhenTheirThreadEnded) {
  // The helper starts a core from a thread that ends at once, prints the core's pid, and is
  // then killed outright.
  TempDir tmp;
  testsupport::ChildProcess helper({TW_SPAWN_HELPER, tmp.file("core")});
  ASSERT_TRUE(helper.started()) << helper.startError();
  ASSERT_TRUE(helper.waitOutput("\n", 10s)) << helper.output();
  const std::string out = helper.output();
  ASSERT_EQ(out.rfind("pid=", 0), 0u) << out;
  const int pid = std::atoi(out.c_str() + 4);
  ASSERT_GT(pid, 0) << out;
  ASSERT_EQ(::kill(pid, 0), 0);
  helper.stop();
  const bool gone = endsWithin(pid, 10s);
  EXPECT_TRUE(gone) << "the core outlived its program";
  if (!gone) ::kill(pid, SIGKILL);
}

// The value of one "Name:\t..." line of /proc/<pid>/status as the text shows it.
std::string statusField(const std::string& status, const std::string& name) {
  for (const std::string& line : split(status, "\n"))
    if (startsWith(line, name + ":")) return trim(line.substr(name.size() + 1));
  return {};
}

// A confined child asks to be moved into its cgroup before its exec and runs the program with no
// new privileges and only the capabilities it was left, in every set: root's exec does not bring
// the others back.
TEST(CoreProcess, AConfinedChildKeepsOnlyItsCapabilitiesAndNoNewPrivileges) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping capabilities is root's";
  TempDir tmp;
  tmp.write("procs", "");
  UniqueFd procs(::open(tmp.file("procs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(procs);
  SpawnSpec spec;
  spec.exe = "/bin/cat";
  spec.args = {"/proc/self/status"};
  spec.confine.cgroupProcs = procs.get();
  spec.confine.noNewPrivs = true;
  spec.confine.capabilities = (uint64_t(1) << 12) | (uint64_t(1) << 13);  // net admin and raw
  auto child = Child::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.error().text();
  std::string status;
  const ExitStatus st = (*child)->pump([&](std::string_view d) { status += d; });
  ASSERT_TRUE(st.success()) << st.text() << status;
  EXPECT_EQ(statusField(status, "NoNewPrivs"), "1");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd"})
    EXPECT_EQ(statusField(status, set), "0000000000003000") << set;
  EXPECT_EQ(statusField(status, "CapAmb"), "0000000000000000");
  EXPECT_EQ(tmp.read("procs"), "0\n") << "the child did not ask to be moved before its exec";

  // Without a confinement the child has what this program has.
  SpawnSpec plain;
  plain.exe = "/bin/cat";
  plain.args = {"/proc/self/status"};
  auto free = Child::spawn(plain);
  ASSERT_TRUE(free.ok());
  std::string freeStatus;
  (*free)->pump([&](std::string_view d) { freeStatus += d; });
  EXPECT_EQ(statusField(freeStatus, "NoNewPrivs"), "0");
  EXPECT_NE(statusField(freeStatus, "CapBnd"), "0000000000003000");
}

// Lists the descriptors a core started from the spawner gets while close_range fails, and exits
// 0 when they are only the standard three.
[[noreturn]] void spawnWithoutCloseRange() {
  if (!test::denyCloseRange()) std::_Exit(2);
  if (::open("/dev/null", O_RDONLY) < 3) std::_Exit(3);  // deliberately inheritable
  SpawnSpec spec;
  spec.exe = "/bin/ls";
  spec.args = {"/proc/self/fd"};
  auto child = Child::spawn(spec);
  if (!child.ok()) std::_Exit(4);
  std::string out;
  (*child)->pump([&](std::string_view d) { out += d; });
  std::fprintf(stderr, "%s", out.c_str());
  // 0, 1 and 2, and the one ls opens to read the folder.
  std::_Exit(out == "0\n1\n2\n3\n" ? 0 : 1);
}

TEST(CoreProcess, NoStrayDescriptorsWhereCloseRangeFails) {
  // A fresh copy of this program, so the spawner thread starts under the filter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(spawnWithoutCloseRange(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tw::core
