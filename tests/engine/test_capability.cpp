// The shape every capability follows, shown by toy capabilities on the real hub and engine with
// a manual clock: background tasks on the clock, named edits through the hub, events outside
// the locks, and shutdown in the reverse order of construction.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/capability.h"
#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/hub.h"
#include "engine/hubkit.h"
#include "engine/internals.h"
#include "support/scale.h"
#include "support/support.h"
#include "util/clock.h"
#include "util/tasks.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineInternals;
using testing::Event;
using testing::Events;
using testing::RecordingSink;

// A bound that only catches a hang.
Context hangGuard() {
  return Context::background().withTimeout(30s);
}

// Takes notes from the capabilities built after it; its shutdown lets go of them, as a
// capability lets go of the core it runs.
class Keeper final : public Capability {
 public:
  void note(const std::string& text) {
    std::lock_guard l(mu_);
    if (!notes_) {
      ADD_FAILURE() << "touched after its shutdown: " << text;
      return;
    }
    notes_->push_back(text);
  }
  void shutdown() override {
    std::lock_guard l(mu_);
    if (notes_) kept_ = *notes_;
    notes_.reset();
  }
  std::vector<std::string> kept() const {
    std::lock_guard l(mu_);
    return kept_;
  }

 private:
  mutable Mutex mu_;
  std::unique_ptr<std::vector<std::string>> notes_ = std::make_unique<std::vector<std::string>>();
  std::vector<std::string> kept_;
};

// The toy capability: a loop on the clock that, every period, counts a tick under its own
// lock and then, outside it, publishes the stage "<client name>: такт N" for its generation and
// sends "beacon" with whether that edit applied. It runs on the capability's own tasks, or on a
// connection task's context when given one.
class Beacon final : public Capability {
 public:
  Beacon(Hub& hub, TimeSource& clock, const Hooks& hooks, Keeper* keeper = nullptr)
      : hub_(hub), clock_(clock), hooks_(hooks), keeper_(keeper) {}

  void start(uint64_t gen, Clock::duration period, std::optional<Context> on = std::nullopt,
             std::function<void()> onLeave = nullptr) {
    tasks_.spawn([=, this](const Context& own) {
      run(on ? *on : own, gen, period);
      if (onLeave) onLeave();
      if (keeper_) keeper_->note("такты кончились");
    });
  }
  void shutdown() override {
    tasks_.cancel();
    tasks_.wait();
    if (keeper_) keeper_->note("маяк выключен");
  }

 private:
  void run(const Context& ctx, uint64_t gen, Clock::duration period) {
    while (clock_.sleep(ctx, period)) {
      int n;
      {
        std::lock_guard l(mu_);
        n = ++ticks_;
      }
      bool applied =
          hub_.update(gen, edits::Stage{hooks_.ClientName + ": такт " + std::to_string(n)});
      ojson::Ordered payload{{"tick", n}, {"applied", applied}};
      hub_.emit("beacon", payload);
    }
  }

  Hub& hub_;
  TimeSource& clock_;
  const Hooks& hooks_;
  Keeper* keeper_;
  mutable Mutex mu_;
  int ticks_ = 0;  // under mu_
  TaskGroup tasks_;
};

// The toy on a hub of its own.
class ToyTest : public ::testing::Test {
 protected:
  testing::HubKit kit_;
  Events& events_ = kit_.events;
  ManualClock& clock_ = kit_.clock;
  Hub& hub_ = kit_.hub;
  Hooks hooks_ = [] {
    Hooks h;
    h.ClientName = "tarnwick-desktop";
    return h;
  }();
};

TEST_F(ToyTest, ATaskOnTheClockPublishesItsEditWhenTheClockIsAdvanced) {
  Beacon beacon(hub_, clock_, hooks_);
  auto [ctx, gen] = hub_.begin();
  beacon.start(gen, 10s);
  for (int tick = 1; tick <= 2; ++tick) {
    ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard()));
    clock_.advance(9s);
    EXPECT_EQ(clock_.sleepers(), 1u) << "not yet";
    clock_.advance(1s);
    std::string stage = "tarnwick-desktop: такт " + std::to_string(tick);
    ASSERT_TRUE(events_.waitForEvent("state", "\"stage\":\"" + stage + "\""));
    EXPECT_EQ(hub_.Snapshot().Stage, stage);
  }
  beacon.shutdown();
  EXPECT_EQ(clock_.sleepers(), 0u) << "the task was joined";
}

