#include "util/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, DestructionCancelsAndJoins) {
  std::atomic<int> ended{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i)
      g.spawn([&](const Context& ctx) {
        ctx.sleep(1h);
        ended++;
      });
  }
  EXPECT_EQ(ended.load(), 4);

  TaskGroup g;
  g.cancel();
  bool sawCancelled = false;
  g.spawn([&](const Context& ctx) { sawCancelled = ctx.cancelled(); });
  g.wait();
  EXPECT_TRUE(sawCancelled);
}

// Runs a function when the thread that made it ends: after the task's own bookkeeping, so a
// test can know a task has wholly finished.
struct AtThreadExit {
  std::function<void()> fn;
  ~AtThreadExit() { fn(); }
};

TEST(TaskGroup, FinishedTasksAreJoinedAsNewOnesStart) {
  std::mutex mu;
  std::condition_variable cv;
  int exited = 0;
  TaskGroup g;
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    g.spawn([&](const Context&) {
      thread_local AtThreadExit mark{[&] {
        std::lock_guard lock(mu);
        ++exited;
        cv.notify_all();
      }};
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return exited == i + 1; });
  }
  // Every earlier task had ended when the next one started and was joined then; only the last
  // is still held.
  EXPECT_EQ(g.held(), 1u);
  g.wait();
  EXPECT_EQ(g.held(), 0u);
}

// A task that starts another as the group ends (a timer's action re-arming itself, a reply
// answered on its way out) is run and joined too, never left behind as a running thread.
TEST(TaskGroup, ATaskStartedWhileTheGroupEndsIsJoined) {
  std::atomic<bool> second{false};
  {
    TaskGroup g;
    g.spawn([&](const Context& ctx) {
      ctx.sleep(1h);
      g.spawn([&](const Context& c) { second = c.cancelled(); });
    });
  }
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace tw
