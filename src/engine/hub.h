// The engine's state core, which every capability receives by reference: the published state
// with its generations, the engine log, the settings, the event sink and the clock. Capabilities
// change the state only through named edits (edits.h) and send their own events through emit().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "engine/edits.h"
#include "engine/events.h"
#include "engine/log.h"
#include "engine/mutex.h"
#include "engine/snapshot.h"
#include "ojson/ojson.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/context.h"

namespace tw::engine {

namespace testing {
struct EngineInternals;
}

class Hub {
 public:
  // Starts "disconnected" with the stored settings' mode; sends nothing. The store, the log and
  // the clock must outlive the hub.
  Hub(store::Store& store, EventSink emit, Log& log, TimeSource& clock);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A copy of the published state.
  engine::Snapshot Snapshot() const;
  // Applies the edit when gen is 0 or current, then sends "state" with the state right after
  // it; false, with nothing changed or sent, for a superseded generation. Generation 0 is for
  // changes that hold whatever task runs (the settings mirror, tunnel teardown, check results).
  // The states leave in the order of their edits, whichever threads made them; the call
  // returns once its own has left. A state edited from inside the sink leaves right after the
  // one being sent.
  bool update(uint64_t gen, const StateEdit& edit);
  // update() setting Stage; logs "· text" only when applied.
  void stage(uint64_t gen, std::string_view text);
  // Cancels the running connection task and starts a new generation, whose context comes from
  // the background, never from a caller, so no caller deadline reaches the connection task.
  std::pair<Context, uint64_t> begin();
  // Cancels the running connection task and supersedes its generation; starts none.
  void end();
  uint64_t generation() const;

  store::Settings Settings() const;
  // Stores the edit, mirrors the mode into the state ("state"), then sends "settings"; the
  // settings, too, leave in the order they were stored.
  store::Settings UpdateSettings(const std::function<void(store::Settings&)>& edit);
  // Stores the edit and sends nothing: for a value made on the way, such as the device id
  // inside a request, that no view shows.
  store::Settings StoreSettings(const std::function<void(store::Settings&)>& edit);

  // Sends an event. Call it with no engine lock held but the outer ones (see engine.h).
  void emit(std::string_view name, const ojson::Value& payload);
  Log& log() const { return log_; }
  TimeSource& clock() const { return clock_; }

 private:
  friend struct testing::EngineInternals;
  bool updateWith(uint64_t gen, const std::function<void(engine::Snapshot&)>& edit);

  // A state or the settings on their way to the sink.
  using Outgoing = std::variant<engine::Snapshot, store::Settings>;
  // Queues the value behind every one queued before; call it under the lock that ordered the
  // change, and deliver() the ticket once that lock is released.
  uint64_t post(Outgoing value);
  // Sends everything queued up to the ticket: this thread sends, unless another is sending,
  // which then sends this one's too while this waits.
  void deliver(uint64_t ticket);
  void send(const Outgoing& value);

  store::Store& store_;
  const EventSink emit_;
  Log& log_;
  TimeSource& clock_;

  mutable Mutex mu_;  // the state lock
  engine::Snapshot snap_;
  uint64_t gen_ = 0;
  std::optional<Context> task_;  // the current connection task's context

  // Without it two threads could each edit under the lock and then reach the sink in the other
  // order, leaving the page and the tray on the older state.
  std::mutex outMu_;  // taken under mu_ and settingsMu_, never the other way
  std::condition_variable outSent_;
  std::deque<Outgoing> outbox_;
  uint64_t posted_ = 0, sent_ = 0;
  std::optional<std::thread::id> sender_;
  std::mutex settingsMu_;  // orders the stored settings with their posting
};

}  // namespace tw::engine
