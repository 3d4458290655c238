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
// The watch holds no lock while it waits or checks; its state edits carry the connection's
// generation (or 0), so a newer connect or a disconnect turns them into no-ops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/anchor.h"
#include "engine/capability.h"
#include "engine/guard.h"
#include "engine/hub.h"
#include "probe/probe.h"
#include "store/store.h"
#include "util/context.h"

namespace tw::engine {

class Attempts;
class Control;
class Pings;
class Session;
class Subscriptions;
class NetMode;
class Reports;

// What the watchdog takes from the connection session. Each may be empty, meaning "not
// available": the step then fails (false) or does nothing.
struct WatchSeams {
  // A quiet attempt on the server with the key; first marks the first attempt of a recovery.
  std::function<bool(const Context&, uint64_t gen, const std::string& key, bool first)> attempt;
  // Starts the core again on the server without the check through it; the state becomes
  // "connected" and shaky.
  std::function<bool(const Context&, uint64_t gen, const std::string& key)> restore;
  // A quiet failover to the servers other than the one with the key.
  std::function<bool(const Context&, uint64_t gen, const std::string& tried)> failover;
  // Records which selected server the connection left.
  std::function<void(uint64_t gen)> fallbackFrom;
  // Ends the connection as "disconnected" with the message.
  std::function<void(uint64_t gen, const std::string& message)> fail;
  // The return to the selected server, after every good check, with the record the watch keeps
  // for its whole run (its result is ignored).
  std::function<bool(const Context&, uint64_t gen, AnchorWatch& anchor)> returnToSelected;
  // Whether the default route leads into the named adapter; the system's answer when empty.
  std::function<bool(std::string_view adapter)> routed;
};

// The connection session's own steps as the watchdog takes them: quiet attempts through the
// attempts, the rest through the session. session is read at every call, so the watchdog may be
// built before the session it calls.
WatchSeams sessionSteps(Attempts& attempts, Session* const& session);

struct WatchOptions {
  // The bound of one check through the server (8 s for a plain server) and of the direct
  // request of the check page in tunnel mode (the same, 25 s for an xdns server).
  Clock::duration checkTimeout = std::chrono::seconds(8);
  Clock::duration xdnsDirectTimeout = std::chrono::seconds(25);
};

class Watchdog final : public Capability {
 public:
  // guard may be null (no tunnel mode). The endpoints and everything given by reference must
  // outlive the capability.
  Watchdog(Hub& hub, store::Store& store, Control& control, Pings& pings, Subscriptions& subs,
           NetMode& netMode, Reports& reports, std::shared_ptr<Guard> guard,
           const probe::Endpoints& endpoints, WatchSeams seams, WatchOptions options = {});
  // The watch runs on the connection task, which the engine's shutdown cancels first.
  void shutdown() override {}

  // Runs until the context ends or a recovery gives up.
  void watch(const Context& ctx, uint64_t gen);

  // One health check of the current connection.
  bool alive(const Context& ctx);
  // True when the connection runs again.
  bool reanimate(const Context& ctx, uint64_t gen);
  // True when the connection moved to another server.
  bool hunt(const Context& ctx, uint64_t gen);

 private:
  class Run;
  bool directInternet(const Context& ctx);
  bool restore(const Context& ctx, uint64_t gen, const std::string& key);
  void giveUp(uint64_t gen);

  Hub& hub_;
  store::Store& store_;
  Control& control_;
  Pings& pings_;
  Subscriptions& subs_;
  NetMode& netMode_;
  Reports& reports_;
  const std::shared_ptr<Guard> guard_;
  const probe::Endpoints& endpoints_;
  const WatchSeams seams_;
  const WatchOptions options_;
};

}  // namespace tw::engine