TEST_F(ToyTest, AnEditOfASupersededGenerationIsDropped) {
  Beacon beacon(hub_, clock_, hooks_);
  auto [ctx, old] = hub_.begin();
  beacon.start(old, 10s);
  ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard()));
  hub_.begin();  // a new connect supersedes the task's generation
  clock_.advance(10s);
  ASSERT_TRUE(events_.waitForEvent("beacon", "\"tick\":1"));
  EXPECT_EQ(events_.count("beacon", "\"applied\":false"), 1u);
  EXPECT_EQ(events_.count("state", ""), 0u);
  EXPECT_EQ(hub_.Snapshot().Stage, "");
}

TEST_F(ToyTest, TheOldTaskIsCancelledOutsideTheStateLock) {
  // Cancel callbacks run on the cancelling thread; one that reads the state would deadlock,
  // and one that publishes would send under the lock, if begin() cancelled under it.
  auto [first, gen] = hub_.begin();
  int heldInCallbacks = -1;
  auto reg = first.onCancel([&] {
    heldInCallbacks = locksHeldHere();
    if (heldInCallbacks == 0) (void)hub_.Snapshot();
  });
  hub_.begin();
  EXPECT_EQ(heldInCallbacks, 0);
  auto [second, next] = hub_.begin();
  auto reg2 = second.onCancel([&] { heldInCallbacks = locksHeldHere(); });
  heldInCallbacks = -1;
  hub_.end();
  EXPECT_EQ(heldInCallbacks, 0);
}

// A capability that sends an event while it holds its lock.
class Careless final : public Capability {
 public:
  explicit Careless(Hub& hub) : hub_(hub) {}
  void report() {
    std::lock_guard l(mu_);
    hub_.emit("careless", ojson::Value(true));
  }
  void shutdown() override {}

 private:
  Hub& hub_;
  Mutex mu_;
};

TEST_F(ToyTest, AnEventSentUnderAnEngineLockFailsTheTest) {
  Careless careless(hub_);
  EXPECT_NONFATAL_FAILURE(careless.report(), "\"careless\" sent under an engine lock");
  // A free edit that sends from inside the state lock.
  EXPECT_NONFATAL_FAILURE(
      EngineInternals::update(hub_, 0, [&](Snapshot&) { hub_.emit("inside", ojson::Value(true)); }),
      "\"inside\" sent under an engine lock");
  EXPECT_EQ(locksHeldHere(), 0);
}

// The sink of the ordering tests: the "pingMs" of every state, in the order they arrived.
class StateOrder {
 public:
  EventSink sink() {
    return [this](std::string_view name, const ojson::Value& payload) {
      if (name != "state") return;
      auto state = SnapshotFromJson(payload);
      const int64_t n = state.ok() ? state->PingMs : -1;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(n);
      }
      if (inside_) inside_(n);
    };
  }
  std::vector<int64_t> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int64_t last() const {
    std::lock_guard lock(mu_);
    return seen_.empty() ? -1 : seen_.back();
  }
  // Called from inside the sink after the state is noted.
  std::function<void(int64_t)> inside_;

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> seen_;
};

class OrderTest : public ::testing::Test {
 protected:
  // Each edit counts one up, so the count is the edit's place in the order of edits.
  int64_t countUp() {
    int64_t n = 0;
    EngineInternals::update(kit_.hub, 0, [&](Snapshot& s) { n = ++s.PingMs; });
    return n;
  }

  testing::HubKitWith<StateOrder> kit_;
  StateOrder& order_ = kit_.events;
};

TEST_F(OrderTest, StatesFromManyThreadsReachTheSinkInTheOrderOfTheirEdits) {
  constexpr int kThreads = 4;
  const int rounds = 3000 / testsupport::kHangScale;
  std::atomic<bool> behind = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        const int64_t n = countUp();
        // Its own state has left by the time the call returns.
        if (order_.last() < n) behind = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::vector<int64_t> seen = order_.seen();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * rounds));
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i + 1)) << i;
  EXPECT_FALSE(behind);
  EXPECT_EQ(kit_.hub.Snapshot().PingMs, kThreads * rounds);
}

TEST_F(OrderTest, AStateEditedFromInsideTheSinkLeavesRightAfterTheOneBeingSent) {
  // The sink's own thread edits: it must not wait for itself, and its state comes next.
  order_.inside_ = [&](int64_t n) {
    if (n == 2) (void)countUp();
  };
  (void)countUp();
  (void)countUp();
  (void)countUp();
  EXPECT_EQ(order_.seen(), (std::vector<int64_t>{1, 2, 3, 4}));
}

