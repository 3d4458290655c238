// The window watcher: whether the main window is active, inactive or hidden, and what the page
// must not be sent while nobody can see it. While the window is hidden the frequent events are
// held back or dropped and the ones that matter are replayed when it comes back; the watcher also
// keeps the bookkeeping of the automatic ping sweeps (the start-up one and the one after the
// window returns).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"
#include "util/clock.h"
#include "util/context.h"

namespace tw::app {

inline constexpr std::string_view kWindowActive = "active";
inline constexpr std::string_view kWindowInactive = "inactive";
inline constexpr std::string_view kWindowHidden = "hidden";

// The three states from what the desktop says of the window: a window that is not seen (hidden
// or minimised) is "hidden".
std::string_view WindowStateText(bool visible, bool active);

// Starts a sweep or not; answers whether one was started.
using PingFunction = std::function<bool()>;
// Sends one event straight to the page.
using SendFunction = std::function<void(std::string_view name, const ojson::Value& payload)>;
// The current ping table as the "pings" payload.
using PingsFunction = std::function<ojson::Value()>;

// What a change away from "hidden" owes the page: the "pings" table when a "ping" was dropped,
// then each held event, then the held "traffic" payloads oldest first.
class Replay {
 public:
  void operator()(const SendFunction& send, const PingsFunction& pings) const;

 private:
  friend class WindowWatch;
  bool pings_ = false;
  std::map<std::string, ojson::Value, std::less<>> held_;
  std::vector<ojson::Value> traffic_;
};

struct StateChange {
  bool changed = false;
  std::optional<Replay> replay;  // only when the previous state was "hidden"
};

class WindowWatch {
 public:
  static constexpr size_t kHeldTraffic = 40;
  static constexpr Clock::duration kRestorePingGap = std::chrono::seconds(30);

  explicit WindowWatch(TimeSource& clock) : clock_(clock) {}
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  // True when the event must not reach the page now: held for the replay, or dropped.
  bool hold(std::string_view name, const ojson::Value& payload);
  // Applies a state; a change happens once, so among callers racing over one change exactly one
  // is told it changed and gets the replay.
  StateChange set(std::string_view state);
  std::string state() const;

  // Records how the start-up ping was decided: with the function it chose, run here, or with
  // none. Called once a run.
  void startAutomaticPing(const PingFunction& ping);
  // The ping when the window comes back: only once the start-up ping has been decided and at
  // least 30 s after the last automatic sweep.
  void pingAfterRestore(Clock::time_point now, const PingFunction& ping);

  // Wakes the polling task; never waits, and wake-ups in a row cost one extra poll.
  void kick();
  // Waits for the duration on the clock, a kick or the end of the context; false only when the
  // context ended.
  bool wait(const Context& ctx, Clock::duration d);

 private:
  TimeSource& clock_;

  mutable std::mutex mu_;
  std::string state_{kWindowActive};
  Replay pending_;

  std::mutex autoPingMu_;
  bool startupPingDone_ = false;
  std::optional<Clock::time_point> lastAutoPing_;

  std::mutex kickMu_;
  bool kicked_ = false;
  std::optional<Context> waiting_;
};

}  // namespace tw::app
