#include "engine/engine.h"

#include "appdir/appdir.h"
#include "brand/brand.h"
#include "engine/capability.h"
#include "engine/hub.h"
#include "engine/network.h"
#include "engine/observation.h"
#include "engine/routecheck.h"
#include "engine/speedtest.h"
#include "netinfo/netinfo.h"
#include "util/text.h"

namespace tw::engine {

namespace {

constexpr auto kCatalogTestLimit = std::chrono::seconds(15);

std::shared_ptr<TimeSource> orReal(std::shared_ptr<TimeSource> clock) {
  return clock ? std::move(clock) : std::make_shared<RealClock>();
}

}  // namespace

std::unique_ptr<Engine> Engine::New(store::Store& store, EventSink emit,
                                    std::shared_ptr<Guard> guard, Options options, Hooks hooks) {
  return std::unique_ptr<Engine>(
      new Engine(store, std::move(emit), std::move(guard), std::move(options), std::move(hooks)));
}

Engine::Engine(store::Store& store, EventSink emit, std::shared_ptr<Guard> guard, Options options,
               Hooks hooks)
    : store_(store),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      guard_(std::move(guard)),
      clock_(orReal(options_.clock)),
      log_(std::make_shared<Log>(options_.logPath.empty() ? DefaultLogPath() : options_.logPath)),
      hub_(std::make_unique<Hub>(store_, std::move(emit), *log_, *clock_)),
      caps_(std::make_unique<Capabilities>()),
      observation_(caps_->add<Observation>(*hub_)) {
  // A change the store could not write stays in memory; the log is where it shows.
  store_.SetErrorHook([log = log_](const Error& e) { log->Add(upperFirst(e.text())); });
  netMode_ = &caps_->add<engine::NetMode>(*hub_, options_.endpoints);
  reports_ = &caps_->add<Reports>(*hub_, hooks_, options_.reports, options_.endpoints,
                                  appdir::Dir() + "/pending-reports.json", reportFacts());
  speedTester_ = &caps_->add<SpeedTester>(*hub_, SpeedPhases::Probes(options_.endpoints, *clock_));
  RuleTest ruleTest;
  if (options_.coreFiles)
    ruleTest = [files = options_.coreFiles](const Context& ctx,
                                            const std::vector<routes::Condition>& conditions) {
      return testRules(ctx, *files, conditions, kCatalogTestLimit);
    };
  // The reconnect after a user's check goes to Connect once the engine connects.
  routeSync_ = &caps_->add<RouteSync>(
      *hub_, options_.endpoints, routes::Active(),
      RouteSyncOptions{options_.mirrors, options_.routesKey, appdir::Dir() + "/route-packs.json",
                       appdir::Dir() + "/route-sync.json"},
      std::move(ruleTest), nullptr);
}

// The core version comes from the carried core files once the engine holds them.
ReportFacts Engine::reportFacts() {
  ReportFacts f;
  f.osVersion = osVersion;
  f.deviceId = [hub = hub_.get()] { return DeviceID(*hub); };
  f.netMode = [this] { return NetworkMode(); };
  f.netType = [] {
    const brand::Passport& p = brand::Current();
    return netinfo::NetType({p.TunAdapter, p.TunAdapterAlt, p.TunAdapterLegacy});
  };
  return f;
}

Engine::~Engine() {
  Shutdown();
  store_.SetErrorHook(nullptr);
}

void Engine::Shutdown() {
  std::call_once(shutdown_, [this] {
    // The connection task first, so that nothing it still sends is published.
    hub_->end();
    caps_->shutdown();
  });
}

engine::Snapshot Engine::Snapshot() const {
  return hub_->Snapshot();
}

store::Settings Engine::Settings() const {
  return hub_->Settings();
}

store::Settings Engine::UpdateSettings(const std::function<void(store::Settings&)>& edit) {
  return hub_->UpdateSettings(edit);
}

bool Engine::update(uint64_t gen, const StateEdit& edit) {
  return hub_->update(gen, edit);
}

void Engine::stage(uint64_t gen, std::string_view text) {
  hub_->stage(gen, text);
}

std::pair<Context, uint64_t> Engine::begin() {
  return hub_->begin();
}

uint64_t Engine::generation() const {
  return hub_->generation();
}

engine::BalancerState Engine::BalancerState() {
  return observation_.balancerState();
}

std::map<std::string, int64_t> Engine::RouteHits() {
  return observation_.hits().snapshot(false).value_or(std::map<std::string, int64_t>{});
}

RouteDestPage Engine::RouteDests(const std::string& key, int64_t offset, int64_t limit) {
  return observation_.hits().page(key, offset, limit);
}

std::string Engine::NetworkMode() const {
  return netMode_->mode();
}

void Engine::RefreshNetworkMode(bool force) {
  netMode_->refresh(force);
}

std::string Engine::FreshNetworkMode(const Context& ctx) {
  return netMode_->fresh(ctx);
}

void Engine::ReportError(std::string_view kind, std::string_view title, std::string_view log) {
  reports_->ReportError(kind, title, log);
}

void Engine::SendPendingReports() {
  reports_->SendPendingReports();
}

void Engine::RunSpeedTest() {
  speedTester_->Run();
}

void Engine::CancelSpeedTest() {
  speedTester_->Cancel();
}

void Engine::LoadRouteCatalog() {
  routeSync_->Load();
}

routes::SyncState Engine::RouteSyncState() const {
  return routeSync_->State();
}

void Engine::RoutesSyncLoop(const Context& ctx) {
  routeSync_->Loop(ctx);
}

routes::SyncState Engine::SyncRoutes(const Context& ctx, bool reconnect) {
  return routeSync_->Sync(ctx, reconnect);
}

}  // namespace tw::engine
