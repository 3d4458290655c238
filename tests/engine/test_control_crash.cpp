// Crash safety: the program in system-proxy mode, its proxy applied on the real GSettings store
// through Control with the real safety nets, killed with SIGKILL a hundred times at a random
// moment from the writing of its record (before its watcher starts, while the desktop's settings
// are written, or after); each time the user's own settings must come back.

#include <gtest/gtest.h>

#include "support/support.h"
#include "sysproxy/fixture.h"
#include "tw_paths.h"

namespace tw::engine {
namespace {

TEST(ControlCrashTest, TheUsersProxyComesBackAfterEveryKillDuringOrAfterThePointing) {
  sysproxy::testing::KeyfileConfigHome();
  testsupport::TempDir data;
  testsupport::ScopedEnv dataDir("TARNWICK_DATA_DIR", data.path());
  sysproxy::testing::KillLoop({TW_CONTROL_PROGRAM, "connect"}, data.path(), 100);
}

}  // namespace
}  // namespace tw::engine
