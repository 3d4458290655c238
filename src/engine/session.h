// The connection session: the operations that open and close a connection (Connect, ConnectBest,
// Disconnect, Quit), the selection, the connection task with its first attempt, the "stay"
// restart or failover in ping-completion order, and the outcome; the automatic choice by tiers
// of pings; the return to the selected server, asked for by the interface or counted by the
// watchdog.
//
// Each connect raises the generation (the hub's begin), which cancels the previous task; that
// task may still run for a moment but publishes nothing (its edits carry the old generation)
// and stops nothing that is not its own (Control refuses stale generations). The session holds
// no lock while it waits, pings or watches.
//
// The watchdog and the traffic loop come from their own capabilities through SessionSeams: the
// session starts the traffic loop beside the task and runs the watchdog on it; both end with the
// task's context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "engine/anchor.h"
#include "engine/capability.h"
#include "engine/connect_options.h"
#include "engine/engine.h"
#include "engine/hub.h"
#include "engine/servers.h"
#include "probe/probe.h"
#include "store/store.h"
#include "util/context.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::engine {

class Attempts;
class Control;
class NetMode;
class Observation;
class Pings;
class Reports;
class Subscriptions;

namespace testing {
struct SessionInternals;
}

// What the session runs of a connected connection; each may be empty (then nothing runs).
struct SessionSeams {
  // The watchdog, on the connection task: returns when the context ends or when it gave up
  // (having published the failure itself).
  std::function<void(const Context&, uint64_t gen)> watch;
  // The traffic loop, on a task of its own; ends with the context or the generation.
  std::function<void(const Context&, uint64_t gen)> trafficLoop;
};

class Session final : public Capability {
 public:
  // Everything given must outlive the capability.
  Session(Hub& hub, store::Store& store, const Hooks& hooks, Attempts& attempts, Control& control,
          Pings& pings, Subscriptions& subs, Reports& reports, NetMode& netMode,
          Observation& observation, const probe::Endpoints& endpoints, SessionSeams seams);
  // Cancels and joins the connection tasks; the tunnel is Control's to stop.
  void shutdown() override;

  // Each returns at once; the work runs on the connection task. An empty key: the selected one.
  void Connect(const std::string& key);
  void ConnectBest();
  // Blocks until the core, the tunnel, the proxy and the kill switch are gone.
  void Disconnect();
  // Clears wasConnected, quietly, before the application quits.
  void Quit();
  Status SelectServer(const std::string& key);
  // Pings the selected server (30 s at most) and connects to it when it answers.
  Result<std::string> ReturnToSelected();

  // ---- For the watchdog and the automatic choice.
  // First attempt, then "stay" or failover, then the outcome.
  void runSession(const Context& ctx, uint64_t gen, const std::string& key);
  // Tries the servers not tried, in the order their quick pings answer.
  bool failover(const Context& ctx, uint64_t gen, const std::set<std::string>& tried, bool quiet);
  // Marks the selected server as the one failover left.
  void fallbackFrom(uint64_t gen);
  std::string noServerMessage(const Context& ctx);
  void fail(uint64_t gen, const std::string& message);
  // The other edition holds the VPN: refused, and the refusal published.
  bool rivalBlocks();
  // The core or tunnel for the server started again without the check: "connected", shaky.
  bool restore(const Context& ctx, uint64_t gen, const std::string& key);
  // After each good periodic check: counts the selected server's answers and moves back to it
  // at the third in a row; true when it moved.
  bool returnToSelected(const Context& ctx, uint64_t gen, AnchorWatch& watch);
  // The tiered choice; the key of the best server.
  std::optional<std::string> pickBest(const Context& ctx, uint64_t gen,
                                      const std::vector<indexed>& list);

 private:
  friend struct testing::SessionInternals;
  // Runs fn on the capability's tasks with a context that ends with ctx or the shutdown.
  void spawnWithin(const Context& ctx, std::function<void(const Context&)> fn);
  void connected(const Context& ctx, uint64_t gen);
  void chooseAndConnect(const Context& ctx, uint64_t gen, const std::vector<indexed>& list,
                        bool killSwitchHeld);
  void setWasConnected(bool on);

  Hub& hub_;
  store::Store& store_;
  const Hooks& hooks_;
  Attempts& attempts_;
  Control& control_;
  Pings& pings_;
  Subscriptions& subs_;
  Reports& reports_;
  NetMode& netMode_;
  Observation& observation_;
  const probe::Endpoints& endpoints_;
  SessionSeams seams_;  // set once, before the first connect
  TaskGroup tasks_;     // connection tasks, traffic loops, failover sweeps
};

}  // namespace tw::engine
