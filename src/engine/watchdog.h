// Watchdog: keeps an established connection alive. It runs on the connection task right after a
// successful connect and returns only when the connection's context ends or it gives the
// connection up. It reacts to a periodic check through the server (every 60 s, every 15 s while
// the connection is shaky), the exit of the own core, a 5 s health tick of the tunnel and the
// tunnel's death notice from the Guard service. A failed check only marks the connection shaky
// and, after a while, looks for a working replacement (hunt); a dead core, a dead tunnel or a
// lost route starts a recovery that reconnects, restarts the core on the same server or fails
// over, and without the kill switch gives up after 15 cycles. After every good check the
// selected server gets its chance to take over again. Every wait runs on the hub's clock.
//
// The watchdog decides and the connection session acts: a watch hands out verdicts (keep,
// attempt, restore, fail over, fall back, return to the selected server, give up) that the
// session carries out on the connection task, telling the watch how each went.
//
// The watch holds no lock while it waits or checks; its state edits carry the connection's
// generation (or 0), so a newer connect or a disconnect turns them into no-ops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/anchor.h"
#include "engine/capability.h"
#include "engine/guard.h"
#include "engine/hub.h"
#include "engine/servers.h"
#include "probe/probe.h"
#include "util/context.h"

namespace tw::engine {

class Control;
class Pings;
class Subscriptions;
class NetMode;
class Reports;

// What the watch decides and the connection session carries out. The watch never calls into the
// session: it hands out one verdict at a time and is told how it went.
struct Verdict {
  enum class Act {
    Stop,              // the watch is over: its context ended, or the connection is gone
    Keep,              // nothing to do; ask for the next verdict
    Attempt,           // a quiet attempt on the server key; first marks a recovery's first
    Restore,           // start the core on key again without the check: "connected", shaky
    FailOver,          // a quiet failover to the servers other than key
    FallBack,          // record that the connection left the selected server
    ReturnToSelected,  // count the selected server's answer after a good check, on anchor()
    GiveUp,            // stop everything and end the connection: it could not be restored
  };
  Act act = Act::Stop;
  std::string key;
  bool first = false;

  bool operator==(const Verdict&) const = default;
};

// One watch over one connection: the session asks next() for a verdict, carries it out and gives
// the outcome, until the verdict is Stop. next() waits (on the hub's clock) for what comes next.
class WatchRun {
 public:
  virtual ~WatchRun() = default;
  virtual Verdict next() = 0;
  // Whether the verdict just given worked (an attempt, a restore, a failover connected);
  // required after every verdict but Stop.
  virtual void outcome(bool ok) = 0;
  // The selected server's count of good answers, kept for the whole watch.
  virtual AnchorWatch& anchor() = 0;
};

// Starts watches; the watchdog is the engine's one.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual std::unique_ptr<WatchRun> watch(const Context& ctx, uint64_t gen) = 0;
};

// Whether the default route leads into the named adapter.
class RouteLookup {
 public:
  virtual ~RouteLookup() = default;
  virtual bool routed(std::string_view adapter) const = 0;
};
// The system's answer.
const RouteLookup& systemRoutes();

struct WatchOptions {
  // The bound of one check through the server (8 s for a plain server) and of the direct
  // request of the check page in tunnel mode (the same, 25 s for an xdns server).
  Clock::duration checkTimeout = std::chrono::seconds(8);
  Clock::duration xdnsDirectTimeout = std::chrono::seconds(25);
};

class Watchdog final : public Capability, public Watcher {
 public:
  // guard may be null (no tunnel mode). The endpoints and everything given by reference must
  // outlive the capability.
  Watchdog(Hub& hub, Control& control, Pings& pings, Subscriptions& subs, NetMode& netMode,
           Reports& reports, std::shared_ptr<Guard> guard, const probe::Endpoints& endpoints,
           const RouteLookup& routes, WatchOptions options = {});
  // The watch runs on the connection task, which the engine's shutdown cancels first.
  void shutdown() override {}

  // A watch that runs until the context ends or its verdict gives the connection up.
  std::unique_ptr<WatchRun> watch(const Context& ctx, uint64_t gen) override;

  // One health check of the current connection.
  bool alive(const Context& ctx);

 private:
  class Run;
  bool directInternet(const Context& ctx);
  // The first other server whose ping answers, for a hunt; none when the hunt is off, the
  // machine has no internet of its own or no other server answers.
  std::optional<indexed> replacement(const Context& ctx, const std::string& current);

  Hub& hub_;
  Control& control_;
  Pings& pings_;
  Subscriptions& subs_;
  NetMode& netMode_;
  Reports& reports_;
  const std::shared_ptr<Guard> guard_;
  const probe::Endpoints& endpoints_;
  const RouteLookup& routes_;
  const WatchOptions options_;
};

}  // namespace tw::engine
