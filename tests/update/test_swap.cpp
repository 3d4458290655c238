// The executable swap for real: the installed build swaps in a new one and ends, the previous
// build supervises the new one from "<exe>.old", and a new build that does not come up is rolled
// back, also when the supervisor is killed at any step or the new build's Cleanup ran first.
#include <sys/file.h>

#include "update/swap.h"
#include "update/swap_fixture.h"
#include "update/texts.h"

namespace tw::update {
namespace {

using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kShortLimit{{"TW_SWAP_LIMIT_MS", "1500"}};

TEST_F(SwapFixture, ANewBuildThatConfirmsStaysAndGetsThePassedOnFlags) {
  std::string build = newBuild("confirm");
  ASSERT_NO_FATAL_FAILURE(swap(build, {"--prepared", "--autostart"}));
  EXPECT_NE(reports.waitLine("supervised 1.0.0"), "");
  EXPECT_NE(reports.waitLine("start 1.0.0 ", exe + " 1.1.0 --autostart --reconnect "
                                                   "--update-guard=tok"),
            "");
  EXPECT_NE(
      reports.waitLine("start 1.1.0 ", " --post-update --autostart --reconnect --update-guard=tok"),
      "");
  EXPECT_EQ(versionOf(exe), "1.1.0");
  EXPECT_EQ(versionOf(exe + ".old"), "1.0.0");
  EXPECT_FALSE(exists(exe + ".new"));
  EXPECT_FALSE(exists(build));  // the downloaded file is used up
  EXPECT_EQ(data("update-ok"), "1.1.0");
  EXPECT_EQ(data("update-failed.json"), "<none>");
  EXPECT_EQ(data("update-bad"), "<none>");
}

struct Rollback {
  const char* mode;  // of the new build; "garbage" is a file that is no program
  bool staleMark;    // a mark of the new version left from before the swap
  const char* reason;
};

class Rollbacks : public SwapFixture, public ::testing::WithParamInterface<Rollback> {};

TEST_P(Rollbacks, ThePreviousBuildIsBackWithTheFailureRecorded) {
  const Rollback& c = GetParam();
  if (c.staleMark) std::ofstream(dataDir + "/update-ok") << "1.1.0";
  std::string build = root.file("junk");
  if (c.mode == std::string("garbage"))
    root.write("junk", "not a program");
  else
    build = newBuild(c.mode);
  ASSERT_NO_FATAL_FAILURE(swap(build, {"--autostart"}, kShortLimit));
  std::string restored = reports.waitLine("start 1.0.0 ", "--update-rollback");
  ASSERT_NE(reports.waitLine("supervised 1.0.0"), "");
  EXPECT_TRUE(endsWith(restored, " --update-rollback --autostart")) << restored;
  EXPECT_EQ(versionOf(exe), "1.0.0");
  if (c.mode == std::string("garbage"))
    EXPECT_EQ(tryReadFile(exe + ".failed").value_or(""), "not a program");
  else
    EXPECT_EQ(versionOf(exe + ".failed"), "1.1.0");
  EXPECT_FALSE(exists(exe + ".new"));
  EXPECT_EQ(data("update-bad"), "1.1.0");
  auto failure = TakeFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->version, "1.1.0");
  EXPECT_TRUE(startsWith(failure->reason, c.reason)) << failure->reason;
  EXPECT_FALSE(TakeFailure());  // shown once
}

INSTANTIATE_TEST_SUITE_P(
    Swap, Rollbacks,
    ::testing::Values(
        Rollback{"never", false, "новая версия не ответила за отведённое время"},
        Rollback{"never", true, "новая версия не ответила за отведённое время"},
        Rollback{"confirm-newline", false, "новая версия не ответила за отведённое время"},
        Rollback{"exit", false, "новая версия завершилась сразу после запуска (код выхода 3)"},
        Rollback{"garbage", false, "новая версия не запустилась: "}));

// The new build's Cleanup finds the previous build held by its supervisor and leaves it; the
// rollback that follows has it to restore.
TEST_F(SwapFixture, TheNewBuildsCleanupLeavesTheSupervisorsBuild) {
  ASSERT_NO_FATAL_FAILURE(swap(newBuild("cleanup")));
  EXPECT_NE(reports.waitLine("cleaned 0"), "");
  ASSERT_NE(reports.waitLine("start 1.0.0 ", "--update-rollback"), "");
  ASSERT_NE(reports.waitLine("supervised 1.0.0"), "");
  EXPECT_EQ(versionOf(exe), "1.0.0");
  EXPECT_EQ(data("update-bad"), "1.1.0");
}

// Even with "<exe>.old" gone while it runs, the supervisor restores its build from its own
// running image.
TEST_F(SwapFixture, TheRollbackNeedsNoOldFile) {
  ASSERT_NO_FATAL_FAILURE(swap(newBuild("never")));
  int pid = pidOf("--post-update");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(std::filesystem::remove(exe + ".old"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);  // the new build ends without its mark
  ASSERT_NE(reports.waitLine("start 1.0.0 ", "--update-rollback"), "");
  EXPECT_EQ(versionOf(exe), "1.0.0");
  EXPECT_EQ(versionOf(exe + ".failed"), "1.1.0");
}

// Without room beside the executable for a copy of the supervisor's build, the previous build's
// own file takes the executable's name back, and the failure is recorded all the same.
TEST_F(SwapFixture, WithoutRoomForACopyThePreviousBuildIsRenamedBack) {
  ASSERT_NO_FATAL_FAILURE(swap(newBuild("never")));
  int pid = pidOf("--post-update");
  ASSERT_GT(pid, 0);
  // The copy's name is taken by a folder that is not empty: no copy can be made there.
  std::filesystem::create_directories(exe + ".new/taken");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);  // the new build ends without its mark
  ASSERT_NE(reports.waitLine("start 1.0.0 ", "--update-rollback"), "");
  EXPECT_EQ(versionOf(exe), "1.0.0");
  EXPECT_FALSE(exists(exe + ".old")) << "the next start's cleanup would delete it";
  EXPECT_EQ(versionOf(exe + ".failed"), "1.1.0");
  EXPECT_EQ(data("update-bad"), "1.1.0");
  auto failure = TakeFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->version, "1.1.0");
  EXPECT_TRUE(startsWith(failure->reason, "новая версия завершилась сразу после запуска"))
      << failure->reason;
}

