// The connection engine's one object, which the application holds for the life of the process.
//
// Shape. Engine is the composition root: it owns the hub (hub.h: the published state with its
// generations, the log, the settings, the events and the clock) and the capabilities
// (capability.h), each a class of its own with its own state, lock and task group, built in
// New in the order in which they call each other and handed the hub, the store, the clock and
// the capabilities they call by reference. The public operations below are a few lines each
// that hand over to one capability. Shutdown (or the destructor) supersedes the connection
// task, then shuts the capabilities down in the reverse order of construction, so no task runs
// once it returns.
//
// Lock order, everywhere in the engine:
//   1. the outer locks, each held across one long operation: the tunnel lock (a whole tunnel
//      start or stop) and the ping sweep lock (a sweep's start and cancel);
//   2. the state lock (the hub's);
//   3. every capability's own lock, innermost: it is never held together with the state lock
//      or with another capability's lock; only the store's or the log's lock may be taken
//      under it.
// The store's lock is never held together with the state lock; the log's lock takes nothing
// else, and the log is never written under the state lock.
//
// No event is ever sent under the state lock or a capability's lock (the hub publishes after
// releasing it; capabilities copy under their lock and publish after it). Only the outer locks
// of step 1 may be held while "state" and the ping events go out, which is why the event sink
// must not call the engine's tunnel or ping operations. The state lock and the capability locks
// are engine::Mutex (mutex.h), which the tests' event sink checks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.h"
#include "engine/balancer.h"
#include "engine/details.h"

#include "engine/conncheck.h"
#include "engine/connect_options.h"
#include "engine/edits.h"
#include "engine/events.h"
#include "engine/guard.h"
#include "engine/health.h"
#include "engine/log.h"
#include "engine/pings.h"
#include "engine/reports.h"
#include "engine/routehits.h"
#include "engine/routesync.h"
#include "engine/snapshot.h"
#include "engine/subscriptions.h"
#include "probe/probe.h"
#include "routes/catalog.h"
#include "store/store.h"
#include "sysproxy/restore.h"
#include "sysproxy/sysproxy.h"
#include "util/clock.h"
#include "util/context.h"

namespace tw::engine {

class Hub;
class Capabilities;
class Observation;
class NetMode;
class Control;
struct ControlSeams;

class SpeedTester;
class RouteSync;

class Attempts;
class Session;
struct SessionSeams;
class Watchdog;
class Traffic;
namespace testing {
struct EngineInternals;
}

// What the application gives the engine once, at creation. Never changed afterwards, so every
// task reads it without a lock. Each function may be empty, meaning "not available".
struct Hooks {
  // Run before a tunnel start (the Guard service update); progress shows a stage text.
  std::function<void(const Context&, const std::function<void(std::string)>& progress)> BeforeTun;
  // The other-edition check: (message for the user, reason for the log); an empty message
  // means nothing blocks.
  std::function<std::pair<std::string, std::string>()> Rival;
  // The client name and program version sent in reports.
  std::string ClientName;
  std::string ClientVersion;
  // (Guard version, protocol number) for error reports.
  std::function<std::pair<std::string, int64_t>()> ReportGuard;
  // The tail of the Guard service's log for error reports.
  std::function<std::string()> ReportExtra;
};

// Outside addresses, files and time the engine uses; tests point them at stand-ins.
struct Options {
  std::string logPath = "";  // empty: DefaultLogPath()
  probe::Endpoints endpoints = probe::Endpoints::Defaults();
  // Every schedule, throttle and time-out of the engine runs on it; null: the real clock.
  std::shared_ptr<TimeSource> clock = nullptr;
  // The error-report collectors.
  ReportEndpoints reports = ReportEndpoints::Defaults();
  // The core folder the engine's cores (the connection's and the probe cores) run from; null:
  // the data folder's "core" with no carried core, so every core start fails.
  std::shared_ptr<core::Files> coreFiles = nullptr;
  // The loopback ports of probe cores.
  PingPorts pingPorts = {};
  // The desktop's proxy settings and the restore's safety nets; null: GNOME's settings and the
  // real watcher and next-logon entry.
  std::shared_ptr<sysproxy::Settings> proxySettings = nullptr;
  std::optional<sysproxy::Nets> proxyNets = std::nullopt;

