/*
 * Checks sleeping on a real clock and on one that tests move by hand, then timers built on the
 * manual one. A sleeper runs on another thread, so the tests first wait until the clock counts it,
 * then advance the time, then collect the result. A sleep gives true when its time came and false
 * when its context ended first. Timers run as tasks of a group, so waiting on the group shows that
 * they have finished or been stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "util/clock.h"
#include "util/tasks.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// A bound that only catches a hang.
Context hangGuard() {
  return Context::background().withTimeout(30s);
}

TEST(RealClock, SleepEndsWithItsTimeOrItsContext) {
  RealClock clock;
  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto start = Clock::now();
  EXPECT_FALSE(clock.sleep(cancelled, 10s));
  EXPECT_LT(Clock::now() - start, 5s);  // a hang, not a slow machine
  EXPECT_TRUE(clock.sleep(Context::background(), 1ms));
  EXPECT_FALSE(clock.sleep(Context::background().withTimeout(5ms), 10s));
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // The two clock readings are taken at different moments, so they are compared with five seconds
  // of slack.
  EXPECT_LT(std::abs(clock.unixMillis() - wall), 5000);
}

TEST(ManualClock, SleeperWakesOnlyWhenTimeReachesItsPoint) {
  ManualClock clock(1'700'000'000'000);
  const auto start = clock.now();
  auto slept =
      std::async(std::launch::async, [&] { return clock.sleep(Context::background(), 5s); });
  // Without this wait the advance could come before the other thread is asleep; its five seconds
  // would then be counted from the later time and the sleep would not end.
  ASSERT_TRUE(clock.waitForSleepers(1, hangGuard()));
  EXPECT_EQ(clock.nextWake(), start + 5s);

  clock.advance(4s);
  EXPECT_EQ(clock.sleepers(), 1u) << "one second early";
  clock.advance(1s);
  // The count is read without waiting for the other thread, so advance itself must take the
  // sleeper off. Otherwise a following waitForSleepers could be satisfied by one that has already
  // been woken.
  EXPECT_EQ(clock.sleepers(), 0u) << "a woken sleeper leaves the count at once";
  EXPECT_FALSE(clock.nextWake());
  EXPECT_TRUE(slept.get());
  EXPECT_EQ(clock.now() - start, 5s);
  EXPECT_EQ(clock.unixMillis(), 1'700'000'005'000);
}

TEST(ManualClock, AnAdvanceWakesOnlyTheSleepersWhoseTimeHasCome) {
  ManualClock clock;
  auto early =
      std::async(std::launch::async, [&] { return clock.sleep(Context::background(), 1s); });
  auto late =
      std::async(std::launch::async, [&] { return clock.sleep(Context::background(), 3s); });
  ASSERT_TRUE(clock.waitForSleepers(2, hangGuard()));
  clock.advance(2s);
  EXPECT_TRUE(early.get());
  EXPECT_EQ(clock.sleepers(), 1u);
  // The late sleeper was due 3s after the start and 2s have passed, which leaves 1s.
  EXPECT_EQ(clock.nextWake(), clock.now() + 1s);
  clock.advance(1s);
  EXPECT_TRUE(late.get());
}

// Cancelling has to wake the sleeper by itself, since the manual time is not moved anywhere in
// this test.
TEST(ManualClock, CancellingTheContextWakesTheSleeperAtOnce) {
  ManualClock clock;
  auto ctx = Context::background().withCancel();
  auto slept = std::async(std::launch::async, [&] { return clock.sleep(ctx, 1h); });
  ASSERT_TRUE(clock.waitForSleepers(1, hangGuard()));
  ctx.cancel();
  EXPECT_FALSE(slept.get());
  EXPECT_EQ(clock.sleepers(), 0u);

  // Already done, or nothing to wait for: no sleeper at all.
  EXPECT_FALSE(clock.sleep(ctx, 1s));
  EXPECT_TRUE(clock.sleep(Context::background(), 0s));
  EXPECT_FALSE(clock.sleep(Context::background().withTimeout(10ms), 1h))
      << "a context deadline runs on real time";
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, WaitingForSleepersEndsWithItsContext) {
  ManualClock clock;
  EXPECT_FALSE(clock.waitForSleepers(1, Context::background().withTimeout(10ms)));
  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  EXPECT_FALSE(clock.waitForSleepers(1, cancelled));
  // Zero sleepers are there already, so the condition is met and wins over the cancelled context.
  EXPECT_TRUE(clock.waitForSleepers(0, cancelled));
}

TEST(Timer, RunsItsActionOnceWhenItsTimeComes) {
  ManualClock clock;
  TaskGroup tasks;
  std::promise<void> ran;
  std::atomic<int> runs{0};
  Timer timer(clock, tasks, 3s, [&](const Context&) {
    // A promise can be set only once and throws the second time. The guard lets a repeated run
    // show up in the count instead.
    if (++runs == 1) ran.set_value();
  });
  ASSERT_TRUE(clock.waitForSleepers(1, hangGuard()));
  clock.advance(3s);
  ran.get_future().wait();
  // Waits for the task itself to end, so that the count is final and stop finds a timer that has
  // already run.
  tasks.wait();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(timer.stop()) << "already ran";
}

TEST(Timer, StoppedOrCancelledTimersNeverRun) {
  ManualClock clock;
  TaskGroup tasks;
  std::atomic<int> runs{0};
  Timer stopped(clock, tasks, 3s, [&](const Context&) { ++runs; });
  ASSERT_TRUE(clock.waitForSleepers(1, hangGuard()));
  EXPECT_TRUE(stopped.stop());
  EXPECT_FALSE(stopped.stop());
  {
    // Goes out of scope at the closing brace while its time is still ahead; destroying a timer
    // must stop it.
    Timer dropped(clock, tasks, 3s, [&](const Context&) { ++runs; });
  }
  Timer byGroup(clock, tasks, 3s, [&](const Context&) { ++runs; });
  tasks.cancel();
  tasks.wait();  // returns without any advance: every timer task ended
  // Goes far past the 3s of all three timers, so one still armed would have its chance to run.
  clock.advance(1h);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace tw
