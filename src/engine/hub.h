// The engine's state core, which every capability receives by reference: the published state
// with its generations, the engine log, the settings, the event sink and the clock. Capabilities
// change the state only through named edits (edits.h) and send their own events through emit().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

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
  // Stores the edit, mirrors the mode into the state ("state"), then sends "settings".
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

  store::Store& store_;
  const EventSink emit_;
  Log& log_;
  TimeSource& clock_;

  mutable Mutex mu_;  // the state lock
  engine::Snapshot snap_;
  uint64_t gen_ = 0;
  std::optional<Context> task_;  // the current connection task's context
};

}  // namespace tw::engine
