#include "app/app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "app/crash.h"
#include "app/texts.h"
#include "app/tray.h"
#include "appdir/appdir.h"
#include "brand/brand.h"
#include "desktop/importlink.h"
#include "engine/device.h"
#include "engine/snapshot.h"
#include "guardclient/logtail.h"
#include "rival/rival.h"
#include "sysproxy/sysproxy.h"
#include "usage/usage.h"

namespace tw::app {

using namespace std::chrono_literals;

namespace {

constexpr size_t kGuardLogTail = 32768;
constexpr auto kGuardFirst = 5s;
constexpr auto kGuardEvery = 30min;
constexpr auto kWatchPoll = 250ms;
constexpr auto kWatchPollTray = 2s;
constexpr auto kStartupPingDelay = 1500ms;
constexpr auto kStartupPingLimit = 60s;
constexpr auto kStartupPingPoll = 250ms;
// A screen smaller than this gets the window at its minimum size, centred.
constexpr int kRoomyWidth = 1240, kRoomyHeight = 820;

std::string clientName() {
  return brand::IsDev() ? "tarnwick-desktop-dev" : "tarnwick-desktop";
}

}  // namespace

// The Guard control's view of the application: its engine once start-up has made it, and the
// carried core's version.
class App::GuardFacts final : public EngineGuardContext {
 public:
  explicit GuardFacts(App& app)
      : EngineGuardContext([&app] { return app.enginePtr_.load(); },
                           [&app] { return app.parts_.coreFiles.BundledVersion(); }) {}
};

// What the event sink reads and changes here.
class App::SinkFacts final : public SinkContext {
 public:
  explicit SinkFacts(App& app) : app_(app) {}
  store::Settings settings() override {
    auto* e = app_.enginePtr_.load();
    return e ? e->Settings() : store::Settings{};
  }
  engine::Snapshot snapshot() override {
    auto* e = app_.enginePtr_.load();
    return e ? e->Snapshot() : engine::Snapshot{};
  }
  bool hidden() override { return app_.hidden_; }
  bool toTray(const engine::Snapshot& state) override {
    Tray* tray = app_.trayPtr_.load();
    if (tray) tray->setState(state);
    return tray != nullptr;
  }
  void markTrayHintShown() override {
    if (auto* e = app_.enginePtr_.load())
      e->UpdateSettings([](store::Settings& s) { s.TrayHintShown = true; });
  }
  void endUpdateBlock(const std::string& token) override {
    if (app_.updater_) app_.updater_->endUpdateBlock(token);
  }

 private:
  App& app_;
};

// What the tray's menu does in the application.
class App::TrayBridge final : public TrayActions {
 public:
  explicit TrayBridge(App& app) : app_(app) {}
  void connect() override {
    if (auto* e = app_.enginePtr_.load()) e->Connect("");
  }
  void disconnect() override {
    if (auto* e = app_.enginePtr_.load()) e->Disconnect();
  }
  void showWindow() override { app_.showWindow(); }
  // The page's own setting change, which may refuse (tunnel mode without the Guard service).
  Status setMode(const std::string& mode) override {
    auto* changes = app_.changesPtr_.load();
    if (!changes) return {};
    auto saved = changes->setSetting(Context::background(), "mode", mode);
    if (!saved.ok()) return saved.error();
    return {};
  }
  void quit() override { app_.quit(); }
  std::string mode() override {
    auto* e = app_.enginePtr_.load();
    return e ? e->Settings().Mode : std::string();
  }
  void toast(const std::string& text) override { app_.emit("toast", ojson::Value(text)); }

