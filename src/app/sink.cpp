/*
 * Keeps the page's events in order while the window returns, and turns engine events into tray
 * updates and desktop notices. PageOrder decides under one lock whether an event goes out, is held
 * or waits behind a replay; each replay begun by set() must be ended by one replayed(). Sink takes
 * events through onEvent; a "state" event goes to the tray and then to notifyTransition, which
 * compares it with the previous one. A lost connection arms two delayed checks, which look at the
 * live state again when they fire. Delayed work runs in tasks_, which stop() cancels and waits
 * for.
 */
#include "app/sink.h"

#include <utility>

#include "app/texts.h"

namespace tw::app {

namespace {

using engine::Conn;

// notifyTransition compares these with the result of engine::ToText, so they must match its
// spelling.
constexpr std::string_view kConnected = "connected";
constexpr std::string_view kReconnecting = "reconnecting";
constexpr std::string_view kConnecting = "connecting";
constexpr std::string_view kDisconnected = "disconnected";

}  // namespace

std::optional<engine::Snapshot> StateFromPayload(const ojson::Value& payload) {
  if (!payload.isOrdered() && !payload.isObject()) return std::nullopt;
  auto s = engine::SnapshotFromJson(payload);
  if (!s.ok()) return std::nullopt;
  return std::move(s).value();
}

bool PageOrder::keep(std::string_view name, const ojson::Value& payload) {
  std::lock_guard lock(mu_);
  // The watch is asked first: while it holds events they belong to its next replay, not to
  // behind_.
  if (watch_.hold(name, payload)) return true;
  if (replaying_ == 0) return false;
  behind_.emplace_back(std::string(name), payload);
  return true;
}

StateChange PageOrder::set(std::string_view state) {
  std::lock_guard lock(mu_);
  StateChange change = watch_.set(state);
  // A count, not a flag, because a second replay may start before the first has been reported as
  // sent.
  if (change.replay) ++replaying_;
  return change;
}

void PageOrder::replayed(const SendFunction& send) {
  for (;;) {
    std::deque<std::pair<std::string, ojson::Value>> waiting;
    {
      std::lock_guard lock(mu_);
      // Ending the replay under the same lock as the empty test leaves no gap: an event either
      // joined behind_ before it or goes out directly after it. Sending happens outside the lock,
      // and what arrives meanwhile is taken in the next round.
      if (behind_.empty()) {
        --replaying_;
        return;
      }
      waiting.swap(behind_);
    }
    for (const auto& [name, payload] : waiting) {
      try {
        send(name, payload);
      } catch (...) {  // the next event still goes out, in its turn
      }
    }
  }
}

Sink::Sink(SinkContext& app, Notifier& notifier, TimeSource& clock, std::string name,
           std::string updateGuardToken)
    : app_(app),
      notifier_(notifier),
      clock_(clock),
      name_(std::move(name)),
      updateGuardToken_(std::move(updateGuardToken)) {}

Sink::~Sink() {
  stop();
}

void Sink::stop() {
  // Cancel comes first so that sleeping checks wake instead of running out their time. The tasks
  // use this object, so the destructor must wait too.
  tasks_.cancel();
  tasks_.wait();
}

void Sink::onEvent(std::string_view name, const ojson::Value& payload) {
  if (name == "routeChange" && payload.isString()) {
    // Asked for on its own: the switch that silences notices does not cover it.
    if (app_.settings().BalancerNotify) show(texts::kNoticeRouteChange, payload.asString(), false);
  } else if (name == "anchorRestored" && payload.isString()) {
    if (!app_.settings().NoNotifications)
      show(texts::kNoticeAnchorBack, texts::noticeAnchorBack(payload.asString()), false);
  } else if (name == "state") {
    if (std::optional<engine::Snapshot> s = StateFromPayload(payload)) onState(*s);
  }
}

void Sink::onState(const engine::Snapshot& state) {
  if (!updateGuardToken_.empty() && state.Conn == Conn::Connected && !state.Shaky) {
    bool first = false;
    {
      std::lock_guard lock(notifyMu_);
      // exchange returns the old value, so just one steady state starts the release, even if two
      // arrive together.
      first = !std::exchange(released_, true);
    }
    if (first) tasks_.spawn([this](const Context&) { app_.endUpdateBlock(updateGuardToken_); });
  }
  // Before the tray exists a state reaches neither it nor the notices.
  if (app_.toTray(state)) notifyTransition(state);
}

void Sink::notifyTransition(const engine::Snapshot& state) {
  const std::string conn(engine::ToText(state.Conn));
  std::string prev, prevActive;
  uint64_t gen = 0;
  bool told = false, movedBefore = false;
  {
    std::lock_guard lock(notifyMu_);
    // The history is updated even when notices are switched off, so switching them on later
    // compares with the true previous state.
    prev = std::exchange(lastConn_, conn);
    prevActive = std::exchange(lastActive_, state.ActiveKey);
    gen = ++notifyGen_;
    // Read before the next line clears it, since the notice that the connection is back depends on
    // it.
    told = lostTold_;
    if (conn != kReconnecting) lostTold_ = false;
    const bool stayed = prev == kConnected && conn == kConnected;
    const bool moved = stayed && !prevActive.empty() && state.ActiveKey != prevActive;
    movedBefore = movedUntold_ && stayed && state.ActiveKey == prevActive;
    // A move from A to B without FellBackFrom sets this. If the next state is still on B and names
    // A there, movedBefore is true and the replacement is told then, once.
    movedUntold_ = stayed && state.FellBackFrom.empty() && (moved || movedBefore);
  }
  if (app_.settings().NoNotifications) return;

  if (prev == kConnected && conn == kConnected && !state.FellBackFrom.empty() &&
      ((!prevActive.empty() && state.ActiveKey != prevActive) || movedBefore)) {
    show(texts::kNoticeReplaced, texts::noticeReplaced(state.FellBackFrom, state.ActiveName),
         false);
    return;
  }
  if (prev == conn) return;
  if (prev == kConnected && conn == kReconnecting) {
    // Never cancelled: whether a check still matters is decided when it fires. Both count from
    // this event, not from when their tasks start.
    const Clock::time_point at = clock_.now();
    arm(at + kLostAfter, [this, gen] { checkLost(gen); });
    arm(at + kPausedAfter, [this, gen] { checkPaused(gen); });
    return;
  }
  if (prev == kReconnecting) {
    if (conn == kConnected && told) {
      show(texts::kNoticeBack, std::string(texts::kTrayConnected) + state.ActiveName, false);
    } else if (conn == kDisconnected) {
      show(texts::kNoticeOff, texts::kNoticeOffText, true);
    }
    return;
  }
  if (prev == kConnecting) {
    if (conn == kConnected && !state.FellBackFrom.empty()) {
      show(texts::kNoticeReplaced, texts::noticeFellBack(state.FellBackFrom, state.ActiveName),
           false);
    } else if (conn == kDisconnected && !state.Error.empty() && app_.hidden()) {
      show(texts::kNoticeNotOn, texts::kNoticeNotOnText, true);
    }
  }
}

void Sink::arm(Clock::time_point at, std::function<void()> check) {
  // Counted before the spawn, so checksPending() includes a check whose task has not started.
  ++checks_;
  tasks_.spawn([this, at, check = std::move(check)](const Context& ctx) {
    // A false result means the sleep was cut short, and the check is skipped.
    if (clock_.sleepUntil(ctx, at)) check();
    --checks_;
  });
}

bool Sink::stillRelevant(uint64_t gen) {
  std::lock_guard lock(notifyMu_);
  // A further "reconnecting" event raises the generation, say from 7 to 8, yet check 7 still
  // counts because the outage goes on.
  return gen == notifyGen_ || lastConn_ == kReconnecting;
}

void Sink::checkLost(uint64_t gen) {
  if (app_.snapshot().Conn != Conn::Reconnecting || !stillRelevant(gen)) return;
  {
    std::lock_guard lock(notifyMu_);
    // Set before the notice shows, so a connection that returns meanwhile is still told as back.
    lostTold_ = true;
  }
  const engine::Snapshot s = app_.snapshot();
  // In tun mode with neither the kill switch nor the tunnel up, the notice is a different one from
  // a plain loss.
  if (app_.settings().Mode == "tun" && !s.KillSwitchOn && !s.TunUp) {
    show(texts::kNoticeVpnDown, texts::kNoticeVpnDownText, true);
  } else {
    show(texts::kNoticeLost, texts::kNoticeLostText, true);
  }
}

void Sink::checkPaused(uint64_t gen) {
  const engine::Snapshot s = app_.snapshot();
  if (s.Conn == Conn::Reconnecting && s.KillSwitchOn && stillRelevant(gen))
    show(texts::kNoticePaused, texts::kNoticePausedText, true);
}

void Sink::trayHint() {
  // Held until the notice is shown, so a second close waits and then finds the hint marked.
  std::lock_guard lock(hintMu_);
  if (app_.settings().TrayHintShown) return;
  app_.markTrayHintShown();
  // Shown whatever the switch that silences notices says: it tells where the program went.
  if (app_.snapshot().Conn == Conn::Disconnected) {
    show(texts::kNoticeHidden, texts::kNoticeHiddenText, false);
  } else {
    show(texts::kNoticeRunning, texts::kNoticeRunningText, false);
  }
}

void Sink::show(std::string_view title, std::string_view text, bool warning) {
  notifier_.notify(MakeNotice(name_ + std::string(title), text, warning));
}

}  // namespace tw::app
