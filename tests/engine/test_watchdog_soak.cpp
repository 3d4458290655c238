// A thousand connections with the test core through the session, each watched by the watchdog
// and the traffic loop and then ended by a disconnect: the process's resident memory, its
// descriptors, its child processes and the connection's port must not be left growing. Long, so
// disabled in the default run; see the README's contributor section for the command.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/process.h"
#include "engine/watchdog_fixture.h"
#include "support/scale.h"

namespace tw::engine {
namespace {

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The children of every thread of this process, zombies too: one left unreaped counts.
size_t children() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
      std::string pid;
      while (f >> pid) ++n;
    }
    closedir(d);
  }
  return n;
}

class WatchdogSoak : public testing::WatchdogTest {
 protected:
  // One connection through the session: watched, its traffic read once, then disconnected.
  void cycle() {
    connect("A");
    ASSERT_TRUE(trafficSeconds(1));  // until the loop has read
    socks_ = static_cast<int>(hub_.Snapshot().SocksPort);
    disconnect();
    // What the fixture records of each cycle goes too: only the engine is measured.
    sink_.clear();
    clearCalls();
  }
  int socks_ = 0;
};

TEST_F(WatchdogSoak, DISABLED_AThousandConnectionsLeaveNothingBehind) {
  withTraffic_ = true;
  servers({{"A", "{}"}});
  make();
  for (int i = 0; i < 50; ++i) cycle();  // caches, pools and the log ring filled first
  const int64_t rss = residentBytes();
  const int fds = testing::openDescriptors();
  for (int i = 0; i < 1000; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  const int64_t grew = residentBytes() - rss;
  std::printf("resident memory grew by %lld KiB over 1000 cycles\n",
              static_cast<long long>(grew / 1024));
  // ThreadSanitizer keeps the history of every thread that ever ran (about 14 KiB a cycle here)
  // and AddressSanitizer holds freed memory in quarantine: that growth is theirs. Under them the
  // soak proves no race and nothing left behind; the memory bound holds in the plain build.
  if constexpr (!testsupport::kSanitized) {
    EXPECT_LT(grew, 5 * 1024 * 1024);
  }
  EXPECT_EQ(testing::openDescriptors(), fds) << "descriptors";
  EXPECT_EQ(children(), 0u) << "core processes";
  EXPECT_FALSE(core::PortOpen(socks_)) << "the last connection's port";
  EXPECT_FALSE(control_->currentProc());
}

}  // namespace
}  // namespace tw::engine
