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

namespace tw::engine {
namespace {

using namespace std::chrono_literals;

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

size_t entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The children of every thread of this process.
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
    // A second at a time, each once the loop and the watch both sleep, until the loop has read.
    for (int i = 0; i < 30 && traffic() == 0; ++i) {
      ASSERT_TRUE(clock_.manual().waitForSleepers(2, testing::hangGuard()));
      clock_.manual().advance(1s);
    }
    ASSERT_TRUE(testing::waitUntil([&] { return traffic() > 0; }));
    socks_ = static_cast<int>(hub_.Snapshot().SocksPort);
    disconnect();
    sink_.clear();
  }
  size_t traffic() {
    size_t n = 0;
    for (const auto& e : sink_.events()) n += e.name == "traffic";
    return n;
  }
  int socks_ = 0;
};

TEST_F(WatchdogSoak, DISABLED_AThousandConnectionsLeaveNothingBehind) {
  withTraffic_ = true;
  servers({{"A", "{}"}});
  make();
  for (int i = 0; i < 50; ++i) cycle();  // caches, pools and the log ring filled first
  const int64_t rss = residentBytes();
  const size_t fds = entries("/proc/self/fd");
  for (int i = 0; i < 1000; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  const int64_t grew = residentBytes() - rss;
  std::printf("resident memory grew by %lld KiB over 1000 cycles\n",
              static_cast<long long>(grew / 1024));
  EXPECT_LT(grew, 5 * 1024 * 1024);
  EXPECT_EQ(entries("/proc/self/fd"), fds) << "descriptors";
  EXPECT_EQ(children(), 0u) << "core processes";
  EXPECT_FALSE(core::PortOpen(socks_)) << "the last connection's port";
  EXPECT_FALSE(control_->currentProc());
}

}  // namespace
}  // namespace tw::engine
