/*
 * Checks what WindowWatch holds back while the window is hidden, what it replays on return, when
 * it lets a ping run after a restore, and how wait and kick meet. The fixture gives each test a
 * fresh watch over a ManualClock, so time moves only where a test advances it. Replay tests hide
 * the window, hold events, set another state and run the returned replay into a Recorder. Ping
 * tests count calls of a Pinger. Wait tests put a real thread to sleep on the manual clock and
 * make sure it sleeps before they wake it.
 */
#include "app/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tw::app {
namespace {

using Sent = std::vector<std::pair<std::string, ojson::Value>>;

struct Recorder {
  Sent sent;
  // The function captures this, so the Recorder has to stay in place for as long as the function
  // may be called.
  SendFunction send() {
    return [this](std::string_view name, const ojson::Value& v) { sent.emplace_back(name, v); };
  }
};

// Passed as a function, not a value: the replay calls it for the table that takes the place of
// dropped pings.
ojson::Value table() {
  return ojson::Value("table");
}

class WatchTest : public ::testing::Test {
 protected:
  // Declared before watch, which is built from it and destroyed before it.
  ManualClock clock;
  WindowWatch watch{clock};
};

TEST_F(WatchTest, NothingIsHeldWhileTheWindowIsSeen) {
  for (auto name : {"ping", "traffic", "balancer", "speedtest", "state"})
    EXPECT_FALSE(watch.hold(name, ojson::Value(1))) << name;
  // Inactive still counts as seen: the state changes, yet the next hold returns false.
  EXPECT_TRUE(watch.set(kWindowInactive).changed);
  EXPECT_FALSE(watch.hold("traffic", ojson::Value(1)));
}

TEST_F(WatchTest, HiddenTrafficReplaysTheLastFortyOldestFirstAfterTheHeldEvents) {
  ASSERT_TRUE(watch.set(kWindowHidden).changed);
  // hold returns true for all 100, even though the 60 oldest are pushed out again.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(watch.hold("traffic", ojson::Value(i)));
  // Only the latest balancer event is kept, so of 0, 1 and 2 the replay sends 2.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(watch.hold("balancer", ojson::Value(i)));
  EXPECT_TRUE(watch.hold("speedtest", ojson::Value("s")));
  EXPECT_FALSE(watch.hold("pings", ojson::Value("now")));  // the whole table goes at once
  EXPECT_FALSE(watch.hold("state", ojson::Value("x")));

  StateChange change = watch.set(kWindowActive);
  ASSERT_TRUE(change.changed);
  ASSERT_TRUE(change.replay.has_value());
  Recorder r;
  (*change.replay)(r.send(), table);
  // Fatal on a mismatch, because the loops below index into sent.
  ASSERT_EQ(r.sent.size(), 2u + WindowWatch::kHeldTraffic);
  // The two single events may come in either order; the count of exactly one balancer makes the
  // other one speedtest.
  int balancers = 0;
  for (size_t i = 0; i < 2; ++i) {
    if (r.sent[i].first == "balancer") {
      ++balancers;
      EXPECT_EQ(r.sent[i].second, ojson::Value(2));
    } else {
      EXPECT_EQ(r.sent[i].first, "speedtest");
    }
  }
  EXPECT_EQ(balancers, 1);
  for (size_t i = 0; i < WindowWatch::kHeldTraffic; ++i) {
    EXPECT_EQ(r.sent[2 + i].first, "traffic");
    // 100 held less the last 40 leaves 60 as the oldest: i = 0 gives 60, i = 39 gives 99.
    EXPECT_EQ(r.sent[2 + i].second, ojson::Value(static_cast<int>(60 + i)));
  }
}

TEST_F(WatchTest, DroppedPingsComeBackAsOneTableFirst) {
  watch.set(kWindowHidden);
  // The five values are never replayed one by one; a single "pings" entry with the table replaces
  // them.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(watch.hold("ping", ojson::Value(i)));
  EXPECT_TRUE(watch.hold("traffic", ojson::Value(7)));
  Recorder r;
  (*watch.set(kWindowInactive).replay)(r.send(), table);
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[0].first, "pings");
  EXPECT_EQ(r.sent[0].second, table());
  EXPECT_EQ(r.sent[1].first, "traffic");
}

TEST_F(WatchTest, OnlyTheStepAwayFromHiddenReplays) {
  watch.set(kWindowHidden);
  watch.hold("traffic", ojson::Value(1));
  EXPECT_FALSE(watch.set(kWindowHidden).changed);
  EXPECT_TRUE(watch.set(kWindowInactive).replay.has_value());
  StateChange next = watch.set(kWindowActive);
  EXPECT_TRUE(next.changed);
  EXPECT_FALSE(next.replay.has_value());
  // Nothing held survives into the next hiding.
  watch.set(kWindowHidden);
  // A replay is returned even when nothing was held; it just sends nothing.
  Recorder r;
  (*watch.set(kWindowActive).replay)(r.send(), table);
  EXPECT_TRUE(r.sent.empty());
}

