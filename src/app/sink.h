// What the event sink does besides sending events to the page: the tray's state, the desktop
// notices for the events and the connection's transitions, and the release of the update block
// at the first steady connection after an update hand-over.
//
// Notices on the connection: an outage is told only once it has lasted 15 s (the two delayed
// checks run on the application's clock), and told again as over when it was told at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/notices.h"
#include "app/watch.h"
#include "engine/snapshot.h"
#include "ojson/ojson.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/tasks.h"

namespace tw::app {

// What the sink reads and changes of the application; any thread may call it.
class SinkContext {
 public:
  virtual ~SinkContext() = default;
  virtual store::Settings settings() = 0;
  virtual engine::Snapshot snapshot() = 0;
  // The window is hidden in the tray.
  virtual bool hidden() = 0;
  // Hands the state to the tray; false while there is none.
  virtual bool toTray(const engine::Snapshot& state) = 0;
  // Stores that the tray hint was shown (saved, and told to the page).
  virtual void markTrayHintShown() = 0;
  virtual void endUpdateBlock(const std::string& token) = 0;
};

// The page's events in the order they were sent, across a return of the window. Whether an
// event is held and the window's change of state are decided under one lock, and what is sent
// while the replay of the held events goes out waits behind it: an older event taken out for the
// replay never reaches the page after a newer one.
class PageOrder {
 public:
  explicit PageOrder(WindowWatch& watch) : watch_(watch) {}
  PageOrder(const PageOrder&) = delete;
  PageOrder& operator=(const PageOrder&) = delete;

  // True when the event must not go out now: held while the window is hidden, or waiting behind
  // a replay that is going out.
  bool keep(std::string_view name, const ojson::Value& payload);
  // Applies the window's state; a replay it gives is going out until replayed() is called.
  StateChange set(std::string_view state);
  // The replay set() gave has gone out (or could not): what waited behind it goes out with send,
  // oldest first, until none is left. A send that throws loses its event, not the order.
  void replayed(const SendFunction& send);

 private:
  WindowWatch& watch_;
  std::mutex mu_;  // guards the two below, and orders keep() against set()
  size_t replaying_ = 0;
  std::deque<std::pair<std::string, ojson::Value>> behind_;
};

// The state the "state" event carries; nothing when the payload is not one.
std::optional<engine::Snapshot> StateFromPayload(const ojson::Value& payload);

class Sink {
 public:
  static constexpr Clock::duration kLostAfter = std::chrono::seconds(15);
  static constexpr Clock::duration kPausedAfter = std::chrono::seconds(75);

  // name: the program's name that begins every notice's title. updateGuardToken: the update
  // block to release, empty when the run was given none.
  Sink(SinkContext& app, Notifier& notifier, TimeSource& clock, std::string name,
       std::string updateGuardToken);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Every event, once the page had its chance at it.
  void onEvent(std::string_view name, const ojson::Value& payload);
  // The notice when the window is first hidden in the tray: once for the life of the settings.
  void trayHint();
  // Ends the delayed checks and the release task and waits for them.
  void stop();
  // The delayed checks armed and not yet done, waiting or running.
  size_t checksPending() const { return checks_; }

 private:
  void onState(const engine::Snapshot& state);
  void notifyTransition(const engine::Snapshot& state);
  void checkLost(uint64_t gen);
  void checkPaused(uint64_t gen);
  void arm(Clock::time_point at, std::function<void()> check);
  bool stillRelevant(uint64_t gen);
  void show(std::string_view title, std::string_view text, bool warning);

  SinkContext& app_;
  Notifier& notifier_;
  TimeSource& clock_;
  const std::string name_;
  const std::string updateGuardToken_;

  std::mutex notifyMu_;  // guards the six below; never held while a notice shows
  std::string lastConn_;
  uint64_t notifyGen_ = 0;
  bool lostTold_ = false;
  std::string lastActive_;
  // The connection moved to another server without a fall-back text yet: the watchdog's hunt
  // names the server it fell back from in a state of its own, after the move.
  bool movedUntold_ = false;
  bool released_ = false;  // the update block's release has been started

  std::atomic<size_t> checks_{0};
  std::mutex hintMu_;  // one tray hint at a time, so two closes show one notice
  TaskGroup tasks_;
};

}  // namespace tw::app