 private:
  App& app_;
};

namespace {
// Without a notifier no notice shows.
class QuietNotifier final : public Notifier {
 public:
  void notify(const Notice&) override {}
};
}  // namespace

App::App(AppOptions options, Parts parts)
    : options_(std::move(options)),
      parts_(std::move(parts)),
      clock_(options_.clock ? options_.clock : std::make_shared<RealClock>()),
      watch_(*clock_),
      guardFacts_(std::make_unique<GuardFacts>(*this)),
      guardControl_(parts_.guard, options_.feed, *guardFacts_),
      sinkFacts_(std::make_unique<SinkFacts>(*this)),
      trayBridge_(std::make_unique<TrayBridge>(*this)) {
  if (options_.crashFile.empty()) options_.crashFile = CrashFile();
  if (options_.guardLog.empty()) options_.guardLog = guardclient::ServiceLogPath(brand::Current());
  options_.engine.clock = clock_;
  // The engine runs its cores from the application's one core folder, the one start-up unpacks;
  // the folder outlives the App, so the engine only borrows it.
  options_.engine.coreFiles =
      std::shared_ptr<core::Files>(std::shared_ptr<void>(), &parts_.coreFiles);
  pendingImport_ = options_.flags.pendingImport;
  notifier_ = parts_.makeNotifier ? parts_.makeNotifier(*this) : nullptr;
  if (!notifier_) notifier_ = std::make_unique<QuietNotifier>();
  sink_ = std::make_unique<Sink>(*sinkFacts_, *notifier_, *clock_, brand::Current().Name,
                                 options_.flags.updateGuardToken);
}

App::~App() {
  endStartup();
  if (bg_) bg_->cancel();
  tasks_.cancel();
  bg_.reset();
  tasks_.wait();
  sink_->stop();
  if (engine_) engine_->Shutdown();
  // From here on an event that a last task of the updater or the engine sends finds no engine
  // behind the sink's questions: the engine's answers end before the engine does.
  enginePtr_ = nullptr;
  changesPtr_ = nullptr;
}

host::Hooks App::hooks() {
  host::Hooks h;
  h.startup = [this](const Context& ctx, host::Host& host) { startup(ctx, host); };
  h.windowMade = [this](host::Host& host) { domReady(host); };
  h.beforeClose = [this](host::Host& host) { return beforeClose(host); };
  h.shutdown = [this](host::Host& host) { shutdown(host); };
  return h;
}

engine::Hooks App::engineHooks() {
  engine::Hooks h;
  h.ClientName = clientName();
  h.ClientVersion = options_.version;
  h.BeforeTun = [this](const Context& ctx, const std::function<void(std::string)>& progress) {
    guardControl_.guardBeforeTun(ctx, progress);
  };
  h.Rival = rival::Hook(rival::Probes::Defaults([](int64_t port) {
    auto settings = sysproxy::SystemSettings();
    return sysproxy::PointsAt(*settings, port);
  }));
  h.ReportGuard = [this]() -> std::pair<std::string, int64_t> {
    guardclient::GuardInfo info = parts_.guard.Info();
    return {info.version, info.proto};
  };
  h.ReportExtra = [this] { return guardclient::LogTail(options_.guardLog, kGuardLogTail); };
  return h;
}

Status App::makeEngine() {
  auto made = engine::Engine::New(
      *store_, [this](std::string_view name, const ojson::Value& v) { emit(name, v); },
      parts_.guardShared, options_.engine, engineHooks());
  if (!made) return made.error();
  engine_ = std::move(made).value();
  enginePtr_ = engine_.get();
  changes_ = std::make_unique<SettingChanges>(*engine_, guardControl_, parts_.desktop, tasks_);
  changesPtr_ = changes_.get();
  engine_->log().Add(brand::Current().Name + " " + options_.version +
                     texts::coreVersion(parts_.coreFiles.BundledVersion()));
  return {};
}

void App::makeUpdater() {
  update::UpdaterOptions o;
  o.feed = options_.feed;
  o.emit = [this](std::string_view name, const ojson::Value& v) { emit(name, v); };
  o.log = [this](const std::string& line) { engine_->log().Add(line); };
  o.connection = [this] {
    engine::Snapshot s = engine_->Snapshot();
    return update::Connection{std::string(engine::ToText(s.Conn)), s.Mode,
                              static_cast<int>(s.SocksPort)};
  };
  o.skippedVersion = [this] { return engine_->Settings().SkippedVersion; };
  o.storeSkipped = [this](const std::string& v) {
    engine_->UpdateSettings([&](store::Settings& s) { s.SkippedVersion = v; });
  };
  o.quit = [this] { quit(); };
  o.corePath = parts_.coreFiles.ExePath();
  updater_ = std::make_unique<update::Updater>(std::move(o));
}

void App::unpackCore() {
  Status s = parts_.coreFiles.EnsureExtracted();
  if (s.ok()) return;
  const std::string text = std::string(texts::kCoreFailed) + s.error().text();
  {
    std::lock_guard lock(mu_);
    fatal_ = text;
  }
  engine_->log().Add(text);
  engine_->ReportError("other", text, {});
  emit("fatal", ojson::Value(text));
}

namespace {
// The crash report's way into the engine.
class EngineCrashReports final : public CrashReports {
 public:
  explicit EngineCrashReports(engine::Engine& e) : e_(e) {}
  void log(std::string_view line) override { e_.log().Add(line); }
  std::string logText() override { return e_.log().Text(); }
  void report(std::string_view kind, std::string_view title, std::string_view log) override {
    e_.ReportError(kind, title, log);
  }

