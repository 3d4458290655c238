#include "engine/engine.h"

#include "appdir/appdir.h"
#include "brand/brand.h"
#include "engine/attempt.h"
#include "engine/capability.h"
#include "engine/control.h"
#include "engine/device.h"
#include "engine/generator.h"
#include "engine/hub.h"
#include "engine/network.h"
#include "engine/observation.h"
#include "engine/pipeline/host.h"
#include "engine/pipeline/pipeline.h"
#include "engine/routecheck.h"
#include "engine/session.h"
#include "engine/speedtest.h"
#include "engine/traffic.h"
#include "engine/watchdog.h"
#include "netinfo/netinfo.h"
#include "util/text.h"

namespace tw::engine {

namespace {

constexpr auto kCatalogTestLimit = std::chrono::seconds(15);

std::shared_ptr<TimeSource> orReal(std::shared_ptr<TimeSource> clock) {
  return clock ? std::move(clock) : std::make_shared<RealClock>();
}

// The data folder's core folder over an empty bundle: nothing to unpack, so no core starts.
std::shared_ptr<core::Files> orNoCore(std::shared_ptr<core::Files> files) {
  if (files) return files;
  struct NoCore {
    core::MemoryBundle bundle;
    core::Files files{appdir::Dir() + "/core", bundle};
  };
  auto holder = std::make_shared<NoCore>();
  return std::shared_ptr<core::Files>(holder, &holder->files);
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
      coreFiles_(orNoCore(options_.coreFiles)),
      hub_(std::make_unique<Hub>(store_, std::move(emit), *log_, *clock_)),
      proxySettings_(options_.proxySettings ? options_.proxySettings
                                            : std::shared_ptr(sysproxy::SystemSettings())),
      caps_(std::make_unique<Capabilities>()),
      observation_(caps_->add<Observation>(*hub_)) {
  // A change the store could not write stays in memory; the log is where it shows.
  store_.SetErrorHook([log = log_](const Error& e) { log->Add(upperFirst(e.text())); });
  netMode_ = &caps_->add<engine::NetMode>(*hub_, options_.endpoints);
  reports_ = &caps_->add<Reports>(*hub_, hooks_, options_.reports, options_.endpoints,
                                  appdir::Dir() + "/pending-reports.json", reportFacts());
  control_ =
      &caps_->add<Control>(*hub_, hooks_, coreFiles_.get(), guard_, *proxySettings_,
                           options_.proxyNets ? *options_.proxyNets : sysproxy::Nets::System(),
                           appdir::Dir(), controlSeams());
  pings_ = &caps_->add<engine::Pings>(*hub_, store_, *coreFiles_, options_.endpoints,
                                      options_.pingPorts);
  subs_ = &caps_->add<engine::Subscriptions>(*hub_, store_, options_.subscriptions,
                                             subscriptionSeams());
  health_ =
      &caps_->add<Health>(*hub_, store_, *netMode_, hooks_, options_.endpoints, healthFacts());
  speedTester_ = &caps_->add<SpeedTester>(*hub_, SpeedPhases::Probes(options_.endpoints, *clock_));
  RuleTest ruleTest;
  if (options_.coreFiles)
    ruleTest = [files = coreFiles_](const Context& ctx,
                                    const std::vector<routes::Condition>& conditions) {
      return testRules(ctx, *files, conditions, kCatalogTestLimit);
    };
  // The reconnect after a user's check goes to Connect once the engine connects.
  routeSync_ = &caps_->add<RouteSync>(
      *hub_, options_.endpoints, routes::Active(),
      RouteSyncOptions{options_.mirrors, options_.routesKey, appdir::Dir() + "/route-packs.json",
                       appdir::Dir() + "/route-sync.json"},
      std::move(ruleTest), [this](const std::string& key) { Connect(key); });
  attempts_ = &caps_->add<Attempts>(*hub_, *control_, *pings_, *subs_, *reports_, coreFiles_.get(),
                                    guard_, options_.endpoints, options_.connect);
  watchdog_ =
      &caps_->add<engine::Watchdog>(*hub_, store_, *control_, *pings_, *subs_, *netMode_, *reports_,
                                    guard_, options_.endpoints, sessionSteps(*attempts_, session_));
  traffic_ = &caps_->add<engine::Traffic>(*hub_, *control_, observation_, guard_);
  session_ = &caps_->add<engine::Session>(*hub_, store_, hooks_, *attempts_, *control_, *pings_,
                                          *subs_, *reports_, *netMode_, observation_,
                                          options_.endpoints, sessionSeams());
}

// The watchdog and the traffic loop of a connected session.
SessionSeams Engine::sessionSeams() {
  SessionSeams seams;
  seams.watch = [this](const Context& ctx, uint64_t gen) { watchdog_->watch(ctx, gen); };
  seams.trafficLoop = [this](const Context& ctx, uint64_t gen) { traffic_->trafficLoop(ctx, gen); };
  return seams;
}

// The connection's configuration through the pipeline, and the own core's lines and each new
// configuration to the observation.
ControlSeams Engine::controlSeams() {
  ControlSeams seams;
  seams.buildConfig = [this](int64_t socks, int64_t http, int64_t metrics,
                             const indexed& server) -> Result<std::string> {
    const store::Settings settings = hub_->Settings();
    pipeline::Sources sources;
    if (server.sub) sources.dns = engine::dnsFor(settings, *server.sub);
    sources.systemDns = [] { return netinfo::SystemDNSServers(); };
    const std::string self = pipeline::ownExecutable();
    sources.ownExeName = self.substr(self.find_last_of('/') + 1);
    sources.tun = [this, &settings, &sources, &self] {
      pipeline::TunFacts facts;
      facts.subscriptions = store_.Subscriptions();
      facts.directHosts = probe::DirectHosts(options_.endpoints);
      facts.checkUrl = settings.CheckURL;
      facts.defaultCheckPage = options_.endpoints.checkPage;
      facts.coreExe = coreFiles_->ExePath();
      facts.selfExe = self;
      facts.dns = sources.dns;
      if (guard_) facts.adapterName = guard_->TunAdapter();
      auto opts = pipeline::tunOptions(facts);
      opts.resolve = pipeline::aheadResolver([this](const std::string& line) { log_->Add(line); });
      return opts;
    };
    auto built = pipeline::buildConfig(server.server, settings, {socks, http, metrics}, sources);
    if (!built.ok()) return built.error();
    observation_.hits().enable(built->routed);
    return std::move(built).value().text;
  };
  seams.resetBalancer = [this](const std::string& config,
                               bool debug) -> std::optional<ojson::Value> {
    observation_.startSession(config, debug);
    return std::nullopt;
  };
  seams.onCoreLine = [this](const std::string& line) { observation_.onCoreLine(line); };
  return seams;
}

// A refresh moves the pings of the servers it rekeyed; what leaves in its texts is masked.
SubscriptionSeams Engine::subscriptionSeams() {
  SubscriptionSeams seams;
  seams.movePings = [this](const std::map<std::string, std::string>& moves) {
    pings_->movePings(moves);
  };
  seams.scrub = [](std::string_view text) { return ScrubLog(text); };
  return seams;
}

// The core version comes from the carried core files once the engine holds them.
ReportFacts Engine::reportFacts() {
  ReportFacts f;
  f.osVersion = OSVersion;
  f.deviceId = [hub = hub_.get()] { return DeviceID(*hub); };
  f.netMode = [this] { return NetworkMode(); };
  f.netType = [] {
    const brand::Passport& p = brand::Current();
    return netinfo::NetType({p.TunAdapter, p.TunAdapterAlt, p.TunAdapterLegacy});
  };
  return f;
}

// The device headers, the subscription refresh and the probe sweep come from the parts that
// own them once the engine holds them; until then a run probes nothing.
HealthFacts Engine::healthFacts() {
  HealthFacts f;
  f.foreignVpn = [] {
    const brand::Passport& p = brand::Current();
    return netinfo::ForeignVPN({p.TunAdapter, p.TunAdapterAlt, p.TunAdapterLegacy});
  };
  f.netType = reportFacts().netType;
  f.deviceHeaders = [this] {
    const auto headers = subs_->subscriptionHeaders();
    return http::Headers(headers.begin(), headers.end());
  };
  f.refresh = [this](const Context& ctx, const std::string& address) {
    return subs_->refresh(ctx, address);
  };
  f.sweep = [this](const Context& ctx, const std::vector<indexed>& servers,
                   const std::function<void(const std::string&, const HealthProbe&)>& done) {
    pings_->sweepExit(ctx, servers, 2, false, [&](const candidate& c) {
      done(c.it.key, HealthProbe{c.res.Error.empty(), c.res.Ms, c.res.cause});
    });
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

void Engine::emitSubs() {
  subs_->emitSubs();
}

std::vector<indexed> Engine::indexedServers() const {
  return subs_->indexedServers();
}

std::optional<indexed> Engine::findServer(std::string_view key) const {
  return subs_->findServer(key);
}

void Engine::ensureSelection() {
  subs_->ensureSelection();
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

bool Engine::refreshForConnect(const Context& ctx, std::string_view key, bool force) {
  return subs_->refreshForConnect(ctx, key, force);
}

std::optional<indexed> Engine::resolveAfterRefresh(std::string_view key,
                                                   const model::ServerConfig& before) const {
  return subs_->resolveAfterRefresh(key, before);
}

std::vector<std::string> Engine::dnsFor(const model::Subscription& sub) const {
  return subs_->dnsFor(sub);
}

std::string Engine::HWID() {
  return subs_->HWID();
}

std::map<std::string, std::string> Engine::subscriptionHeaders() {
  return subs_->subscriptionHeaders();
}

Result<engine::ServerDetails> Engine::ServerDetails(const std::string& key) const {
  return serverDetails(findServer(key), hub_->Settings(),
                       [] { return netinfo::SystemDNSServers(); });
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

}  // namespace tw::engine

namespace tw::engine {

void Engine::Connect(const std::string& key) {
  session_->Connect(key);
}

void Engine::ConnectBest() {
  session_->ConnectBest();
}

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
  return engine::CheckConnection(ctx, *hub_, *subs_, options_.endpoints, options_.connect);
}

}  // namespace tw::engine
