// The connection engine's one object, which the application holds for the life of the process.
//
// Shape. Engine is the composition root: it owns the hub (hub.h: the published state with its
// generations, the log, the settings, the events and the clock) and the capabilities
// (capability.h), each a class of its own with its own state, lock and task group, built in
// New in the order in which they call each other and handed the hub, the store, the clock and
// the neighbours they call by reference (the small interfaces of links.h), so no link can be
// left out. The public operations below are a few lines each that hand over to one capability;
// the capabilities' own steps are not offered here. Shutdown (or the destructor) supersedes the
// connection task, then shuts the capabilities down in the reverse order of construction, so no
// task runs once it returns.
//
// Lock order, the road of one connect and who calls whom: docs/architecture.md. In short: the
// outer locks (tunnel, ping sweep) before the state lock, every capability's lock innermost, and
// no event sent under the state lock or a capability's lock.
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
#include "engine/conncheck.h"
#include "engine/connect_options.h"
#include "engine/details.h"
#include "engine/edits.h"
#include "engine/events.h"
#include "engine/guard.h"
#include "engine/health.h"
#include "engine/log.h"
#include "engine/options.h"
#include "engine/pings.h"
#include "engine/reports.h"
#include "engine/routehits.h"
#include "engine/routesync.h"
#include "engine/snapshot.h"
#include "engine/subscriptions.h"
#include "probe/probe.h"
#include "routes/catalog.h"
#include "routes/routes.h"
#include "store/store.h"
#include "sysproxy/restore.h"
#include "sysproxy/sysproxy.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"

namespace tw::engine {

class Attempts;
class Capabilities;
class Control;
class EngineFacts;
class EngineHealthSources;
class Ender;
class Hub;
class NetMode;
class Observation;
class RouteSync;
class Session;
class SpeedTester;
class Traffic;
class Watchdog;
namespace pipeline {
class Assembly;
}
namespace testing {
struct EngineInternals;
}

class Engine {
 public:
  // Refused, with an error that names the folder, when the data folder fails
  // appdir::CheckedDir: every record, core and log of the engine lives there.
  static Result<std::unique_ptr<Engine>> New(store::Store& store, EventSink emit,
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
  std::vector<indexed> indexedServers() const;
  std::optional<indexed> findServer(std::string_view key) const;
  void MoveSubscription(std::string_view url, int64_t step);
  void ToggleCollapsed(std::string_view url);
  Result<AddResult> AddSubscription(std::string_view text);
  // Disconnects when the subscription held the connected server.
  void RemoveSubscription(std::string_view url);
  Status RefreshSubscription(std::string_view url);
  int RefreshAll();
  void AutoRefreshLoop(const Context& ctx);
  std::string HWID();

  // Server details (details.h): the view of the server with that key, or "Сервер не найден —
  // обновите подписку". Reads copies of the store and takes no engine lock.
  Result<engine::ServerDetails> ServerDetails(const std::string& key) const;
  // The running core's configuration indented by two spaces (as it is when it does not parse);
  // empty while disconnected or before the first configuration. Never fails.
  std::string ActiveConfig() const;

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
  // The routing packs in force (the built-in ones until a catalogue is adopted), each with its
  // rules as indented JSON for the interface.
  std::vector<routes::Pack> RoutePacks() const;
  // The signature of a routing choice against the packs in force: two choices with the same
  // one give the core the same rules.
  std::string RouteSignature(const routes::Config& choice) const;
  // The entry count of a user's own set once its own check and the core's test of its rules
  // pass (routecheck.h); a test that cannot run accepts the set.
  routes::LineResult<int64_t> CheckRouteSet(const Context& ctx, const routes::Set& set);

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

 private:
  Engine(store::Store& store, EventSink emit, std::shared_ptr<Guard> guard, Options options,
         Hooks hooks);
  friend struct testing::EngineInternals;
  std::optional<RuleTest> catalogTest() const;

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
  // The routing packs in force, which the configuration assembly reads and the catalogue sync
  // replaces; before caps_, which use it until they are destroyed.
  routes::ActivePacks packs_;
  // The links that are no capability of their own, set in the constructor before the
  // capabilities that take them; declared before caps_, so destroyed after every capability.
  std::unique_ptr<EngineFacts> facts_;
  std::unique_ptr<pipeline::Assembly> assembly_;
  std::unique_ptr<EngineHealthSources> healthSources_;
  // The server keys kept between calls, which the subscriptions and the pings share.
  KeyCache keys_;
  // After the hub: shut down and destroyed before it. The capabilities themselves are built
  // into it in the constructor, each after those it calls.
  const std::unique_ptr<Capabilities> caps_;
  std::once_flag shutdown_;

  // Capabilities, owned by caps_, in the order they are built.
  Observation* observation_ = nullptr;
  engine::NetMode* netMode_ = nullptr;
  Reports* reports_ = nullptr;
  Control* control_ = nullptr;
  Ender* ender_ = nullptr;
  engine::Pings* pings_ = nullptr;
  engine::Subscriptions* subs_ = nullptr;
  Health* health_ = nullptr;
  SpeedTester* speedTester_ = nullptr;
  Attempts* attempts_ = nullptr;
  engine::Watchdog* watchdog_ = nullptr;
  engine::Traffic* traffic_ = nullptr;
  // Connecting; built after every capability it calls, so a connection task ends before them.
  engine::Session* session_ = nullptr;
  // Reconnects through the session after a user's check changed the rules in force.
  RouteSync* routeSync_ = nullptr;
};

}  // namespace tw::engine