 private:
  engine::Engine& e_;
};
}  // namespace

void App::startup(const Context& ctx, host::Host& host) {
  std::lock_guard running(startupMu_);
  const Context run = stopping_.withCancel();
  auto follow = ctx.onCancel([run] { run.cancel(); });
  // A shutdown that came before start-up got here leaves nothing to start.
  if (run.done()) return;
  startSteps(run, host);
}

void App::endStartup() {
  stopping_.cancel();
  std::lock_guard ended(startupMu_);
}

// Each step that builds something the program would have to take down again first looks
// whether the program is already ending; shutdown takes down what was built by then.
void App::startSteps(const Context& run, host::Host& host) {
  hidden_ = options_.flags.autostarted;
  host_ = &host;
  showIfAsked();
  // Before anything is read from the data folder or written to it: the update files, the store,
  // the records and the log all live there.
  if (auto dir = appdir::CheckedDir(); !dir) return refuseStart(dir.error());
  parts_.desktop.cleanupUpdates(cleanup_, *clock_);
  store_ = store::Store::Open(options_.store);
  if (run.done()) return;
  if (Status made = makeEngine(); !made) return refuseStart(made.error());
  makeUpdater();
  markStarted();
  if (run.done()) return;
  unpackCore();
  EngineCrashReports crashes(*engine_);
  SendPendingCrash(options_.crashFile, crashes);
  engine_->SendPendingReports();
  if (run.done()) return;
  engine_->RecoverProxy();
  parts_.desktop.registerScheme();
  if (engine_->Settings().Autostart && !parts_.desktop.autostartEnabled())
    (void)parts_.desktop.setAutostart(true);
  if (run.done()) return;
  tray_ = parts_.makeTray(*this);
  trayPtr_ = tray_.get();
  if (run.done()) return;
  bg_.emplace();
  engine_->RefreshNetworkMode(false);
  engine_->LoadRouteCatalog();
  startLoops();
  const store::Settings s = engine_->Settings();
  if (run.done()) return;
  if (!fatal().empty()) {
    watch_.startAutomaticPing(nullptr);
    return;
  }
  automaticConnect(s);
  if (s.PingOnStart == "off") {
    watch_.startAutomaticPing(nullptr);
    return;
  }
  bg_->spawn([this](const Context& bg) { pingOnStart(bg); });
}

void App::markStarted() {
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  startedCv_.notify_all();
}

// Nothing else starts: no engine, tray or background task. The start-up record answers the
// error, which the page shows instead of its screens, so the window comes up even when the run
// was to start hidden: without a tray a hidden window could not be reached at all.
void App::refuseStart(const Error& error) {
  {
    std::lock_guard lock(mu_);
    fatal_ = error.text();
  }
  markStarted();
  std::fprintf(stderr, "%s%s\n", texts::kStartFailed, error.text().c_str());
  showWindow();
}

void App::startLoops() {
  TaskGroup& bg = *bg_;
  engine::Engine& e = *engine_;
  bg.spawn([&e](const Context& ctx) { e.AutoRefreshLoop(ctx); });
  e.StartHealthLoop();
  bg.spawn([&e](const Context& ctx) { e.RoutesSyncLoop(ctx); });
  bg.spawn([this](const Context& ctx) {
    usage::Loop(
        ctx, *clock_,
        [this] {
          const auto& p = brand::Current();
          return usage::Info{options_.version, p.Channel, engine::OSVersion(), "ru-RU"};
        },
        [this] { return !engine_->Settings().NoUsageStats; }, options_.engine.endpoints);
  });
  bg.spawn([this](const Context& ctx) { updater_->loop(ctx); });
  bg.spawn([this](const Context& ctx) { watchWindow(ctx); });
  bg.spawn([this](const Context& ctx) {
    if (!clock_->sleep(ctx, kGuardFirst)) return;
    do {
      guardControl_.refreshGuard(ctx);
    } while (clock_->sleep(ctx, kGuardEvery));
  });
}

void App::automaticConnect(const store::Settings& s) {
  if (s.SelectedKey.empty()) return;
  const auto& f = options_.flags;
  if (f.reconnect || s.AutoConnect || (f.autostarted && s.WasConnected)) engine_->Connect("");
}

PingFunction App::startupPing(Clock::time_point end) {
  return [this, end] {
    if (clock_->now() >= end) return false;
    const std::string how = engine_->Settings().PingOnStart;
    if (how == "all") return engine_->PingQuiet("");
    if (how == "selected") return engine_->PingSelectedQuiet();
    return false;
  };
}

// The 60 s run on the application's clock, as every other wait of start-up does.
void App::pingOnStart(const Context& bg) {
  const Clock::time_point end = clock_->now() + kStartupPingLimit;
  auto waitFor = [&](Clock::duration d) {
    return clock_->sleepUntil(bg, std::min(end, clock_->now() + d)) && clock_->now() < end;
  };
  PingFunction chosen;
  if (waitFor(kStartupPingDelay)) {
    do {
      const engine::Conn conn = engine_->Snapshot().Conn;
      if (conn == engine::Conn::Connected || conn == engine::Conn::Disconnected) {
        chosen = startupPing(end);
        break;
      }
    } while (waitFor(kStartupPingPoll));
  }
  watch_.startAutomaticPing(chosen);
}

bool App::waitStarted(const Context& ctx) {
  auto reg = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    startedCv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return started_ || ctx.done(); };
  if (auto deadline = ctx.deadline()) {
    startedCv_.wait_until(lock, *deadline, ready);
  } else {
    startedCv_.wait(lock, ready);
  }
  return started_;
}

