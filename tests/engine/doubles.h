// Test doubles for the engine: a scriptable Guard service, an event sink that records events and
// fails the test when one is sent under an engine lock (with a way to wait for events that tasks
// send), an other-edition check, and the stand-ins a capability alone takes for its links: fixed
// facts, a configuration source of the test's own and an observer that sees nothing; and probe
// ports of the test program's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/facts.h"
#include "engine/guard.h"
#include "engine/links.h"
#include "engine/mutex.h"
#include "ojson/ojson.h"
#include "support/scale.h"
#include "support/support.h"
#include "util/text.h"

namespace tw::engine::testing {

using testsupport::kHangScale;
inline constexpr std::chrono::seconds kEventWait = std::chrono::seconds(30) * kHangScale;

// Probe ports no other test program uses while this one runs.
inline PingPorts ownPingPorts() {
  PingPorts p;
  p.first = testsupport::OwnPortBlock();
  p.count = testsupport::kPortBlockSize;
  p.overflow = p.first + p.count;
  return p;
}

// Facts as the test sets them; all empty (and no other VPN) unless set.
struct FixedFacts final : Facts {
  std::string core, os, model, device, mode, type;
  std::atomic<bool> foreign{false};
  std::string coreVersion() override { return core; }
  std::string osVersion() override { return os; }
  std::string deviceModel() override { return model; }
  std::string deviceId() override { return device; }
  std::string netMode() override { return mode; }
  std::string netType() override { return type; }
  bool foreignVpn() override { return foreign.load(); }
};

// The test's own configuration text for a core start; it writes no routing rules.
class TestConfigs final : public ConfigSource {
 public:
  using Build = std::function<Result<std::string>(int64_t socks, int64_t http, int64_t metrics,
                                                  const indexed& server)>;
  explicit TestConfigs(Build build) : build_(std::move(build)) {}
  Result<Config> buildConfig(int64_t socks, int64_t http, int64_t metrics,
                             const indexed& server) override {
    auto text = build_(socks, http, metrics, server);
    if (!text) return text.error();
    return Config{std::move(*text), false};
  }

 private:
  Build build_;
};

// Sees the configurations and the core's lines and does nothing with them: a capability alone,
// with no observation to feed.
struct QuietObserver final : CoreObserver {
  void startSession(std::string_view, bool, bool) override {}
  void onCoreLine(std::string_view) override {}
};

// Every call is recorded by name; results come from the scripted fields.
class FakeGuard : public Guard {
 public:
  bool available = true;
  bool ready = true;
  bool readyCallsWaiting = false;
  std::optional<Error> enableError, disableError, startError, stopError;
  std::string adapter = "tarnwick0";
  std::vector<std::string> logLines;
  // Blocks StartTun until the context ends (to test cancellation).
  bool startBlocks = false;
  // Fails every TunLog while set.
  std::optional<Error> tunLogError;

  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::string lastConfig() const {
    std::lock_guard l(mu_);
    return lastConfig_;
  }
  // Sends a tunnel-death notice to the current watch.
  void killTunnel(const std::string& why) {
    TunNotices q;
    {
      std::lock_guard l(mu_);
      q = watch_;
    }
    if (q) q->trySend(why);
  }

