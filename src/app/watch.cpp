/*
 * Tracks the window state and decides which events wait for the page. While the state is hidden,
 * hold() gathers events into a pending Replay, and the set() that leaves hidden hands it to its
 * caller, who runs it outside the lock. The ping bookkeeping and the polling wait have locks of
 * their own, so a slow sweep start does not block hold() or set().
 */
#include "app/watch.h"

#include <utility>

namespace tw::app {

std::string_view WindowStateText(bool visible, bool active) {
  if (!visible) return kWindowHidden;
  return active ? kWindowActive : kWindowInactive;
}

void Replay::operator()(const SendFunction& send, const PingsFunction& pings) const {
  if (pings_) send("pings", pings());
  for (const auto& [name, payload] : held_) send(name, payload);
  for (const auto& payload : traffic_) send("traffic", payload);
}

bool WindowWatch::hold(std::string_view name, const ojson::Value& payload) {
  std::lock_guard lock(mu_);
  if (state_ != kWindowHidden) return false;
  if (name == "ping") {
    // A flag is enough: the replay sends the whole current table, however many pings were dropped.
    pending_.pings_ = true;
    return true;
  }
  if (name == "traffic") {
    auto& held = pending_.traffic_;
    held.push_back(payload);
    // Drops from the front, so the 41st payload pushes out the first and the newest 40 stay.
    if (held.size() > kHeldTraffic) held.erase(held.begin(), held.end() - kHeldTraffic);
    return true;
  }
  if (name == "balancer" || name == "speedtest") {
    // A later payload replaces the earlier one of the same name, so the replay sends just the
    // latest.
    pending_.held_.insert_or_assign(std::string(name), payload);
    return true;
  }
  return false;
}

StateChange WindowWatch::set(std::string_view state) {
  std::lock_guard lock(mu_);
  if (state == state_) return {};
  const bool wasHidden = state_ == kWindowHidden;
  state_ = std::string(state);
  if (!wasHidden) return {.changed = true, .replay = std::nullopt};
  // Emptying the pending record under the lock keeps an event from being replayed twice.
  StateChange change{.changed = true, .replay = std::exchange(pending_, Replay{})};
  return change;
}

std::string WindowWatch::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void WindowWatch::startAutomaticPing(const PingFunction& ping) {
  std::lock_guard lock(autoPingMu_);
  // Runs under autoPingMu_, so the function must not call back into either ping method.
  if (ping && ping()) lastAutoPing_ = clock_.now();
  // Set even when no sweep started; the time then stays empty and the first restore may ping
  // without the gap.
  startupPingDone_ = true;
}

void WindowWatch::pingAfterRestore(Clock::time_point now, const PingFunction& ping) {
  std::lock_guard lock(autoPingMu_);
  if (!startupPingDone_) return;
  // After a sweep at 100 s, a restore at 129 s is refused and one at 130 s goes on.
  if (lastAutoPing_ && now - *lastAutoPing_ < kRestorePingGap) return;
  if (ping && ping()) lastAutoPing_ = now;
}

void WindowWatch::kick() {
  std::lock_guard lock(kickMu_);
  kicked_ = true;
  if (waiting_) waiting_->cancel();
}

bool WindowWatch::wait(const Context& ctx, Clock::duration d) {
  Context wake = ctx.withCancel();
  {
    std::lock_guard lock(kickMu_);
    // A kick that came before the wait uses it up without sleeping.
    if (std::exchange(kicked_, false)) return !ctx.done();
    // Stored under the same lock as the check above, so a kick cannot slip in between and be lost.
    waiting_ = wake;
  }
  clock_.sleep(wake, d);
  std::lock_guard lock(kickMu_);
  waiting_.reset();
  kicked_ = false;  // the kick that woke this wait is used up
  return !ctx.done();
}

}  // namespace tw::app
