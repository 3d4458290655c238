// Control: what carries the user's traffic for one connection. In system-proxy mode it runs the
// core as the engine's own child on "config.json" in the core folder and points the desktop's
// proxy at it; in tunnel mode it hands the configuration to the Guard service and watches the
// tunnel; in both it arms and releases the kill switch. It chooses the connection's ports and
// publishes them with the tunnel and kill-switch flags.
//
// The tunnel lock serialises every operation here and is held across each one, Guard calls,
// the core's readiness wait and the system proxy's changes included: it is taken before the
// state lock and before the Guard client's own command lock, and "state" and "balancer" go out
// while it is held (never under the state lock).
//
// Each call carries the connection task's generation (0: whatever task runs). Under the tunnel
// lock a call of a generation that is no longer the hub's current one is stale and changes
// nothing, so a superseded task on its way out never stops the core of the task that replaced
// it, nor arms the kill switch or points the proxy after a disconnect stopped everything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/files.h"
#include "core/process.h"
#include "engine/capability.h"
#include "engine/guard.h"
#include "engine/hub.h"
#include "engine/links.h"
#include "engine/mutex.h"
#include "engine/servers.h"
#include "ojson/ojson.h"
#include "sysproxy/restore.h"
#include "util/context.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::engine {

struct Hooks;

// The three local ports of a connection, each the first free one at or above its start.
struct Ports {
  int64_t socks = 0, http = 0, metrics = 0;
};
Ports ChoosePorts(int64_t socksSetting, int64_t httpSetting);

// The sentinel a tunnel start failure's text stands for.
Error ClassifyTunError(std::string_view text);

// Code of a start that failed because the core refuses the configuration itself.
inline constexpr const char* kCoreRefusedCode = "core.refused";

// What a core's test run says when it refuses a configuration: its last "Failed to start" line,
// else its last line.
std::string RefusalReason(std::string_view output);

// Starts one core for a configuration file already in the core folder, keeping the last 40
// lines, and waits until it listens on the SOCKS port (8 s): the core that carries a connection.
// Probe cores may start theirs the same way.
Result<std::shared_ptr<core::Process>> StartCore(const Context& ctx, core::Files& files,
                                                 const std::string& configPath, int64_t socksPort,
                                                 std::function<void(const std::string&)> onLine);

class Control final : public Capability {
 public:
  // files may be null (then system-proxy mode cannot start), guard too (then tunnel mode and
  // the kill switch are unavailable). proxy and nets are the desktop's proxy settings and the
  // restore's safety nets; the record lives in dataDir. configs builds every configuration a
  // start runs, observer sees each of them and the own core's lines.
  Control(Hub& hub, const Hooks& hooks, core::Files* files, std::shared_ptr<Guard> guard,
          sysproxy::Settings& proxy, sysproxy::Nets nets, std::string dataDir,
          ConfigSource& configs, CoreObserver& observer);
  void shutdown() override;

  // Starts the core or the tunnel for the server; the SOCKS port, the ports published.
  Result<int64_t> startTunnel(const Context& ctx, uint64_t gen, const indexed& server);
  // System-proxy mode: arms the kill switch when the setting is on and, with apply, points the
  // desktop's proxy at the core. Nothing in tunnel mode.
  Status protect(const Context& ctx, uint64_t gen, bool apply);
  // Stops the own core; with full also the tunnel, the system proxy and the kill switch.
  void stopTunnel(uint64_t gen, bool full);
  // The clean slate before a connection: what must survive a reconnect (a tunnel in tunnel
  // mode, a kill switch that is on) stays.
  void resetTunnel(uint64_t gen);

  bool tunActive();
  TunNotices tunWatch();
  // Forgets the watch when it is still this queue.
  void clearTunWatch(const TunNotices& q);
  std::shared_ptr<core::Process> currentProc();
  // The service's tunnel is gone; nothing is sent to it. Nothing happens for a superseded
  // generation.
  void markTunDown(uint64_t gen);
  // Whether the running tunnel can carry a new attempt on the server without a new start.
  std::pair<int64_t, bool> tunReusable(const std::string& key);
  int64_t metricsPort();
  // The configuration the last start built.
  std::string activeConfig() const;
  // The start-up restore of a proxy a crashed run left.
  void recoverProxy();

 private:
  bool stale(uint64_t gen) const { return gen != 0 && gen != hub_.generation(); }
  bool guardReady(const Context& ctx, uint64_t gen);
  // The failure of a start, or, when the core's test run refuses the configuration file, that
  // refusal (kCoreRefusedCode).
  Error refusedOr(const Context& ctx, const std::string& configPath, Error failure);
  Status guardLocked(const Context& ctx, uint64_t gen, const std::string& profile, bool force);
  Result<int64_t> startTun(const Context& ctx, uint64_t gen, const indexed& server,
                           const std::string& config, const Ports& ports, bool killSwitch);
  Result<int64_t> startOwnCore(const Context& ctx, uint64_t gen, const std::string& config,
                               const Ports& ports);
  void stopOwnCore();
  void endWatch();
  void dropTunLocked();
  // Fails, keeping the kill switch counted as armed, when the service refuses.
  Status disableKillSwitch();
  void restoreProxy();

  Hub& hub_;
  const Hooks& hooks_;
  core::Files* files_;
  const std::shared_ptr<Guard> guard_;
  ConfigSource& configs_;
  CoreObserver& observer_;

  std::mutex tunnelMu_;  // the tunnel lock: an outer lock, held across whole operations
  // Under tunnelMu_.
  sysproxy::Restorer proxy_;
  std::shared_ptr<core::Process> proc_;
  bool proxyApplied_ = false;
  bool tunUp_ = false;
  std::string tunKey_;
  int64_t metricsPort_ = 0;
  std::string guardProfile_;
  TunNotices tunDied_;
  std::optional<Context> tunWatchStop_;

  mutable Mutex cfgMu_;  // innermost
  std::string activeCfg_;

  TaskGroup tasks_;  // the stage timer of a tunnel start
};

}  // namespace tw::engine