// Toys on a real engine.
class EngineShapeTest : public ::testing::Test {
 protected:
  void make(Hooks hooks = {}) {
    Options o{data_.path() + "/logs/tarnwick.log"};
    o.clock = clock_;
    engine_ = Engine::New(*store_, events_.sink(), nullptr, o, std::move(hooks)).value();
    events_.recording.attach(engine_.get());
  }
  void TearDown() override {
    if (engine_) engine_->Shutdown();  // no task may send while the sink is detached
    events_.recording.attach(nullptr);
  }
  Hub& hub() { return EngineInternals::hub(*engine_); }

  testsupport::TempDir data_;
  testsupport::ScopedEnv dataDir_{"TARNWICK_DATA_DIR", data_.path()};
  std::unique_ptr<store::Store> store_ = store::Store::Open();
  Events events_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineShapeTest, HooksAreReadFromManyThreadsWithoutALock) {
  std::atomic<int> rivalCalls{0};
  Hooks hooks;
  hooks.ClientName = "tarnwick-desktop";
  hooks.ClientVersion = "0.1.0";
  hooks.Rival = [&] {
    ++rivalCalls;
    return std::make_pair(std::string(), std::string());
  };
  hooks.ReportGuard = [] { return std::make_pair(std::string("1.4.0"), int64_t{9}); };
  make(std::move(hooks));
  auto& beacon = EngineInternals::add<Beacon>(*engine_, hub(), *clock_, engine_->hooks());
  beacon.start(0, 1s);

  std::vector<std::thread> readers;
  std::atomic<size_t> nameBytes{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const Hooks& h = engine_->hooks();
        nameBytes += h.ClientName.size() + h.ClientVersion.size();
        if (h.Rival) h.Rival();
        if (h.ReportGuard) {
          EXPECT_EQ(h.ReportGuard().second, 9);
        }
        EXPECT_FALSE(h.BeforeTun);
      }
    });
  for (int tick = 1; tick <= 5; ++tick) {
    ASSERT_TRUE(clock_->waitForSleepers(1, hangGuard()));
    clock_->advance(1s);
    ASSERT_TRUE(events_.waitForEvent("state", "tarnwick-desktop: такт " + std::to_string(tick)));
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(rivalCalls, 800);
  EXPECT_EQ(nameBytes, 800u * (16 + 5));
}

TEST_F(EngineShapeTest, ShutdownGoesInTheReverseOrderOfConstruction) {
  make();
  auto& keeper = EngineInternals::add<Keeper>(*engine_);
  auto& beacon = EngineInternals::add<Beacon>(*engine_, hub(), *clock_, engine_->hooks(), &keeper);
  beacon.start(0, 1s);
  ASSERT_TRUE(clock_->waitForSleepers(1, hangGuard()));
  engine_->Shutdown();
  // The beacon, built later, went first: its task ended and it had its last word while the
  // keeper it calls still held its notes.
  EXPECT_EQ(keeper.kept(), (std::vector<std::string>{"такты кончились", "маяк выключен"}));
  engine_->Shutdown();  // a second call does nothing
  engine_.reset();
  EXPECT_EQ(clock_->sleepers(), 0u);
}

TEST_F(EngineShapeTest, NoTaskRunsAfterShutdownReturns) {
  make();
  auto& beacon = EngineInternals::add<Beacon>(*engine_, hub(), *clock_, engine_->hooks());
  // State outside the engine that the task writes on its way out; freed as soon as Shutdown
  // returns, so a task still running then writes freed memory (AddressSanitizer reports it).
  auto witness = std::make_unique<std::vector<int>>(4096, 0);
  std::atomic<bool> left{false};
  beacon.start(0, 1s, std::nullopt, [&, w = witness.get()] {
    for (int& x : *w) ++x;
    left = true;
  });
  ASSERT_TRUE(clock_->waitForSleepers(1, hangGuard()));
  engine_->Shutdown();
  EXPECT_TRUE(left) << "Shutdown returned before the task ended";
  witness.reset();
}

TEST_F(EngineShapeTest, TheDestructorCancelsTheRunningConnectionTask) {
  make();
  auto& beacon = EngineInternals::add<Beacon>(*engine_, hub(), *clock_, engine_->hooks());
  // The task runs on the connection task's context, which only the engine cancels: the
  // capability's own cancel does not reach it.
  auto [ctx, gen] = hub().begin();
  beacon.start(gen, 1s, ctx);
  ASSERT_TRUE(clock_->waitForSleepers(1, hangGuard()));

  auto destroyed = std::async(std::launch::async, [&] { engine_.reset(); });
  if (destroyed.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the destructor did not cancel the connection task";
    ctx.cancel();  // let the destruction finish
  }
  destroyed.get();
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_EQ(clock_->sleepers(), 0u);
}

}  // namespace
}  // namespace tw::engine
