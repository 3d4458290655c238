#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "util/context.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(Result, WrapKeepsTheSentinelCode) {
  Error inner("нет файла", "core.missing");
  Error outer = inner.wrap("распаковка ядра");
  EXPECT_EQ(outer.text(), "распаковка ядра: нет файла");
  EXPECT_TRUE(outer.is("core.missing"));
  EXPECT_FALSE(Error("x").is(""));

  auto f = [](bool fail) -> Result<int> {
    if (fail) return Error("плохо");
    return 7;
  };
  auto g = [&](bool fail) -> Status {
    TW_TRY(f(fail));
    return okStatus();
  };
  EXPECT_TRUE(g(false).ok());
  EXPECT_EQ(g(true).error().text(), "плохо");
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

TEST(Context, DeadlineIsInheritedAndNeverExtended) {
  auto parent = Context::background().withTimeout(30ms);
  auto child = parent.withTimeout(1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  EXPECT_FALSE(child.sleep(5s));  // cut short by the inherited deadline
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(child.cancelled());
  EXPECT_TRUE(child.err().is(kDeadlineCode));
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
  EXPECT_LT(Clock::now() - start, 10s);
  t.join();
  EXPECT_TRUE(Context::background().sleep(1ms));
}

TEST(Context, OnCancelRunsOnceAndUnregisters) {
  auto ctx = Context::background().withCancel();
  int fired = 0, dropped = 0;
  auto keep = ctx.onCancel([&] { ++fired; });
  {
    auto gone = ctx.onCancel([&] { ++dropped; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto r = ctx.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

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

TEST(TaskGroup, ManyShortTasksAreReaped) {
  TaskGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 200; ++i) g.spawn([&](const Context&) { n++; });
  g.wait();
  EXPECT_EQ(n.load(), 200);
}

}  // namespace
}  // namespace tw