  bool Available() override {
    record("Available");
    return available;
  }
  Status Disable() override {
    record("Disable");
    return disableError ? Status(*disableError) : okStatus();
  }
  Status Enable(const std::vector<std::string>& programs, bool tunProfile) override {
    record(std::string("Enable ") + (tunProfile ? "tun " : "proxy ") + join(programs, " "));
    return enableError ? Status(*enableError) : okStatus();
  }
  bool Ready(const Context& ctx, const std::function<void()>& waiting) override {
    record("Ready");
    if (readyCallsWaiting && waiting) waiting();
    return ready && !ctx.done();
  }
  Status StartTun(const Context& ctx, const std::string& config, int64_t socksPort) override {
    record("StartTun " + std::to_string(socksPort));
    {
      std::lock_guard l(mu_);
      lastConfig_ = config;
    }
    if (startBlocks) {
      while (ctx.sleep(std::chrono::hours(1))) {
      }
      return ctx.err();
    }
    return startError ? Status(*startError) : okStatus();
  }
  Status StopTun() override {
    record("StopTun");
    return stopError ? Status(*stopError) : okStatus();
  }
  std::string TunAdapter() override { return adapter; }
  Result<TunLogChunk> TunLog(int64_t cursor) override {
    record("TunLog " + std::to_string(cursor));
    if (tunLogError) return *tunLogError;
    TunLogChunk chunk;
    for (size_t i = static_cast<size_t>(cursor); i < logLines.size(); ++i)
      chunk.lines.push_back(logLines[i]);
    chunk.cursor = static_cast<int64_t>(logLines.size());
    return chunk;
  }
  TunNotices WatchTun(const Context& ctx) override {
    record("WatchTun");
    auto q = std::make_shared<Channel<std::string>>(1);
    // The watch ends with its context, closing the queue without a value.
    auto reg = std::make_shared<Context::Registration>(ctx.onCancel([q] { q->close(); }));
    std::lock_guard l(mu_);
    watch_ = q;
    regs_.push_back(reg);
    return q;
  }

 private:
  void record(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string lastConfig_;
  TunNotices watch_;
  std::vector<std::shared_ptr<Context::Registration>> regs_;
};

struct Event {
  std::string name;
  std::string json;  // compact JSON of the payload
};

// Records events and checks, for every event, that the sending thread holds no engine lock (the
// state lock or a capability's). Attached to an engine, it also calls back into it the way the
// real sink does.
class RecordingSink {
 public:
  EventSink sink() {
    return [this](std::string_view name, const ojson::Value& payload) {
      if (locksHeldHere() > 0)
        ADD_FAILURE() << "event \"" << name << "\" sent under an engine lock";
      else if (engine_)
        (void)engine_->Snapshot();  // the real sink reads the state for the tray
      auto text = ojson::Encode(payload);
      std::lock_guard l(mu_);
      events_.push_back({std::string(name), text.ok() ? *text : "<encode failed>"});
      arrived_.notify_all();
    };
  }
  // Waits until the events recorded so far satisfy seen; false when the hang guard passes first.
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& seen) const {
    std::unique_lock l(mu_);
    return arrived_.wait_for(l, kEventWait * 2, [&] { return seen(events_); });
  }
  void attach(Engine* e) { engine_ = e; }

  std::vector<Event> events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  void clear() {
    std::lock_guard l(mu_);
    events_.clear();
  }

 private:
  Engine* engine_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<Event> events_;
};

// The other-edition check: blocks with the given message and reason while set.
struct StubRival {
  std::string message, reason;
  std::function<std::pair<std::string, std::string>()> hook() {
    return [this] { return std::make_pair(message, reason); };
  }
};

// The recording sink, and a way to wait for the events that tasks send.
class Events {
 public:
  EventSink sink() {
    return [this, inner = recording.sink()](std::string_view name, const ojson::Value& payload) {
      inner(name, payload);
      std::lock_guard l(mu_);
      cv_.notify_all();
    };
  }
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& seen) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kEventWait, [&] { return seen(recording.events()); });
  }
  bool waitForEvent(const std::string& name, const std::string& part) {
    return waitFor([&](const std::vector<Event>& all) {
      for (const auto& e : all)
        if (e.name == name && e.json.find(part) != std::string::npos) return true;
      return false;
    });
  }
  // The payloads of the events of that name, in order.
  std::vector<std::string> payloads(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : recording.events())
      if (e.name == name) out.push_back(e.json);
    return out;
  }
  size_t count(const std::string& name, const std::string& part) const {
    size_t n = 0;
    for (const auto& e : recording.events())
      n += e.name == name && e.json.find(part) != std::string::npos;
    return n;
  }

  RecordingSink recording;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tw::engine::testing
