// The pre-exec helper in a real forked child that then runs a real program.
#include "util/preexec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/fd.h"
#include "util/no_close_range.h"

namespace tw {
namespace {

enum class Way { CloseRange, WithoutCloseRange, CloseRangeRefused };

struct ChildRun {
  int status = -1;
  std::string out;
};

// Forks, leaves an inheritable descriptor, a blocked and an ignored signal in the child, prepares
// it and runs the program with its output on a pipe.
ChildRun runPrepared(Way way, const char* program, const char* arg, const char* arg2 = nullptr) {
  const PreExec pre = way == Way::WithoutCloseRange ? PreExec::withoutCloseRange() : PreExec();
  UniqueFd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd outR, outW;
  if (!devnull || !makePipe(outR, outW)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    if (way == Way::CloseRangeRefused &&
        (!test::denyCloseRange() || syscall(SYS_close_range, 3U, ~0U, 0) == 0))
      _exit(120);
    if (open("/dev/null", O_RDONLY) < 3) _exit(121);  // deliberately inheritable
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    signal(SIGINT, SIG_IGN);
    if (pre.run(devnull.get(), outW.get(), outW.get()) != 0) _exit(122);
    execl(program, program, arg, arg2, nullptr);
    _exit(123);
  }
  outW.reset();
  ChildRun r;
  char buf[4096];
  for (ssize_t n; (n = read(outR.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.out.append(buf, size_t(n));
  }
  waitpid(pid, &r.status, 0);
  return r;
}

class PreExecWays : public testing::TestWithParam<Way> {};

TEST_P(PreExecWays, OnlyTheStandardDescriptorsReachTheProgram) {
  ChildRun r = runPrepared(GetParam(), "/bin/ls", "/proc/self/fd");
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << " " << r.out;
  // 0, 1 and 2, and the one ls opens to read the folder.
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST_P(PreExecWays, SignalsComeBackToTheirDefaults) {
  ChildRun r = runPrepared(GetParam(), "/bin/grep", "^Sig\\(Blk\\|Ign\\)", "/proc/self/status");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  // Default dispositions are restored for 1 to 31; the C library's own real-time signals cannot
  // be set from a program and stay as they were.
  for (std::string field : {"SigBlk:\t", "SigIgn:\t"}) {
    size_t at = r.out.find(field);
    ASSERT_NE(at, std::string::npos) << r.out;
    uint64_t mask = std::stoull(r.out.substr(at + field.size(), 16), nullptr, 16);
    EXPECT_EQ(mask & 0x7fffffffull, 0u) << field << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(, PreExecWays,
                         testing::Values(Way::CloseRange, Way::WithoutCloseRange,
                                         Way::CloseRangeRefused),
                         [](const testing::TestParamInfo<Way>& info) {
                           switch (info.param) {
                             case Way::CloseRange:
                               return "CloseRange";
                             case Way::WithoutCloseRange:
                               return "WithoutCloseRange";
                             case Way::CloseRangeRefused:
                               return "CloseRangeRefused";
                           }
                           return "";
                         });

// A variable given replaces the inherited one of its name only, not one whose name it begins or
// ends; without inheriting, the child gets the variables alone.
TEST(EnvironmentWith, ReplacesOnlyTheSameNameAndInheritsOnlyWhenAsked) {
  ASSERT_EQ(setenv("TW_ENV_A", "old", 1), 0);
  ASSERT_EQ(setenv("TW_ENV_AB", "kept", 1), 0);
  ASSERT_EQ(setenv("TW_ENV", "kept too", 1), 0);
  const EnvVars vars{{"TW_ENV_A", "new"}, {"TW_ENV_NEW", "x"}};
  const auto count = [](const std::vector<std::string>& env, const std::string& entry) {
    return std::count(env.begin(), env.end(), entry);
  };
  const auto inherited = EnvironmentWith(vars);
  EXPECT_EQ(count(inherited, "TW_ENV_A=new"), 1);
  EXPECT_EQ(count(inherited, "TW_ENV_A=old"), 0);
  EXPECT_EQ(count(inherited, "TW_ENV_AB=kept"), 1);
  EXPECT_EQ(count(inherited, "TW_ENV=kept too"), 1);
  EXPECT_EQ(count(inherited, "TW_ENV_NEW=x"), 1);
  EXPECT_EQ(EnvironmentWith(vars, false),
            (std::vector<std::string>{"TW_ENV_A=new", "TW_ENV_NEW=x"}));
  std::vector<std::string> texts = EnvironmentWith(vars, false);
  const auto pointers = PointersOf(texts);
  ASSERT_EQ(pointers.size(), 3u);
  EXPECT_STREQ(pointers[1], "TW_ENV_NEW=x");
  EXPECT_EQ(pointers[2], nullptr);
  for (const char* v : {"TW_ENV_A", "TW_ENV_AB", "TW_ENV"}) unsetenv(v);
}

}  // namespace
}  // namespace tw
