#include "util/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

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

TEST(TaskGroup, OneTaskAfterAnotherKeepsOneThread) {
  TaskGroup g;
  std::mutex mu;
  std::set<std::thread::id> ran;
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    g.spawn([&](const Context&) {
      std::lock_guard lock(mu);
      ran.insert(std::this_thread::get_id());
    });
    g.wait();
    ASSERT_EQ(g.held(), 0u);
  }
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(g.threads(), 1u);
}

// Tasks that wait for one another must each have a thread: a group that queued them behind a
// busy thread would never let the first one finish.
TEST(TaskGroup, TasksRunAtOnceWhateverTheGroupHolds) {
  TaskGroup g;
  std::mutex mu;
  std::condition_variable cv;
  int in = 0;
  auto meet = [&](int n) {
    return [&, n](const Context&) {
      std::unique_lock lock(mu);
      ++in;
      cv.notify_all();
      cv.wait(lock, [&] { return in >= n; });
    };
  };
  for (int i = 0; i < 3; ++i) g.spawn(meet(3));
  g.wait();
  EXPECT_EQ(g.threads(), 3u);
  // Three idle threads now; five tasks that meet need two more.
  in = 0;
  for (int i = 0; i < 5; ++i) g.spawn(meet(5));
  g.wait();
  EXPECT_EQ(g.threads(), 5u);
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
