/*
 * Wires the connection engine together and forwards its public calls. The constructor builds the
 * parts in dependency order; after that a connect enters through session_, which was handed the
 * attempts, the control, the watchdog and the traffic parts, and state is read back from hub_. The
 * pings and the subscriptions share keys_, while the configuration assembly and the catalogue sync
 * share packs_. Shutdown() ends the hub's connection task before it stops the capabilities.
 */
#include "engine/engine.h"

#include "appdir/appdir.h"
#include "engine/attempt.h"
#include "engine/capability.h"
#include "engine/control.h"
#include "engine/ender.h"
#include "engine/facts.h"
#include "engine/hub.h"
#include "engine/network.h"
#include "engine/observation.h"
#include "engine/pipeline/assembly.h"
#include "engine/routecheck.h"
#include "engine/session.h"
#include "engine/speedtest.h"
#include "engine/traffic.h"
#include "engine/watchdog.h"
#include "netinfo/netinfo.h"
#include "util/text.h"

namespace tw::engine {

namespace {

// Limits the core's test of a downloaded catalogue only; a user's own set goes through
// CheckRouteSet, which is not given this limit.
constexpr auto kCatalogTestLimit = std::chrono::seconds(15);

// An empty pointer stands for real time, so clock_ is never null and can be dereferenced freely in
// the constructor.
std::shared_ptr<TimeSource> orReal(std::shared_ptr<TimeSource> clock) {
  return clock ? std::move(clock) : std::make_shared<RealClock>();
}

// The data folder's core folder over an empty bundle: nothing to unpack, so no core starts.
std::shared_ptr<core::Files> orNoCore(std::shared_ptr<core::Files> files) {
  if (files) return files;
  // The bundle is declared before files because files is built from it, and members are
  // initialised in the order of declaration.
  struct NoCore {
    core::MemoryBundle bundle;
    core::Files files{appdir::Dir() + "/core", bundle};
  };
  auto holder = std::make_shared<NoCore>();
  // This pointer aims at the files member but shares ownership of the whole holder, so the bundle
  // lives as long as anyone keeps the Files.
  return std::shared_ptr<core::Files>(holder, &holder->files);
}

}  // namespace

Result<std::unique_ptr<Engine>> Engine::New(store::Store& store, EventSink emit,
                                            std::shared_ptr<Guard> guard, Options options,
                                            Hooks hooks) {
  // The folder is checked before anything is built, because the constructor already derives the
  // paths of the log, the core and the records. On failure no Engine exists and the store's error
  // hook is untouched.
  if (auto dir = appdir::CheckedDir(); !dir) return dir.error();
  // The constructor is private, which std::make_unique could not reach, hence the plain new.
  return std::unique_ptr<Engine>(
      new Engine(store, std::move(emit), std::move(guard), std::move(options), std::move(hooks)));
}

// Members are initialised in the order engine.h declares them, not in the order of this list.
// options_ must stay ahead of clock_, log_, coreFiles_ and proxySettings_, which read it after the
// parameter has been moved from; log_ and clock_ must stay ahead of hub_.
Engine::Engine(store::Store& store, EventSink emit, std::shared_ptr<Guard> guard, Options options,
               Hooks hooks)
    : store_(store),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      guard_(std::move(guard)),
      clock_(orReal(options_.clock)),
      log_(std::make_shared<Log>(options_.logPath.empty() ? DefaultLogPath() : options_.logPath)),
      coreFiles_(orNoCore(options_.coreFiles)),
      hub_(std::make_unique<Hub>(store_, std::move(emit), *log_, *clock_)),
      proxySettings_(options_.proxySettings ? options_.proxySettings
                                            : std::shared_ptr(sysproxy::SystemSettings())),
      caps_(std::make_unique<Capabilities>()) {
  // A change the store could not write stays in memory; the log is where it shows.
  store_.SetErrorHook([log = log_](const Error& e) { log->Add(upperFirst(e.text())); });
  // Each capability is built after every one it calls and handed them by reference.
  observation_ = &caps_->add<Observation>(*hub_);
  netMode_ = &caps_->add<engine::NetMode>(*hub_, options_.endpoints);
  // EngineFacts is no capability but needs netMode_, and reports_ needs it in turn. The capability
  // pointers start as null, so moving a line above the one that sets its pointer would dereference
  // null.
  facts_ = std::make_unique<EngineFacts>(*hub_, *netMode_, *coreFiles_);
  reports_ = &caps_->add<Reports>(*hub_, hooks_, *facts_, options_.reports, options_.endpoints,
                                  appdir::Dir() + "/pending-reports.json");
  assembly_ = std::make_unique<pipeline::Assembly>(*hub_, store_, options_.endpoints, *coreFiles_,
                                                   guard_, packs_);
  control_ =
      &caps_->add<Control>(*hub_, hooks_, coreFiles_.get(), guard_, *proxySettings_,
                           options_.proxyNets ? *options_.proxyNets : sysproxy::Nets::System(),
                           appdir::Dir(), *assembly_, *observation_);
  ender_ = &caps_->add<Ender>(*hub_, store_, *control_);
  // The engine:: prefix is needed where Engine has a method of the same name, as with Pings and
  // Subscriptions: inside the class the bare name finds the method.
  pings_ = &caps_->add<engine::Pings>(*hub_, store_, keys_, *coreFiles_, options_.endpoints,
                                      options_.pingPorts);
  subs_ = &caps_->add<engine::Subscriptions>(*hub_, store_, keys_, *facts_, *pings_, *ender_,
                                             options_.subscriptions);
  // Joins the subscriptions and the pings for the health reports, so it can be made only once both
  // exist and must be ready before health_.
  healthSources_ = std::make_unique<EngineHealthSources>(*subs_, *pings_);
  health_ = &caps_->add<Health>(*hub_, store_, *netMode_, hooks_, *facts_, *healthSources_,
                                options_.endpoints);
  // The speed test's phases get the same clock as the hub, so a clock given in the options governs
  // both.
  speedTester_ = &caps_->add<SpeedTester>(*hub_, SpeedPhases::Probes(options_.endpoints, *clock_));
  attempts_ = &caps_->add<Attempts>(*hub_, *control_, *pings_, *subs_, *reports_, coreFiles_.get(),
                                    guard_, options_.endpoints, options_.connect);
  watchdog_ = &caps_->add<engine::Watchdog>(*hub_, *control_, *pings_, *subs_, *netMode_, *reports_,
                                            guard_, options_.endpoints, systemRoutes());
  traffic_ = &caps_->add<engine::Traffic>(*hub_, *control_, *observation_, guard_);
  session_ = &caps_->add<engine::Session>(*hub_, store_, hooks_, *attempts_, *control_, *pings_,
                                          *subs_, *reports_, *netMode_, *observation_, *ender_,
                                          *watchdog_, *traffic_, options_.endpoints);
  // Built last because it reconnects through session_. Shutdown runs in reverse, so the sync stops
  // while the session it calls is still there.
  routeSync_ = &caps_->add<RouteSync>(
      *hub_, options_.endpoints, packs_,
      RouteSyncOptions{options_.mirrors, options_.routesKey, appdir::Dir() + "/route-packs.json",
                       appdir::Dir() + "/route-sync.json"},
      catalogTest(), *session_);
}

// A newer catalogue is tested by the core only when the application carries one.
std::optional<RuleTest> Engine::catalogTest() const {
  // coreFiles_ cannot answer this, as orNoCore() fills it even when no core was given; only the
  // option tells the two apart.
  if (!options_.coreFiles) return std::nullopt;
  return RuleTest(
      [files = coreFiles_](const Context& ctx, const std::vector<routes::Condition>& conditions) {
        // The lambda holds its own shared pointer to the files and does not capture the engine.
        return testRules(ctx, *files, conditions, kCatalogTestLimit);
      });
}

Engine::~Engine() {
  Shutdown();
  // The store outlives the engine and would otherwise keep the hook and the log it holds. Clearing
  // it after Shutdown() lets write errors during the shutdown still reach the log.
  store_.SetErrorHook(nullptr);
}

// The destructor calls this too, so call_once makes the second call do nothing; a call made while
// the first still runs waits for it to finish. An engine task must not call it, since it would
// wait for itself.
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

// gen is the number that begin() returned to the run making the edit. Ender::disconnect shows the
// pattern: one begin(), then the same number in every later call.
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
  return observation_->balancerState();
}