bool App::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::string App::fatal() const {
  std::lock_guard lock(mu_);
  return fatal_;
}

std::optional<Error> App::startRefusal() const {
  if (!started() || enginePtr_.load()) return std::nullopt;
  return Error(fatal());
}

void App::domReady(host::Host& host) {
  try {
    for (const host::Screen& sc : host.screens()) {
      if (!sc.current && !sc.primary) continue;
      if (sc.width > 0 && (sc.width < kRoomyWidth || sc.height < kRoomyHeight)) {
        host.resize(980, 660);
        host.centre();
        return;
      }
    }
  } catch (...) {  // the window's hook never takes the program down
  }
}

bool App::beforeClose(host::Host& host) {
  if (quitting_) return false;
  engine::Engine* e = enginePtr_.load();
  if (!e || !e->Settings().CloseToTray) return false;
  hideToTray(host);
  return true;
}

// A window hidden where no tray icon shows could be brought back only by starting the program
// again: there it is minimised instead, and the notice about the icon is not given.
void App::hideToTray(host::Host& host) {
  if (Tray* tray = trayPtr_.load(); !tray || !tray->onDesktop()) {
    host.minimise();
    syncWindowSoon();
    return;
  }
  host.hide();
  hidden_ = true;
  syncWindowSoon();
  trayHint();
}