  // Limits of the subscription requests and refreshes.
  SubscriptionOptions subscriptions = {};
  // The routing-pack catalogue: the mirrors (as BuildMirrors gives them) and the key that
  // verifies it. A newer catalogue is tested by the core only when coreFiles is given.
  std::string mirrors = std::string(BuildMirrors());
  routes::VerifyKey routesKey = routes::BuildKey();

  // Time limits of connecting and the connection check's second address.
  ConnectOptions connect = {};
};

class Engine {
 public:
  static std::unique_ptr<Engine> New(store::Store& store, EventSink emit,
                                     std::shared_ptr<Guard> guard, Options options = {},
                                     Hooks hooks = {});
  // Shuts down when Shutdown was not called.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Cancels the connection task and every capability's tasks and waits for them; once it
  // returns no engine task runs. Later calls do nothing more.
  void Shutdown();

  // A copy of the published state.
  engine::Snapshot Snapshot() const;
  store::Settings Settings() const;
  // Stores the edit, mirrors the mode into the state ("state"), then sends "settings".
  store::Settings UpdateSettings(const std::function<void(store::Settings&)>& edit);
  Log& log() { return *log_; }
  const Hooks& hooks() const { return hooks_; }

  // The hub's generation operations (hub.h).
  bool update(uint64_t gen, const StateEdit& edit);
  void stage(uint64_t gen, std::string_view text);
  std::pair<Context, uint64_t> begin();
  uint64_t generation() const;

  // Route hit counters and balancer observation (observation.h).
  // The balancer observation as it stands; also restarts the spacing of "balancer" events.
  engine::BalancerState BalancerState();
  // The hit counts per rule key since the last connect.
  std::map<std::string, int64_t> RouteHits();
  // A page of the destinations the rule key caught.
  RouteDestPage RouteDests(const std::string& key, int64_t offset, int64_t limit);
  Observation& observation() { return observation_; }
  // Network mode (network.h): the cached mode ("normal", "whitelist", "unknown", or empty before
  // the first detection), a background detection when stale or forced, and a fresh mode waited
  // for until the context ends.
  std::string NetworkMode() const;
  void RefreshNetworkMode(bool force);
  std::string FreshNetworkMode(const Context& ctx);

  // Error reports (reports.h): one of the reportKind kinds with its title; an empty log stands
  // for the engine log. Both return at once.
  void ReportError(std::string_view kind, std::string_view title, std::string_view log = {});
  void SendPendingReports();

  // Pings (pings.h).
  PingTable Pings() const;
  void PingAll(const std::string& url);
  bool PingQuiet(const std::string& url);
  bool PingSelectedQuiet();
  void CancelPing();

  // Puts back a system proxy that a crashed run left pointing at its core; once at start-up,
  // before the first connection.
  void RecoverProxy();

  // Subscriptions and server keys (subscriptions.h).
  std::vector<SubView> Subscriptions() const;
  void emitSubs();
  std::vector<indexed> indexedServers() const;
  std::optional<indexed> findServer(std::string_view key) const;
  void ensureSelection();
  void MoveSubscription(std::string_view url, int64_t step);
  void ToggleCollapsed(std::string_view url);
  Result<AddResult> AddSubscription(std::string_view text);
  void RemoveSubscription(std::string_view url);
  Status RefreshSubscription(std::string_view url);
  int RefreshAll();
  void AutoRefreshLoop(const Context& ctx);
  bool refreshForConnect(const Context& ctx, std::string_view key, bool force);
  std::optional<indexed> resolveAfterRefresh(std::string_view key,
                                             const model::ServerConfig& before) const;
  std::vector<std::string> dnsFor(const model::Subscription& sub) const;
  std::string HWID();
  std::map<std::string, std::string> subscriptionHeaders();

