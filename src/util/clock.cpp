#include "util/clock.h"

#include <algorithm>

namespace tw {

namespace {

// The manual clock's monotonic time starts well away from the epoch, so code that keeps a
// zero time point as "never" sees a real difference.
constexpr Clock::time_point kManualStart = Clock::time_point(std::chrono::hours(24));

}  // namespace

int64_t toMillis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

Clock::time_point RealClock::now() {
  return Clock::now();
}

int64_t RealClock::unixMillis() {
  return toMillis(std::chrono::system_clock::now().time_since_epoch());
}

bool RealClock::sleepUntil(const Context& ctx, Clock::time_point until) {
  if (ctx.done()) return false;
  auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return true;
  return ctx.sleep(left);
}

ManualClock::ManualClock(int64_t startUnixMillis) : startUnixMillis_(startUnixMillis) {}

Clock::time_point ManualClock::now() {
  std::lock_guard lock(mu_);
  return kManualStart + elapsed_;
}

int64_t ManualClock::unixMillis() {
  std::lock_guard lock(mu_);
  return startUnixMillis_ + toMillis(elapsed_);
}

bool ManualClock::sleepUntil(const Context& ctx, Clock::time_point until) {
  if (ctx.done()) return false;
  // Declared before the lock so that it is dropped after the lock is released: the callback
  // takes the clock's lock, the registration's end takes the context's.
  auto reg = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (kManualStart + elapsed_ >= until) return !ctx.done();
  Sleeper me{until};
  sleepers_.push_back(&me);
  changed_.notify_all();
  const auto deadline = ctx.deadline();
  while (!me.due && !ctx.cancelled()) {
    if (!deadline) {
      wake_.wait(lock);
    } else if (Clock::now() < *deadline) {
      wake_.wait_until(lock, *deadline);
    } else {
      break;
    }
  }
  if (!me.due) {
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &me));
    changed_.notify_all();
  }
  return me.due;
}

void ManualClock::advance(Clock::duration d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
  const auto now = kManualStart + elapsed_;
  // A woken sleeper leaves the count here, not when its thread runs, so a test that waits for
  // the next sleeper after an advance never counts the one it just woke.
  std::erase_if(sleepers_, [&](Sleeper* s) {
    if (s->until > now) return false;
    s->due = true;
    return true;
  });
  wake_.notify_all();
  changed_.notify_all();
}

size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

std::optional<Clock::time_point> ManualClock::nextWake() const {
  std::lock_guard lock(mu_);
  std::optional<Clock::time_point> next;
  for (const Sleeper* s : sleepers_)
    if (!next || s->until < *next) next = s->until;
  return next;
}

bool ManualClock::waitForSleepers(size_t n, const Context& ctx) {
  auto reg = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  const auto deadline = ctx.deadline();
  while (sleepers_.size() < n) {
    if (ctx.cancelled()) return false;
    if (!deadline) {
      changed_.wait(lock);
    } else if (Clock::now() < *deadline) {
      changed_.wait_until(lock, *deadline);
    } else {
      return false;
    }
  }
  return true;
}

Timer::Timer(TimeSource& clock, TaskGroup& tasks, Clock::duration d,
             std::function<void(const Context&)> action)
    : shared_(std::make_shared<Shared>(tasks.context().withCancel())) {
  tasks.spawn([&clock, d, shared = shared_, action = std::move(action)](const Context&) {
    if (!clock.sleep(shared->ctx, d)) return;
    int armed = kArmed;
    if (shared->state.compare_exchange_strong(armed, kRunning)) action(shared->ctx);
  });
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Timer::~Timer() {
  stop();
}

bool Timer::stop() {
  if (!shared_) return false;
  int armed = kArmed;
  bool stopped = shared_->state.compare_exchange_strong(armed, kStopped);
  shared_->ctx.cancel();
  return stopped;
}

}  // namespace tw