std::map<std::string, int64_t> Engine::RouteHits() {
  // When there is no snapshot the caller gets an empty map, the same answer as for no hits.
  return observation_->hits().snapshot(false).value_or(std::map<std::string, int64_t>{});
}

RouteDestPage Engine::RouteDests(const std::string& key, int64_t offset, int64_t limit) {
  return observation_->hits().page(key, offset, limit);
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

PingTable Engine::Pings() const {
  return pings_->Table();
}

void Engine::PingAll(const std::string& url) {
  pings_->PingAll(url);
}

bool Engine::PingQuiet(const std::string& url) {
  return pings_->PingQuiet(url);
}

bool Engine::PingSelectedQuiet() {
  return pings_->PingSelectedQuiet();
}

void Engine::CancelPing() {
  pings_->CancelPing();
}

void Engine::RecoverProxy() {
  control_->recoverProxy();
}

std::vector<SubView> Engine::Subscriptions() const {
  return subs_->Views();
}

std::vector<indexed> Engine::indexedServers() const {
  return subs_->indexedServers();
}

std::optional<indexed> Engine::findServer(std::string_view key) const {
  return subs_->findServer(key);
}

void Engine::MoveSubscription(std::string_view url, int64_t step) {
  subs_->Move(url, step);
}

void Engine::ToggleCollapsed(std::string_view url) {
  subs_->ToggleCollapsed(url);
}

Result<AddResult> Engine::AddSubscription(std::string_view text) {
  return subs_->Add(text);
}

// The subscriptions reach the disconnect through the Ender they were given at construction, not
// through the session, which is built after them.
void Engine::RemoveSubscription(std::string_view url) {
  subs_->Remove(url);
}

Status Engine::RefreshSubscription(std::string_view url) {
  return subs_->Refresh(url);
}

int Engine::RefreshAll() {
  return subs_->RefreshAll();
}

void Engine::AutoRefreshLoop(const Context& ctx) {
  subs_->AutoRefreshLoop(ctx);
}

std::string Engine::HWID() {
  return subs_->HWID();
}

Result<engine::ServerDetails> Engine::ServerDetails(const std::string& key) const {
  // A key that is not found is passed on as an empty optional, which serverDetails turns into the
  // error. The DNS lookup is handed over as a function, so the system is asked only if
  // serverDetails calls it.
  return serverDetails(findServer(key), hub_->Settings(),
                       [] { return netinfo::SystemDNSServers(); });
}

std::string Engine::ActiveConfig() const {
  return activeConfig(hub_->Snapshot(), control_->activeConfig());
}

void Engine::StartHealthLoop() {
  health_->startLoop();
}

void Engine::SendHealthNow() {
  health_->sendNow();
}

std::vector<HealthLogEntry> Engine::HealthLog() const {
  return health_->log();
}

bool Engine::HealthBusy() const {
  return health_->busy();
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

// Reads the packs afresh on each call, so an adopted catalogue shows from the next call on.
std::vector<routes::Pack> Engine::RoutePacks() const {
  return routes::Packs(*packs_.current());
}

// The result depends on the packs as well as the choice. Compare only signatures made against the
// same packs: after a new catalogue is adopted, an unchanged choice may give another one.
std::string Engine::RouteSignature(const routes::Config& choice) const {
  return choice.Signature(*packs_.current());
}

routes::LineResult<int64_t> Engine::CheckRouteSet(const Context& ctx, const routes::Set& set) {
  // The prefix selects the free function; the bare name would find this method. Without a given
  // core, coreFiles_ still refers to the empty bundle, so the dereference holds.
  return engine::CheckRouteSet(ctx, *coreFiles_, set);
}

}  // namespace tw::engine

namespace tw::engine {

void Engine::Connect(const std::string& key) {
  session_->Connect(key);
}

void Engine::ConnectBest() {
  session_->ConnectBest();
}

// Goes through the session rather than straight to ender_; the session holds a reference to the
// same Ender.
void Engine::Disconnect() {
  session_->Disconnect();
}

void Engine::Quit() {
  session_->Quit();
}

Status Engine::SelectServer(const std::string& key) {
  return session_->SelectServer(key);
}

Result<std::string> Engine::ReturnToSelected() {
  return session_->ReturnToSelected();
}

ConnCheck Engine::CheckConnection(const Context& ctx) {
  // Takes the same endpoints and connect options that the attempts were built with, so both work
  // from one configuration.
  return engine::CheckConnection(ctx, *hub_, *subs_, options_.endpoints, options_.connect);
}

}  // namespace tw::engine
