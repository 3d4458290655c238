/*
 * Checks errors that keep their code when wrapped, and contexts that pass cancellation and
 * deadlines down to their children. A context ends by cancel or by deadline, and err tells which
 * through its code. Callbacks hang on registrations whose lifetime decides whether they run, and
 * the last tests fix what dropping one means while a cancel is under way. Where order between
 * threads matters, a latch or a condition variable sets it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "util/context.h"
#include "util/result.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(Result, WrapKeepsTheSentinelCode) {
  Error inner("нет файла", "core.missing");
  Error outer = inner.wrap("распаковка ядра");
  EXPECT_EQ(outer.text(), "распаковка ядра: нет файла");
  EXPECT_TRUE(outer.is("core.missing"));
  // An error made without a code must not match an empty code, or every plain error would look
  // like a sentinel.
  EXPECT_FALSE(Error("x").is(""));

  auto f = [](bool fail) -> Result<int> {
    if (fail) return Error("плохо");
    return 7;
  };
  auto g = [&](bool fail) -> Status {
    // On failure this leaves g at once with the error of f, although f returns a Result<int> and g
    // a Status.
    TW_TRY(f(fail));
    return okStatus();
  };
  EXPECT_TRUE(g(false).ok());
  EXPECT_EQ(g(true).error().text(), "плохо");
}

TEST(Context, EndErrorsCarryTheirCodes) {
  EXPECT_TRUE(errCancelled().is(kCancelledCode));
  EXPECT_EQ(errCancelled().text(), "операция отменена");
  EXPECT_TRUE(errDeadline().is(kDeadlineCode));
  EXPECT_EQ(errDeadline().text(), "истекло время ожидания");
  // Wrapped into a caller's context, the code still tells a time-out from a failure.
  EXPECT_TRUE(errDeadline().wrap("передача").is(kDeadlineCode));
  EXPECT_FALSE(errDeadline().is(kCancelledCode));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::background();
  auto a = root.withCancel();
  auto b = a.withCancel();
  auto sibling = root.withCancel();
  a.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.cancelled());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  EXPECT_TRUE(b.err().is(kCancelledCode));
  EXPECT_EQ(b.err().text(), "операция отменена");
  // A child made from a cancelled context starts cancelled.
  EXPECT_TRUE(a.withTimeout(1h).cancelled());
}

// The child asks for an hour but keeps its parent's 30ms. Running out of time makes it done
// without making it cancelled, and the time remaining stops at zero instead of going negative.
TEST(Context, DeadlineIsInheritedAndNeverExtended) {
  auto parent = Context::background().withTimeout(30ms);
  auto child = parent.withTimeout(1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  EXPECT_FALSE(child.sleep(5s));  // cut short by the inherited deadline
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(child.cancelled());
  EXPECT_TRUE(child.err().is(kDeadlineCode));
  EXPECT_EQ(child.err().text(), "истекло время ожидания");
  EXPECT_EQ(*child.remaining(), Clock::duration::zero());
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  auto ctx = Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.sleep(30s));
  // The cancel comes after about 20ms; the bound is wide for a slow machine yet well under the 30s
  // the sleep would take by itself.
  EXPECT_LT(Clock::now() - start, 10s);
  t.join();
  EXPECT_TRUE(Context::background().sleep(1ms));
}

TEST(Context, OnCancelRunsOnceAndUnregisters) {
  auto ctx = Context::background().withCancel();
  int fired = 0, dropped = 0;
  auto keep = ctx.onCancel([&] { ++fired; });
  {
    // The registration ends with this block, before the cancel, so its callback must not run.
    auto gone = ctx.onCancel([&] { ++dropped; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // The context is cancelled already, so the callback runs before onCancel returns; code that
  // registers late must be ready for that.
  auto r = ctx.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// Once a drop returns, whatever the callback refers to may be destroyed, so the drop has to wait
// for a callback that is running on another thread.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto ctx = Context::background().withCancel();
  std::latch entered(1);
  std::mutex mu;
  std::condition_variable cv;
  bool dropReturned = false;
  std::atomic<bool> finished{false};
  std::optional<Context::Registration> reg = ctx.onCancel([&] {
    entered.count_down();
    // Holds the callback running until the drop below returns; the time-out only keeps a
    // correct drop, which cannot return meanwhile, from waiting forever.
    std::unique_lock lock(mu);
    cv.wait_for(lock, 200ms, [&] { return dropReturned; });
    finished = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  // Makes sure the callback is running before the drop; otherwise the drop could simply unregister
  // it and the test would show nothing.
  entered.wait();
  reg.reset();
  // Read before dropReturned is set. If the drop had come back early, the callback would normally
  // still be in its wait and finished would be false.
  bool finishedBeforeDropReturned = finished;
  {
    std::lock_guard lock(mu);
    dropReturned = true;
  }
  cv.notify_all();
  canceller.join();
  EXPECT_TRUE(finishedBeforeDropReturned);
}

TEST(Context, CallbacksDroppedBeforeTheirTurnNeverRunAndOneMayDropItself) {
  auto ctx = Context::background().withCancel();
  // Declared ahead of the callbacks, which capture them by reference and reset them from inside.
  std::optional<Context::Registration> self, later;
  bool laterRan = false;
  int selfRan = 0;
  self = ctx.onCancel([&] {
    ++selfRan;
    self.reset();  // on the cancelling thread: must not wait for itself
    later.reset();
  });
  // Registered second, so it is still waiting its turn when the first callback drops it.
  later = ctx.onCancel([&] { laterRan = true; });
  ctx.cancel();
  EXPECT_EQ(selfRan, 1);
  EXPECT_FALSE(laterRan);
}

}  // namespace
}  // namespace tw
