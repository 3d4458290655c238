// Crash safety measured: the program in system-proxy mode, its proxy applied on the real
// GSettings store, killed with SIGKILL at a random moment, a hundred times; each time its
// watcher must have put the user's own settings back within 2 s.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "desktop/process.h"
#include "ojson/ojson.h"
#include "support/support.h"
#include "sysproxy/fixture.h"
#include "sysproxy/restore.h"
#include "sysproxy/sysproxy.h"
#include "util/file.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using sysproxy::testing::UsersManualProxy;

sysproxy::State storedState() {
  return sysproxy::testing::StoredState(TW_CONTROL_PROGRAM);
}

TEST(ControlCrashTest, TheWatcherRestoresTheUsersProxyAfterEveryKillWithinTwoSeconds) {
  sysproxy::testing::KeyfileConfigHome();
  testsupport::TempDir data;
  testsupport::ScopedEnv dataDir("TARNWICK_DATA_DIR", data.path());
  auto settings = sysproxy::SystemSettings();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 40);
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The user's own proxy, a different one each run.
    sysproxy::State users = UsersManualProxy();
    users.http.port = 3000 + run;
    ASSERT_TRUE(settings->write(users).ok());

    testsupport::ChildProcess program({TW_CONTROL_PROGRAM, "connect"});
    ASSERT_TRUE(program.waitOutput("applied ", 20s)) << program.output();
    std::string out = program.output();
    std::string pid = out.substr(out.find("applied ") + 8);
    pid.erase(pid.find('\n'));
    int watcher = sysproxy::testing::WatcherOf(pid);
    ASSERT_GT(watcher, 0);

    // While the program runs: its core carries the proxy, the watcher waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    auto killed = std::chrono::steady_clock::now();
    program.stop();  // SIGKILL
    desktop::WaitPidExit(watcher, 2s);
    auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_LT(took, 2s) << "the watcher did not finish in time";
    ASSERT_EQ(storedState(), users);
    EXPECT_FALSE(data.exists(sysproxy::kRecordName));
  }
}

}  // namespace
}  // namespace tw::engine
