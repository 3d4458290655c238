// One connection attempt: one server, once. It refreshes the server's subscription when it is
// stale, starts the core or the tunnel (Control), proves that the internet answers through it
// (and, in tunnel mode, that the programs' own traffic takes the adapter), points the system
// proxy at the core and publishes "connected". Every failure is sorted: those of tunnel mode,
// the Guard service, the kill switch and the system proxy end the whole connect (the state's
// Fatal mark); the others let the caller try something else. The session, failover, the
// watchdog and the return to the selected server all connect through here.
//
// A superseded attempt publishes nothing (its edits carry its old generation) and stops nothing:
// once its context is cancelled it returns before any stop, since the core running by then may
// already be the one of the task that replaced it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/files.h"
#include "engine/capability.h"
#include "engine/connect_options.h"
#include "engine/guard.h"
#include "engine/hub.h"
#include "engine/servers.h"
#include "probe/probe.h"
#include "util/context.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::engine {

class Control;
class Pings;
class Subscriptions;
class Reports;

class Attempts final : public Capability {
 public:
  // Everything given must outlive the capability; files may be null (no geo refresh), guard too.
  Attempts(Hub& hub, Control& control, Pings& pings, Subscriptions& subs, Reports& reports,
           core::Files* files, std::shared_ptr<Guard> guard, const probe::Endpoints& endpoints,
           const ConnectOptions& options);
  void shutdown() override;

  // True when the server is connected and "connected" went out with this generation. first: the
  // first attempt of a session (may retry once after a forced refresh, never reuses a tunnel).
  // quiet: the watchdog's or the return's (no stages, may reuse the running tunnel of the same
  // server, no kill switch before the checks, no report or edit for a broken tunnel path).
  bool attempt(const Context& ctx, uint64_t gen, const std::string& key, bool first, bool quiet);

  // The internet through the core's SOCKS port: the latency, tries and pauses included.
  Result<probe::Duration> verifyInternet(const Context& ctx, int64_t port, const indexed& server);
  // The default route leads into the adapter and the check page answers without the proxy.
  Status verifyTun(const Context& ctx, const indexed& server);

 private:
  bool startFailed(const Context& ctx, uint64_t gen, const std::string& key,
                   const std::string& name, bool first, bool quiet, const Error& e);
  bool protectFailed(const Context& ctx, uint64_t gen, const Error& e);
  void tunnelFailure(uint64_t gen, std::string_view kind, const char* title, const char* shown);
  void connectedExtras(const Context& ctx, uint64_t gen, int64_t port, const indexed& server);
  void lookupExit(const Context& ctx, uint64_t gen, int64_t port);
  void refreshGeo(const Context& ctx, int64_t port);
  // Runs fn on the capability's tasks with a context that ends with ctx or the shutdown.
  void spawnWithin(const Context& ctx, std::function<void(const Context&)> fn);

  Hub& hub_;
  Control& control_;
  Pings& pings_;
  Subscriptions& subs_;
  Reports& reports_;
  core::Files* files_;
  const std::shared_ptr<Guard> guard_;
  const probe::Endpoints& endpoints_;
  const ConnectOptions& options_;
  TaskGroup tasks_;  // the exit lookups and geo refreshes of connected sessions
};

}  // namespace tw::engine
