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
// The session starts the traffic loop beside the connection task and runs the watchdog's watch
// on it: the watch decides, the session carries its verdicts out; both end with the task's
// context.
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
#include "engine/hub.h"
#include "engine/links.h"
#include "engine/servers.h"
#include "engine/watchdog.h"
#include "probe/probe.h"
#include "store/store.h"
#include "util/context.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::engine {

struct Hooks;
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

class Session final : public Capability, public Connector {
 public:
  // Everything given must outlive the capability.
  Session(Hub& hub, store::Store& store, const Hooks& hooks, Attempts& attempts, Control& control,
          Pings& pings, Subscriptions& subs, Reports& reports, NetMode& netMode,
          Observation& observation, ConnectionEnder& ender, Watcher& watcher, TrafficLoop& traffic,
          const probe::Endpoints& endpoints);
  // Cancels and joins the connection tasks; the tunnel is Control's to stop.
  void shutdown() override;

  // Each returns at once; the work runs on the connection task. An empty key: the selected one.
  void Connect(const std::string& key);
  void connect(const std::string& key) override { Connect(key); }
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
  // Runs the watch of the connection, carrying out its verdicts until it stops.
  void watch(const Context& ctx, uint64_t gen);
  bool carryOut(const Context& ctx, uint64_t gen, const Verdict& verdict, AnchorWatch& anchor);
  // The watch gave the connection up: everything stops, the user is told.
  void giveUp(uint64_t gen);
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
  ConnectionEnder& ender_;
  // Never null; the testing internals may put stand-ins in before the first connect.
  Watcher* watcher_;
  TrafficLoop* traffic_;
  const probe::Endpoints& endpoints_;
  TaskGroup tasks_;  // connection tasks, traffic loops, failover sweeps
};

}  // namespace tw::engine