TEST_F(WatchTest, RacingSettersSeeOneChangeAndOneReplay) {
  // Many rounds give the two setters a chance to meet in different orders; in each, one of them
  // must get both the change and the replay.
  for (int round = 0; round < 200; ++round) {
    watch.set(kWindowHidden);
    watch.hold("traffic", ojson::Value(round));
    std::atomic<int> changes{0}, replays{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        StateChange c = watch.set(kWindowActive);
        changes += c.changed;
        replays += c.replay.has_value();
      });
    // Joined before the asserts, which may leave the test while the threads still use its locals.
    for (auto& t : threads) t.join();
    ASSERT_EQ(changes, 1);
    ASSERT_EQ(replays, 1);
  }
}

TEST_F(WatchTest, WindowStatesFromTheDesktopFacts) {
  EXPECT_EQ(WindowStateText(true, true), kWindowActive);
  EXPECT_EQ(WindowStateText(true, false), kWindowInactive);
  // Once the first argument is false the second no longer matters.
  EXPECT_EQ(WindowStateText(false, true), kWindowHidden);
  EXPECT_EQ(WindowStateText(false, false), kWindowHidden);
}

// calls counts attempts, also those that report through starts that no sweep began.
struct Pinger {
  int calls = 0;
  bool starts = true;
  PingFunction fn() {
    return [this] {
      ++calls;
      return starts;
    };
  }
};

TEST_F(WatchTest, NoPingAfterARestoreUntilTheStartUpPingIsDecided) {
  Pinger p;
  watch.pingAfterRestore(clock.now(), p.fn());
  EXPECT_EQ(p.calls, 0);
  watch.startAutomaticPing(nullptr);  // "off", or start-up failed: decided without a sweep
  // The clock has not moved since the decision: with no sweep made, there is no gap to keep.
  watch.pingAfterRestore(clock.now(), p.fn());
  EXPECT_EQ(p.calls, 1);
}

TEST_F(WatchTest, RestorePingsKeepThirtySecondsFromTheLastSweep) {
  Pinger startup, p;
  watch.startAutomaticPing(startup.fn());
  EXPECT_EQ(startup.calls, 1);
  // 29 s after the start-up sweep is too early, 30 s is enough. The last try comes 40 s after
  // start-up but only 10 s after the restore sweep, so the gap runs from the latest sweep.
  clock.advance(std::chrono::seconds(29));
  watch.pingAfterRestore(clock.now(), p.fn());
  EXPECT_EQ(p.calls, 0);
  clock.advance(std::chrono::seconds(1));
  watch.pingAfterRestore(clock.now(), p.fn());
  EXPECT_EQ(p.calls, 1);
  clock.advance(std::chrono::seconds(10));
  watch.pingAfterRestore(clock.now(), p.fn());
  EXPECT_EQ(p.calls, 1);
}

TEST_F(WatchTest, ASweepThatDidNotStartIsNotCountedSoTheNextReturnTriesAgain) {
  Pinger none;
  none.starts = false;
  watch.startAutomaticPing(none.fn());
  watch.pingAfterRestore(clock.now(), none.fn());
  watch.pingAfterRestore(clock.now(), none.fn());
  // One start-up try and two restores at the same instant: a sweep that did not start opens no
  // gap.
  EXPECT_EQ(none.calls, 3);
}

TEST_F(WatchTest, AKickEndsAWaitEarlyAndKicksInARowCostOnePoll) {
  const Context ctx = Context::background();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    watch.wait(ctx, std::chrono::seconds(2));
    woke = true;
  });
  // Without this the kick could come before the wait and be kept for it, and waking a sleeper
  // would go untested.
  ASSERT_TRUE(
      clock.waitForSleepers(1, Context::background().withTimeout(std::chrono::seconds(30))));
  watch.kick();
  waiter.join();
  EXPECT_TRUE(woke);
  // Two kicks while nobody waits: the next wait returns at once, the one after sleeps.
  watch.kick();
  watch.kick();
  // The clock stands still, so only the remembered kick can end this wait.
  EXPECT_TRUE(watch.wait(ctx, std::chrono::seconds(2)));
  std::thread sleeper([&] { watch.wait(ctx, std::chrono::milliseconds(250)); });
  // A second remembered kick would end this wait at once, and no sleeper would show up here.
  ASSERT_TRUE(
      clock.waitForSleepers(1, Context::background().withTimeout(std::chrono::seconds(30))));
  clock.advance(std::chrono::milliseconds(250));
  sleeper.join();
}

TEST_F(WatchTest, AWaitEndsWithItsContext) {
  Context ctx = Context::background().withCancel();
  // The hour never passes on the manual clock; the cancel ends the wait, and false tells it from a
  // kick.
  std::thread waiter([&] { EXPECT_FALSE(watch.wait(ctx, std::chrono::hours(1))); });
  ASSERT_TRUE(
      clock.waitForSleepers(1, Context::background().withTimeout(std::chrono::seconds(30))));
  ctx.cancel();
  waiter.join();
}

}  // namespace
}  // namespace tw::app
