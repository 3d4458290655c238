// The connection engine's one object: the published state with its generations, the engine log,
// the settings operations and the hooks the application fills right after creation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/guard.h"
#include "engine/log.h"
#include "engine/snapshot.h"
#include "engine/stages.h"
#include "model/model.h"
#include "ojson/ojson.h"
#include "probe/probe.h"
#include "store/store.h"
#include "util/context.h"

namespace tw::engine {

// One listed server: a copy of its subscription, the record and its server key.
struct indexed {
  model::Subscription sub;
  model::ServerConfig server;
  std::string key;
};

// Delivers a named event with one payload to the interface; never fails. Never called while the
// state lock is held.
using EventSink = std::function<void(std::string_view name, const ojson::Value& payload)>;

// Outside addresses and files the engine uses; tests point them at stand-ins.
struct Options {
  std::string logPath = "";  // empty: DefaultLogPath()
  probe::Endpoints endpoints = probe::Endpoints::Defaults();
};

// A lock that knows which thread holds it, so that the event sink can be checked never to run
// under it.
class OwnedMutex {
 public:
  void lock() {
    m_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }
  bool heldByMe() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex m_;
  std::atomic<std::thread::id> owner_{};
};

class Engine {
 public:
  static std::unique_ptr<Engine> New(store::Store& store, EventSink emit,
                                     std::shared_ptr<Guard> guard, Options options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A copy of the published state.
  engine::Snapshot Snapshot() const;
  // Applies the edit when gen is 0 or current, then sends "state" with the result; false (and
  // nothing sent) for a superseded generation. The edit must not block or call the engine.
  bool update(uint64_t gen, const std::function<void(engine::Snapshot&)>& edit);
  // update() setting Stage; logs "· text" only when applied.
  void stage(uint64_t gen, std::string_view text);
  // Cancels the running connection task and starts a new generation.
  std::pair<Context, uint64_t> begin();
  uint64_t generation() const;

  store::Settings Settings() const;
  // Stores the edit, mirrors the mode into the state ("state"), then sends "settings".
  store::Settings UpdateSettings(const std::function<void(store::Settings&)>& edit);

  Log& log() { return *log_; }
  store::Store& store() { return store_; }
  Guard* guard() const { return guard_.get(); }
  const Options& options() const { return options_; }
  // True while the calling thread holds the state lock (for the checks of tests).
  bool stateLockHeld() const { return mu_.heldByMe(); }

  // Filled by the application right after creation.
  std::function<void(const Context&, const std::function<void(std::string)>& progress)> BeforeTun;
  // (message for the user, reason for the log); an empty message means nothing blocks.
  std::function<std::pair<std::string, std::string>()> Rival;
  std::string ClientName;
  std::string ClientVersion;
  // (Guard version, protocol number); may be unset.
  std::function<std::pair<std::string, int64_t>()> ReportGuard;
  // The tail of the Guard service's log for error reports; may be unset.
  std::function<std::string()> ReportExtra;

 private:
  Engine(store::Store& store, EventSink emit, std::shared_ptr<Guard> guard, Options options);
  void emit(std::string_view name, const ojson::Value& payload);

  store::Store& store_;
  EventSink emit_;
  std::shared_ptr<Log> log_;
  std::shared_ptr<Guard> guard_;
  Options options_;

  mutable OwnedMutex mu_;  // the state lock
  engine::Snapshot snap_;
  uint64_t gen_ = 0;
  Context cancel_ = Context::background();  // the current task's context
  bool hasTask_ = false;
};

// Waits for the duration; false as soon as the context is cancelled.
bool sleepCtx(const Context& ctx, std::chrono::nanoseconds d);
// Unix milliseconds.
int64_t nowMillis();
// A server's name, or its address when the name is blank.
std::string displayName(const model::ServerConfig& s);

}  // namespace tw::engine