class KilledSupervisor : public SwapFixture, public ::testing::WithParamInterface<const char*> {};

// Whatever step the supervisor is killed at, the executable's name holds a build that starts.
TEST_P(KilledSupervisor, LeavesAProgramThatStarts) {
  const std::string step = GetParam();
  auto extra = kShortLimit;
  extra.emplace_back("TW_SWAP_KILL_AT", step);
  ASSERT_NO_FATAL_FAILURE(swap(newBuild("never"), {}, extra));
  ASSERT_NE(reports.waitLine("killed " + step), "");
  desktop::WaitPidExit(pidOf("--supervise-update"), 10s);
  std::string version = versionOf(exe);
  EXPECT_TRUE(version == "1.0.0" || version == "1.1.0") << version;
  testsupport::ChildProcess run({exe, "--probe"}, env);
  EXPECT_NE(reports.waitLine("start " + version + " ", "--probe"), "");
}

INSTANTIATE_TEST_SUITE_P(Swap, KilledSupervisor,
                         ::testing::Values("waited", "started", "stopped", "copied", "kept",
                                           "restored", "recorded"));

// --- the swap's refusals, on files of the test's own, in this process ------------------------

class Replace : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::ScopedEnv env{"TARNWICK_DATA_DIR", dir.file("data")};
  std::string exe = dir.file("Tarnwick");
  void SetUp() override {
    dir.write("Tarnwick", "installed");  // not runnable: a supervisor started from it fails
    dir.write("Tarnwick-1.1.0", "new");
  }
};

