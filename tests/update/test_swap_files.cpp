// The swap's files in a temporary folder, in this process: Cleanup with a held previous build
// and a download in flight, and the start-up swap's choice of a staged build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/support.h"
#include "update/fixture.h"
#include "update/staging.h"
#include "update/swap.h"

namespace tw::update {
namespace {

using namespace std::chrono_literals;

class Files : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::ScopedEnv env{"TARNWICK_DATA_DIR", dir.file("data")};
  TestChannel ch;
  std::string exe = dir.file("Tarnwick");

  // A build of the version staged as a verified download leaves it.
  void stage(const std::string& version, const std::string& bytes = "") {
    std::string body = bytes.empty() ? "build " + version : bytes;
    dir.write("data/update/Tarnwick-" + version, body);
    dir.write("data/update/Tarnwick-" + version + ".sig",
              ch.signBuild("build " + version, version));
    ASSERT_TRUE(Stage(dir.file("data/update/Tarnwick-" + version), version).ok());
  }
};

class Cleanups : public Files {
 protected:
  void SetUp() override {
    for (const char* name : {"Tarnwick.old", "Tarnwick.new", "Tarnwick.failed"})
      dir.write(name, "left over");
    ASSERT_NO_FATAL_FAILURE(stage("1.1.0"));
    dir.write("data/update/Tarnwick-1.2.0.part", "in flight");
    dir.write("data/update/stray/file", "x");
  }
  // What a running supervisor holds.
  UniqueFd holdOld() {
    UniqueFd fd(::open((exe + ".old").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(fd.get(), LOCK_SH), 0);
    return fd;
  }
  bool swept() const { return !dir.exists("data/update/Tarnwick-1.2.0.part"); }
  void expectStagedKept() const {
    EXPECT_TRUE(dir.exists("data/update/ready.json"));
    EXPECT_TRUE(dir.exists("data/update/Tarnwick-1.1.0"));
    EXPECT_TRUE(dir.exists("data/update/Tarnwick-1.1.0.sig"));
  }
};

TEST_F(Cleanups, LeftOversGoAndTheStagedBuildStays) {
  cleanupFiles(Context::background(), *ch.clock, exe);
  for (const char* name : {"Tarnwick.old", "Tarnwick.new", "Tarnwick.failed"})
    EXPECT_FALSE(dir.exists(name)) << name;
  EXPECT_TRUE(swept());
  EXPECT_FALSE(dir.exists("data/update/stray"));
  expectStagedKept();
}

TEST_F(Cleanups, AHeldPreviousBuildIsTriedEveryThreeSecondsTenTimesAtMost) {
  UniqueFd held = holdOld();
  std::thread t([&] { cleanupFiles(Context::background(), *ch.clock, exe); });
  for (int i = 0; i < 9; i++) {
    ASSERT_TRUE(ch.clock->waitForSleepers(1, Context::background().withTimeout(30s)));
    EXPECT_EQ(*ch.clock->nextWake() - ch.clock->now(), 3s);
    EXPECT_TRUE(dir.exists("Tarnwick.old"));
    EXPECT_TRUE(dir.exists("Tarnwick.new"));  // the supervisor may be writing it
    ch.clock->advance(3s);
  }
  t.join();
  EXPECT_TRUE(dir.exists("Tarnwick.old"));
  EXPECT_TRUE(swept());  // the download folder is swept all the same
}

TEST_F(Cleanups, APreviousBuildLetGoIsDeletedAtTheNextTry) {
  UniqueFd held = holdOld();
  std::thread t([&] { cleanupFiles(Context::background(), *ch.clock, exe); });
  ASSERT_TRUE(ch.clock->waitForSleepers(1, Context::background().withTimeout(30s)));
  held.reset();
  ch.clock->advance(3s);
  t.join();
  EXPECT_FALSE(dir.exists("Tarnwick.old"));
  EXPECT_FALSE(dir.exists("Tarnwick.failed"));
}

TEST_F(Cleanups, ADownloadInFlightKeepsTheFolderUnswept) {
  {
    FolderLock download = FolderLock::Shared();
    ASSERT_TRUE(download.held());
    cleanupFiles(Context::background(), *ch.clock, exe);
    EXPECT_FALSE(swept());
    EXPECT_FALSE(dir.exists("Tarnwick.old"));
  }
  cleanupFiles(Context::background(), *ch.clock, exe);
  EXPECT_TRUE(swept());
  expectStagedKept();
}

// --- the start-up swap ------------------------------------------------------------------------

TEST_F(Files, AStagedBuildInADataFolderOthersCanWriteIsLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(stage("1.1.0"));
  ch.settings.Version = "1.0.0";
  ASSERT_EQ(::chmod(dir.file("data").c_str(), 0777), 0);
  bool swapped = false;
  auto swap = [&](const std::string&, const std::string&, const std::vector<std::string>&,
                  const Prepare&) -> Status {
    swapped = true;
    return okStatus();
  };
  EXPECT_FALSE(ApplyStaged(ch.feed(), {}, swap));
  EXPECT_FALSE(swapped);
  ASSERT_EQ(::chmod(dir.file("data").c_str(), 0700), 0);
  EXPECT_TRUE(readStaged().has_value());
  EXPECT_TRUE(ApplyStaged(ch.feed(), {}, swap));
  EXPECT_TRUE(swapped);
}

struct StartUp {
  std::vector<std::string> args;
  std::string staged;  // the staged version; empty: none
  std::string bad;     // "update-bad"
  bool badSignature;   // the staged file was changed after its signature
  bool swapFails;
  bool installed;                   // ApplyStaged's answer
  bool keepsStaged;                 // the staged record is still there afterwards
  std::vector<std::string> passOn;  // given to the swap; none when it is not called
};

class StartUps : public Files, public ::testing::WithParamInterface<StartUp> {};

TEST_P(StartUps, TheStagedBuildIsInstalledOnlyWhenItShould) {
  const StartUp& c = GetParam();
  ch.settings.Version = "1.0.0";
  if (!c.staged.empty()) {
    ASSERT_NO_FATAL_FAILURE(stage(c.staged));
  }
  if (c.badSignature) dir.write("data/update/Tarnwick-" + c.staged, "changed");
  if (!c.bad.empty()) dir.write("data/update-bad", c.bad);
  std::optional<std::vector<std::string>> passed;
  std::string file, version;
  auto swap = [&](const std::string& f, const std::string& v, const std::vector<std::string>& p,
                  const Prepare& prepare) -> Status {
    EXPECT_FALSE(prepare);
    file = f;
    version = v;
    passed = p;
    return c.swapFails ? Status(Error("нет места")) : okStatus();
  };
  EXPECT_EQ(ApplyStaged(ch.feed(), c.args, swap), c.installed);
  EXPECT_EQ(readStaged().has_value(), c.keepsStaged);
  if (c.passOn.empty() && !c.installed && !c.swapFails) {
    EXPECT_FALSE(passed);
    return;
  }
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, c.passOn);
  EXPECT_EQ(version, c.staged);
  EXPECT_EQ(file, dir.file("data/update/Tarnwick-" + c.staged));
}

INSTANTIATE_TEST_SUITE_P(
    Swap, StartUps,
    ::testing::Values(
        // A hand-over run never installs, and leaves the staged build for a later start.
        StartUp{{"--post-update"}, "1.1.0", "", false, false, false, true, {}},
        StartUp{{"--update-rollback"}, "1.1.0", "", false, false, false, true, {}},
        StartUp{{"--update-guard=abc"}, "1.1.0", "", false, false, false, true, {}},
        // Nothing staged, or nothing to take: the staged files go.
        StartUp{{}, "", "", false, false, false, false, {}},
        StartUp{{}, "1.0.0", "", false, false, false, false, {}},
        StartUp{{}, "1.1.0", "1.1.0", false, false, false, false, {}},
        StartUp{{}, "1.1.0", "", true, false, false, false, {}},
        // A swap that fails keeps the staged build for the next start.
        StartUp{{"--autostart"}, "1.1.0", "", false, true, false, true, {"--autostart"}},
        // The run's arguments go on, but never "--reconnect".
        StartUp{{"--autostart", "--reconnect", "tarnwick://import/x"},
                "1.1.0",
                "1.0.9",
                false,
                false,
                true,
                false,
                {"--autostart", "tarnwick://import/x"}}));

TEST_F(Files, AFailureIsShownOnceAndADamagedRecordNever) {
  EXPECT_FALSE(TakeFailure());
  dir.write("data/update-failed.json", R"({"version":"1.1.0","reason":"нет"})");
  EXPECT_EQ(TakeFailure(), (Failure{"1.1.0", "нет"}));
  EXPECT_FALSE(TakeFailure());
  dir.write("data/update-failed.json", "{");
  EXPECT_FALSE(TakeFailure());
  EXPECT_FALSE(dir.exists("data/update-failed.json"));
}

}  // namespace
}  // namespace tw::update
