// Time for schedules, throttles and time-outs, given to the components that keep them, so that
// their tests move a manual clock forward instead of waiting. The real clock reads the system's
// clocks; the manual one stands still until its owner advances it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/context.h"
#include "util/tasks.h"

namespace tw {

// A duration in whole milliseconds, as logs and figures give it.
int64_t toMillis(Clock::duration d);

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // Monotonic time: for intervals, schedules and throttles.
  virtual Clock::time_point now() = 0;
  // Wall time in Unix milliseconds: for stored records and payloads.
  virtual int64_t unixMillis() = 0;
  // Waits until now() reaches the point; false as soon as the context is done (cancelled, or
  // its deadline passed), also when it already is.
  virtual bool sleepUntil(const Context& ctx, Clock::time_point until) = 0;

  bool sleep(const Context& ctx, Clock::duration d) { return sleepUntil(ctx, now() + d); }
};

class RealClock final : public TimeSource {
 public:
  Clock::time_point now() override;
  int64_t unixMillis() override;
  bool sleepUntil(const Context& ctx, Clock::time_point until) override;
};

// A clock for tests: time moves only by advance(), which wakes every sleeper whose time has come
// before it returns. A test waits for its tasks to be asleep (waitForSleepers) before it
// advances, so it never sleeps itself. Cancelling a sleeper's context wakes it at once; a
// context deadline still runs on real time.
class ManualClock final : public TimeSource {
 public:
  // Starts at an arbitrary monotonic point and at 2023-11-14 22:13:20 UTC.
  explicit ManualClock(int64_t startUnixMillis = 1'700'000'000'000);

  Clock::time_point now() override;
  int64_t unixMillis() override;
  bool sleepUntil(const Context& ctx, Clock::time_point until) override;

  void advance(Clock::duration d);
  // Tasks asleep on the clock right now.
  size_t sleepers() const;
  // The earliest time a sleeper waits for, if any sleeps.
  std::optional<Clock::time_point> nextWake() const;
  // Waits in real time until at least n tasks sleep on the clock; false when the context ends
  // first (give it a generous time-out so a fault shows as a failure, not a hang).
  bool waitForSleepers(size_t n, const Context& ctx);

 private:
  struct Sleeper {
    Clock::time_point until;
    bool due = false;
  };

  mutable std::mutex mu_;
  std::condition_variable wake_;     // sleepers wait on it
  std::condition_variable changed_;  // waitForSleepers waits on it
  Clock::duration elapsed_{};
  const int64_t startUnixMillis_;
  std::vector<Sleeper*> sleepers_;
};

// A one-shot action at a time on a clock. It runs as a task of the given group, so the group's
// cancel and wait cover it like any other task; stop() or destroying the timer keeps it from
// running later. The action receives the timer's context, cancelled when the timer is stopped.
// The clock must outlive the group's tasks.
class Timer {
 public:
  Timer() = default;  // not armed
  Timer(TimeSource& clock, TaskGroup& tasks, Clock::duration d,
        std::function<void(const Context&)> action);
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // True when the action had not started and now never will.
  bool stop();

 private:
  enum : int { kArmed, kRunning, kStopped };
  struct Shared {
    explicit Shared(Context c) : ctx(std::move(c)) {}
    Context ctx;
    std::atomic<int> state{kArmed};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tw