  // Server details (details.h): the view of the server with that key, or "Сервер не найден —
  // обновите подписку". Reads copies of the store and takes no engine lock.
  Result<engine::ServerDetails> ServerDetails(const std::string& key) const;

  // Health reports (health.h): the background loop, started once by the application; one
  // manual run, returning when it ends (nothing while one runs); the log and the busy flag.
  void StartHealthLoop();
  void SendHealthNow();
  std::vector<HealthLogEntry> HealthLog() const;
  bool HealthBusy() const;

  // Speed test (speedtest.h): both return at once; the test reports through "speedtest".
  void RunSpeedTest();
  void CancelSpeedTest();

  // Routing-pack catalogue sync (routesync.h): the stored catalogue at start, the state, the
  // daily background check until the context ends, and one check at once.
  void LoadRouteCatalog();
  routes::SyncState RouteSyncState() const;
  void RoutesSyncLoop(const Context& ctx);
  routes::SyncState SyncRoutes(const Context& ctx, bool reconnect);

  // Connecting (session.h). Connect and ConnectBest return at once; Disconnect blocks until the
  // core, the tunnel, the proxy and the kill switch are gone. An empty key: the selected server.
  void Connect(const std::string& key);
  void ConnectBest();
  void Disconnect();
  // Clears wasConnected quietly before the application quits.
  void Quit();
  Status SelectServer(const std::string& key);
  Result<std::string> ReturnToSelected();
  // Whether the VPN works right now (conncheck.h); give the context a deadline.
  ConnCheck CheckConnection(const Context& ctx);
  engine::Session& session() { return *session_; }

 private:
  Engine(store::Store& store, EventSink emit, std::shared_ptr<Guard> guard, Options options,
         Hooks hooks);
  friend struct testing::EngineInternals;
  ReportFacts reportFacts();
  ControlSeams controlSeams();
  SubscriptionSeams subscriptionSeams();
  HealthFacts healthFacts();

  SessionSeams sessionSeams();

  store::Store& store_;
  const Hooks hooks_;
  const Options options_;
  const std::shared_ptr<Guard> guard_;
  const std::shared_ptr<TimeSource> clock_;
  const std::shared_ptr<Log> log_;
  const std::shared_ptr<core::Files> coreFiles_;  // before the capabilities that run cores
  const std::unique_ptr<Hub> hub_;
  // Before caps_: the control capability uses it until it is destroyed.
  const std::shared_ptr<sysproxy::Settings> proxySettings_;
  // After the hub: shut down and destroyed before it. The capabilities themselves are built
  // into it in the constructor, each after those it calls.
  const std::unique_ptr<Capabilities> caps_;
  Observation& observation_;
  engine::Pings* pings_ = nullptr;  // built into caps_

  engine::Subscriptions* subs_ = nullptr;  // in caps_
  std::once_flag shutdown_;
  // Capabilities, owned by caps_.
  engine::NetMode* netMode_ = nullptr;
  Reports* reports_ = nullptr;

  // Core, tunnel and Guard control; built into caps_.
  Control* control_ = nullptr;
  Health* health_ = nullptr;

  SpeedTester* speedTester_ = nullptr;
  RouteSync* routeSync_ = nullptr;

  // Connecting; built into caps_, last, so a connection task ends before any capability it uses.
  Attempts* attempts_ = nullptr;
  engine::Session* session_ = nullptr;

  // The watchdog and the traffic loop of a connected session; built into caps_ after the
  // attempts and before the session, which runs them on its connection tasks.
  engine::Watchdog* watchdog_ = nullptr;
  engine::Traffic* traffic_ = nullptr;
};

}  // namespace tw::engine
