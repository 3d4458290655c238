#include "util/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace tw {
namespace {

using namespace std::chrono_literals;

// A latch the tasks count down and the test waits on.
struct Count {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void up() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  void waitFor(int want) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return n >= want; });
  }
};

// Hands over n tasks that each say they started and then hold their thread until open().
struct Blocked {
  Count started;
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  void spawn(Workers& w, int n) {
    for (int i = 0; i < n; ++i) {
      w.spawn([this](const Context&) {
        started.up();
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return opened; });
      });
    }
    started.waitFor(n);
  }
  void open() {
    {
      std::lock_guard lock(mu);
      opened = true;
    }
    cv.notify_all();
  }
};

TEST(Workers, DestructionCancelsRunsWhatWasHandedOverAndJoins) {
  std::atomic<int> ended{0};
  {
    Workers w(2);
    for (int i = 0; i < 5; ++i)
      w.spawn([&](const Context& ctx) {
        ctx.sleep(1h);
        ended++;
      });
  }
  EXPECT_EQ(ended.load(), 5);

  Workers w(2);
  w.cancel();
  bool sawCancelled = false;
  w.spawn([&](const Context& ctx) { sawCancelled = ctx.cancelled(); });
  w.wait();
  EXPECT_TRUE(sawCancelled);
}

// A task that blocks must not hold up one handed over after it, however many wait.
TEST(Workers, ABlockedTaskHoldsUpNoOther) {
  Workers w(1);
  Blocked blocked;
  blocked.spawn(w, 3);  // all three run at once: a waiting thread was not there for each
  Count quick;
  w.spawn([&](const Context&) { quick.up(); });
  quick.waitFor(1);
  blocked.open();
  w.wait();
}

// Tasks handed over one after another run on the same few threads; beyond the number kept,
// threads end once their linger time is over.
TEST(Workers, ThreadsAreReusedAndTheSurplusEnds) {
  Workers w(2, 0ms);
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 200; ++i) {
    w.spawn([&](const Context&) {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
    });
    w.wait();
  }
  EXPECT_LE(ids.size(), 2u);

  // A burst of eight blocked at once needs eight threads; afterwards only two stay.
  Blocked blocked;
  blocked.spawn(w, 8);
  EXPECT_GE(w.threads(), 8u);
  blocked.open();
  w.wait();
  // The surplus ends on its own once it has lingered; the count falls as each one leaves.
  while (w.threads() > 2) std::this_thread::yield();
  EXPECT_EQ(w.threads(), 2u);
}

// Four threads handing over short tasks as fast as they can: every task runs, once.
TEST(Workers, ManyThreadsHandingOverAtOnce) {
  std::atomic<int> ran{0};
  {
    Workers w(3);
    std::vector<std::thread> feeders;
    for (int f = 0; f < 4; ++f) {
      feeders.emplace_back([&] {
        for (int i = 0; i < 500; ++i) w.spawn([&](const Context&) { ran++; });
      });
    }
    for (auto& t : feeders) t.join();
    w.wait();
    EXPECT_EQ(ran.load(), 2000);
  }
  EXPECT_EQ(ran.load(), 2000);
}

}  // namespace
}  // namespace tw