TEST_F(Replace, APrepareStepThatFailsMovesNothing) {
  bool asked = false;
  Status st = replaceExecutable(exe, dir.file("Tarnwick-1.1.0"), "1.1.0", {}, [&] {
    asked = true;
    return Result<Prepared>(Error("помощник отказал"));
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(asked);
  EXPECT_EQ(st.error().text(), "помощник отказал");
  EXPECT_EQ(dir.read("Tarnwick"), "installed");
  EXPECT_FALSE(dir.exists("Tarnwick.new"));
  EXPECT_FALSE(dir.exists("Tarnwick.old"));
  EXPECT_TRUE(dir.exists("Tarnwick-1.1.0"));
}

TEST_F(Replace, AMissingNewBuildIsAWriteProblemOfTheFolder) {
  Status st = replaceExecutable(exe, dir.file("missing"), "1.1.0", {}, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(startsWith(st.error().text(),
                         "нет прав на запись в каталог приложения (" + dir.path() + "): "))
      << st.error().text();
  EXPECT_EQ(dir.read("Tarnwick"), "installed");
}

TEST_F(Replace, ASupervisorThatCannotStartPutsTheInstalledBuildBack) {
  Status st = replaceExecutable(exe, dir.file("Tarnwick-1.1.0"), "1.1.0", {}, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(startsWith(st.error().text(), "не удалось запустить установку обновления: "))
      << st.error().text();
  EXPECT_EQ(dir.read("Tarnwick"), "installed");
  EXPECT_FALSE(dir.exists("Tarnwick.old"));
  EXPECT_FALSE(dir.exists("Tarnwick.new"));
  EXPECT_TRUE(dir.exists("Tarnwick-1.1.0"));  // kept for another try
}

TEST(Supervisor, OnlyTheFlagWithItsValuesMakesASupervisorRunAndOneWithEmptyValuesIsRefused) {
  EXPECT_FALSE(RunSupervisor({"--post-update", "1", "/x", "1.1.0"}));
  EXPECT_FALSE(RunSupervisor({}));
  EXPECT_FALSE(RunSupervisor({"--supervise-update"}));
  EXPECT_FALSE(RunSupervisor({"--supervise-update", "1", "/x"}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--supervise-update", "1", "", "1.1.0"},
        {"--supervise-update", "", "/x", "1.1.0"}}) {
    auto run = RunSupervisor(args);
    ASSERT_TRUE(run) << join(args, " ");
    ASSERT_FALSE(run->ok());
    EXPECT_EQ(run->error().text(), texts::kSupervisorValuesMissing);
  }
}

// A supervisor run that no swap started (the program is not running from "<path>.old") neither
// writes its image over the path it was given nor marks the version as bad.
TEST_F(SwapFixture, AStraySupervisorRunChangesNothing) {
  const std::string victim = root.file("victim");
  root.write("victim", "чужой файл");
  for (const std::string& path : {victim, exe}) {
    std::vector<std::string> argv{exe, "--supervise-update", "999999", path, "9.9.9"};
    testsupport::ChildProcess run(argv, env);
    ASSERT_TRUE(run.started()) << run.startError();
    EXPECT_NE(reports.waitLine("supervisor refused: ", texts::notOwnSwap(path, exe)), "");
  }
  EXPECT_EQ(root.read("victim"), "чужой файл");
  EXPECT_FALSE(exists(victim + ".failed"));
  EXPECT_EQ(versionOf(exe), "1.0.0");
  EXPECT_FALSE(exists(exe + ".failed"));
  EXPECT_EQ(data("update-bad"), "<none>");
  EXPECT_EQ(data("update-failed.json"), "<none>");
  for (const auto& line : reports.lines())
    EXPECT_FALSE(contains(line, "--post-update") || contains(line, "--update-rollback")) << line;
}

// The program itself, in a network of its own with no display: a supervisor run with an empty
// value, or with a path no swap of its own made, ends with the error and code 1 before anything
// else (the window included) and leaves the path and the data folder as they were.
TEST(SupervisorProgram, ARunNoSwapStartedEndsWithItsErrorAndChangesNothing) {
  TW_REQUIRE_ROOT();
  testsupport::TempDir dir;
  dir.write("victim", "чужой файл");
  auto run = [&](const std::vector<std::string>& values) {
    std::vector<std::string> argv{"/usr/bin/unshare",
                                  "-n",
                                  "/usr/bin/env",
                                  "-u",
                                  "DISPLAY",
                                  "-u",
                                  "WAYLAND_DISPLAY",
                                  "TARNWICK_DATA_DIR=" + dir.file("data"),
                                  "/bin/sh",
                                  "-c",
                                  "\"$0\" \"$@\"; echo \"exit $?\"",
                                  TW_PROGRAM,
                                  "--supervise-update"};
    argv.insert(argv.end(), values.begin(), values.end());
    return testsupport::OutputOf(argv);
  };
  EXPECT_EQ(run({"1", "", "9.9.9"}), std::string(texts::kSupervisorValuesMissing) + "\nexit 1\n");
  const std::string program = std::filesystem::canonical(TW_PROGRAM).string();
  EXPECT_EQ(run({"999999", dir.file("victim"), "9.9.9"}),
            texts::notOwnSwap(dir.file("victim"), program) + "\nexit 1\n");
  EXPECT_EQ(dir.read("victim"), "чужой файл");
  EXPECT_FALSE(dir.exists("victim.failed"));
  EXPECT_FALSE(dir.exists("data/update-bad"));
}

}  // namespace
}  // namespace tw::update