void App::shutdown(host::Host&) {
  endStartup();
  if (bg_) bg_->cancel();
  if (engine_) engine_->Shutdown();
  sink_->stop();
  if (tray_) tray_->close();
  {
    std::unique_lock lock(hostMu_);
    host_ = nullptr;
  }
  tasks_.cancel();
  tasks_.wait();
}

void App::secondInstance(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const std::string& a : args)
    if (std::string link = desktop::ParseImportLink(a); !link.empty()) links.push_back(link);
  {
    // An event sent before the page listens is lost: until then the link waits as the pending
    // import, which the page's start-up record or its first readiness hands over.
    std::lock_guard lock(mu_);
    if (!pageListens_ && !links.empty()) pendingImport_ = std::exchange(links, {}).back();
  }
  for (const std::string& link : links) emit("import", ojson::Value(link));
  // Before start-up has the window there is nothing to show yet: start-up shows it then.
  showAsked_ = true;
  showIfAsked();
}

void App::showIfAsked() {
  if (host() && showAsked_.exchange(false)) showWindow();
}

void App::showWindow() {
  host::Host* h = host();
  if (!h) return;
  hidden_ = false;
  tasks_.spawn([this, h](const Context&) {
    try {
      h->show();
      h->unminimise();
      parts_.window.RaiseOwnWindow();
      syncWindowSoon();
    } catch (...) {  // showing the window is best effort
    }
  });
}

void App::quit() {
  quitting_ = true;
  if (auto* e = enginePtr_.load()) e->Quit();
  std::shared_lock lock(hostMu_);
  if (host::Host* h = host()) h->quit();
}

void App::emit(std::string_view name, const ojson::Value& payload) {
  {
    std::shared_lock lock(hostMu_);
    if (host::Host* h = host(); h && !order_.keep(name, payload)) h->emit(name, payload);
  }
  sink_->onEvent(name, payload);
}

void App::trayHint() {
  if (enginePtr_.load()) sink_->trayHint();
}

TrayActions& App::trayActions() {
  return *trayBridge_;
}

void App::logLine(std::string_view line) {
  if (auto* e = enginePtr_.load()) e->log().Add(line);
}

std::string App::syncWindow() {
  desktop::WindowFacts f = parts_.window.WindowState();
  std::string state(WindowStateText(f.visible, f.active));
  StateChange change = order_.set(state);
  if (!change.changed) return state;
  bool replayed = false;
  {
    std::shared_lock lock(hostMu_);
    host::Host* h = host();
    const SendFunction send = [h](std::string_view n, const ojson::Value& v) {
      if (h) h->emit(n, v);
    };
    try {
      send("window", ojson::Value(state));
      if (change.replay) {
        (*change.replay)(send, [this]() -> ojson::Value {
          engine::Engine* e = enginePtr_.load();
          const engine::PingTable table = e ? e->Pings() : engine::PingTable{};
          // As its text, as a sweep sends it: not the table's tree as well.
          if (auto text = engine::EncodedTable(table)) return std::move(*text);
          return engine::ToJson(table);
        });
        replayed = h != nullptr;
      }
    } catch (...) {  // a failed send must not stop the watcher
    }
    // What was sent meanwhile goes out after the replay, also when the replay could not.
    if (change.replay) order_.replayed(send);
  }
  if (replayed) afterRestorePing();
  return state;
}

void App::afterRestorePing() {
  watch_.pingAfterRestore(clock_->now(), [this] {
    if (!host() || quitting_ || !fatal().empty()) return false;
    return engine_->PingSelectedQuiet();
  });
}

void App::watchWindow(const Context& ctx) {
  do {
    syncWindow();
  } while (
      watch_.wait(ctx, watch_.state() == kWindowHidden && hidden_ ? kWatchPollTray : kWatchPoll));
}

}  // namespace tw::app
