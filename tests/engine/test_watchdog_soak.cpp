// Three thousand connections with the test core through the session, each watched by the
// watchdog and the traffic loop and then ended by a disconnect: the process's resident memory,
// its descriptors, its child processes and the connection's port must not be left growing. Long,
// so disabled in the default run; see the README's contributor section for the command.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "engine/watchdog_fixture.h"
#include "support/scale.h"

namespace tw::engine {
namespace {

// The program's entry caps the allocator's arenas before a second thread exists; the soak runs
// as the program does.
[[maybe_unused]] const bool kArenasCapped = mallopt(M_ARENA_MAX, 4) == 1;

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The store closes the version of its file that a save replaced on a task of its own, so a count
// taken while one still waits there is one too many: the count waits until no descriptor names a
// deleted file. A version left open for good still counts once the wait gives up.
int settledDescriptors() {
  const auto holdsDeleted = [] {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().ends_with(" (deleted)")) return true;
    }
    return false;
  };
  (void)testing::waitUntil([&] { return !holdsDeleted(); });
  return testing::openDescriptors();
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

TEST_F(WatchdogSoak, DISABLED_ThousandsOfConnectionsLeaveNothingBehind) {
  withTraffic_ = true;
  servers({{"A", "{}"}});
  make();
  for (int i = 0; i < 50; ++i) cycle();  // caches, pools and the log ring filled first
  const int fds = settledDescriptors();
  // Resident memory after each thousand cycles. The first thousand may still settle (the
  // allocator's free lists and arenas); the two after it must stay level.
  std::vector<int64_t> rss{residentBytes()};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1000; ++i) {
      cycle();
      if (HasFatalFailure()) return;
    }
    rss.push_back(residentBytes());
    std::printf("resident memory after %d cycles: %lld KiB (%+lld KiB)\n", 1000 * (round + 1),
                static_cast<long long>(rss.back() / 1024),
                static_cast<long long>((rss.back() - rss[rss.size() - 2]) / 1024));
  }
  // ThreadSanitizer keeps the history of every thread that ever ran (about 14 KiB a cycle here)
  // and AddressSanitizer holds freed memory in quarantine: that growth is theirs. Under them the
  // soak proves no race and nothing left behind; the memory bounds hold in the plain build.
  if constexpr (!testsupport::kSanitized) {
    EXPECT_LT(rss[1] - rss[0], 5 * 1024 * 1024) << "the first thousand cycles";
    EXPECT_LT(rss[3] - rss[1], 512 * 1024) << "the last two thousand cycles";
  }
  EXPECT_EQ(settledDescriptors(), fds) << "descriptors";
  EXPECT_EQ(children(), 0u) << "core processes";
  EXPECT_FALSE(core::PortOpen(socks_)) << "the last connection's port";
  EXPECT_FALSE(control_->currentProc());
}

}  // namespace
}  // namespace tw::engine
