#include "app/operations.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/texts.h"
#include "appdir/appdir.h"
#include "brand/brand.h"
#include "desktop/process.h"
#include "guardclient/logtail.h"
#include "update/manifest.h"
#include "update/swap.h"
#include "util/text.h"

namespace tw::app {

using namespace std::chrono_literals;

namespace {

constexpr size_t kGuardLogText = 16384;
constexpr size_t kPageLineBytes = 200;
constexpr auto kCheckLimit = 30s;
constexpr int64_t kRouteDestsLimit = 200, kRouteDestsMost = 1000;

// The longest start of the text that ends on a whole character and takes at most n bytes.
std::string_view wholeCharacters(std::string_view text, size_t n) {
  size_t end = 0;
  while (end < text.size()) {
    size_t size = 0;
    decodeRune(text, end, &size);
    if (end + size > n) break;
    end += size;
  }
  return text.substr(0, end);
}

template <class T>
Result<ojson::Value> asJson(Result<T> r) {
  if (!r.ok()) return r.error();
  return ToJson(r.value());
}

// What an operation answers once its target exists: a plain answer becomes a Result, so that
// the refusal of a call that outlived the program has somewhere to go.
template <class R>
struct Answer {
  using type = Result<R>;
};
template <>
struct Answer<void> {
  using type = Status;
};
template <>
struct Answer<Status> {
  using type = Status;
};
template <class T>
struct Answer<Result<T>> {
  using type = Result<T>;
};

// An operation on the target that start-up makes (the engine, the updater, the application
// once it has them): it waits for start-up, and is refused when the call's context ends first,
// or with start-up's own error when start-up refused to make the target.
template <class Get, class T, class R, class... A>
auto once(App& app, Get get, R (*fn)(T&, A...)) {
  return [&app, get, fn](const Context& ctx, A... a) -> typename Answer<R>::type {
    if (!app.waitStarted(ctx)) return Error(std::string(texts::kClosing));
    T* target = get(app);
    if (!target) {
      const std::string why = app.fatal();
      return Error(why.empty() ? std::string(texts::kClosing) : why);
    }
    if constexpr (std::is_void_v<R>) {
      fn(*target, std::move(a)...);
      return {};
    } else {
      return fn(*target, std::move(a)...);
    }
  };
}

template <class R, class... A>
auto onEngine(App& app, R (*fn)(engine::Engine&, A...)) {
  return once(
      app, [](App& a) { return a.engine(); }, fn);
}
template <class R, class... A>
auto onUpdater(App& app, R (*fn)(update::Updater&, A...)) {
  return once(
      app, [](App& a) { return a.updater(); }, fn);
}
// The application's own operations that read the engine.
template <class R, class... A>
auto onApp(App& app, R (*fn)(App&, A...)) {
  return once(
      app, [](App& a) { return a.engine() ? &a : nullptr; }, fn);
}

void bindConnection(host::Operations& ops, App& app) {
  using engine::Engine;
  ops.bind("Connect", onEngine(
                          app, +[](Engine& e) { e.Connect(""); }));
  ops.bind("ConnectBest", onEngine(
                              app, +[](Engine& e) { e.ConnectBest(); }));
  ops.bind("Disconnect", onApp(
                             app, +[](App& a) { a.disconnect(); }));
  ops.bind("CheckConnection",
           onApp(
               app, +[](App& a) -> Result<ojson::Value> { return ToJson(a.checkConnection()); }));
  ops.bind("RunSpeedTest", onEngine(
                               app, +[](Engine& e) { e.RunSpeedTest(); }));
  ops.bind("CancelSpeedTest", onEngine(
                                  app, +[](Engine& e) { e.CancelSpeedTest(); }));
  ops.bind("ServerDetails",
           onEngine(
               app, +[](Engine& e, std::string key) { return asJson(e.ServerDetails(key)); }));
  ops.bind("SelectServer",
           onEngine(
               app, +[](Engine& e, std::string key) { return e.SelectServer(key); }));
  ops.bind("ReturnToSelected", onEngine(
                                   app, +[](Engine& e) { return e.ReturnToSelected(); }));
  ops.bind("PingAll", onEngine(
                          app, +[](Engine& e, std::string url) { e.PingAll(url); }));
  ops.bind("CancelPing", onEngine(
                             app, +[](Engine& e) { e.CancelPing(); }));
  ops.bind("BalancerState",
           onEngine(
               app, +[](Engine& e) -> Result<ojson::Value> { return ToJson(e.BalancerState()); }));
  ops.bind("ActiveConfig",
           onEngine(
               app, +[](Engine& e) -> Result<std::string> { return e.ActiveConfig(); }));
}

void bindSubscriptions(host::Operations& ops, App& app) {
  using engine::Engine;
  ops.bind("AddSubscription",
           onEngine(
               app, +[](Engine& e, std::string text) { return asJson(e.AddSubscription(text)); }));
  ops.bind("RemoveSubscription",
           onEngine(
               app, +[](Engine& e, std::string url) { e.RemoveSubscription(url); }));
  ops.bind("MoveSubscription", onEngine(
                                   app, +[](Engine& e, std::string url, int64_t step) {
                                     e.MoveSubscription(url, step);
                                   }));
  ops.bind("ToggleCollapsed",
           onEngine(
               app, +[](Engine& e, std::string url) { e.ToggleCollapsed(url); }));
  ops.bind("RefreshSubscription",
           onEngine(
               app, +[](Engine& e, std::string url) { return e.RefreshSubscription(url); }));
  ops.bind("RefreshAll", onEngine(
                             app, +[](Engine& e) -> Result<int64_t> { return e.RefreshAll(); }));
}

void bindUpdates(host::Operations& ops, App& app) {
  using update::Updater;
  ops.bind("CheckUpdate",
           onUpdater(
               app, +[](Updater& u) -> Result<ojson::Value> { return ToJson(u.CheckNow()); }));
  ops.bind("InstallUpdate", onUpdater(
                                app, +[](Updater& u) { u.Install(); }));
  ops.bind("SkipUpdate", onUpdater(
                             app, +[](Updater& u) { u.Skip(); }));
  ops.bind("Releases", onUpdater(
                           app, +[](Updater& u) -> Result<ojson::Value> {
                             auto notes = u.Releases();
                             if (!notes.ok()) return notes.error();
                             ojson::Array out;
                             for (const auto& n : *notes) out.push_back(update::ToJson(n));
                             return ojson::Value(std::move(out));
                           }));
}

void bindOwn(host::Operations& ops, App& app) {
  ops.bind("Bootstrap", [&app](const Context& ctx) -> Result<ojson::Value> {
    return asJson(app.bootstrap(ctx));
  });
  ops.bind("UIReady", [&app] { app.uiReady(); });
  ops.bind("LogText", onApp(
                          app, +[](App& a) -> Result<std::string> { return a.logText(); }));
  ops.bind("UILog", onApp(
                        app, +[](App& a, std::string text) { a.uiLog(text); }));
  ops.bind("RunningApps", [&app] { return ToJson(app.runningApps()); });
  ops.bind("PickApp", [&app] { return ToJson(app.pickApp()); });
  ops.bind("OpenLogs", [&app] { app.openLogs(); });
  ops.bind("RoutesInfo",
           onApp(
               app, +[](App& a) -> Result<ojson::Value> { return ToJson(a.routesInfo()); }));
  ops.bind("SyncRoutePacks", [&app](const Context& ctx) -> Result<ojson::Value> {
    if (!app.waitStarted(ctx)) return Error(std::string(texts::kClosing));
    return ToJson(app.syncRoutePacks(ctx));
  });
  ops.bind("HealthInfo",
           onApp(
               app, +[](App& a) -> Result<ojson::Value> { return ToJson(a.healthInfo()); }));
  ops.bind("SendHealthNow", onApp(
                                app, +[](App& a) { a.sendHealthNow(); }));
  ops.bind("RouteDests", onEngine(
                             app,
                             +[](engine::Engine& e, std::string tag, int64_t offset,
                                 int64_t limit) -> Result<ojson::Value> {
                               if (offset < 0) offset = 0;
                               if (limit < 1 || limit > kRouteDestsMost) limit = kRouteDestsLimit;
                               return ToJson(e.RouteDests(tag, offset, limit));
                             }));
}

void bindWindow(host::Operations& ops, App& app) {
  ops.bind("WindowMinimise", [&app] { app.minimiseWindow(); });
  // Also after a refused start-up, whose page still has its close button.
  ops.bind("WindowClose", once(
                              app, [](App& a) { return &a; }, +[](App& a) { a.closeWindow(); }));
  ops.bind("WindowState", [&app] { return app.syncWindow(); });
  ops.bind("Quit", [&app] { app.quit(); });
}

// The window's own operations, which the page of a refused start-up still calls: its title bar
// minimises and closes the window, the window's state is asked, and the page says it is up.
constexpr std::array<std::string_view, 5> kWithoutStartUp = {"UIReady", "WindowMinimise",
                                                             "WindowClose", "WindowState", "Quit"};

// Every other operation waits for start-up, and after a refused one answers why, before it reads
// its arguments or touches anything: none has the engine or the data folder to work on, and the
// Guard service is not to be installed or repaired for a program that cannot run.
void refuseAfterARefusedStart(host::Operations& ops, App& app) {
  for (const std::string& name : ops.names()) {
    if (std::find(kWithoutStartUp.begin(), kWithoutStartUp.end(), name) != kWithoutStartUp.end())
      continue;
    ops.wrap(name, [&app](host::Handler run) -> host::Handler {
      return [&app, run = std::move(run)](const Context& ctx,
                                          const host::Args& args) -> Result<ojson::Value> {
        if (!app.waitStarted(ctx)) return Error(std::string(texts::kClosing));
        if (auto refused = app.startRefusal()) return *refused;
        return run(ctx, args);
      };
    });
  }
}

}  // namespace

void BindOperations(host::Operations& ops, App& app) {
  bindConnection(ops, app);
  bindSubscriptions(ops, app);
  bindUpdates(ops, app);
  bindOwn(ops, app);
  bindWindow(ops, app);
  BindSettingOperations(ops, [&app](const Context& ctx) -> SettingChanges* {
    return app.waitStarted(ctx) ? app.settingChanges() : nullptr;
  });
  BindGuardOperations(ops, app.guardControl());
  refuseAfterARefusedStart(ops, app);
}

Result<Boot> App::bootstrap(const Context& ctx) {
  if (!waitStarted(ctx)) return Error(std::string(texts::kClosing));
  if (!engine_) return Error(fatal());
  engine::Engine& e = *engine_;
  const auto& passport = brand::Current();
  Boot b;
  b.CoreVersion = parts_.coreFiles.BundledVersion();
  b.State = e.Snapshot();
  b.Settings = e.Settings();
  b.Subs = e.Subscriptions();
  b.Pings = e.Pings();
  b.Update = updater_->State();
  b.HWID = e.HWID();
  b.Guard = guardInfo(ctx);
  b.NetMode = e.NetworkMode();
  b.Window = syncWindow();
  b.Version = options_.version;
  b.AppName = passport.Name;
  b.Channel = passport.Channel;
  b.Fatal = fatal();
  b.JustUpdated = options_.flags.postUpdate;
  {
    std::lock_guard lock(mu_);
    b.PendingImport = std::exchange(pendingImport_, {});
  }
  b.UpdateFailure = update::TakeFailure();
  return b;
}

void App::uiReady() {
  if (options_.pageUp) options_.pageUp();
  // The page listens for events from now on; a link that came after its start-up record was
  // taken goes to it now.
  std::string late;
  {
    std::lock_guard lock(mu_);
    pageListens_ = true;
    late = std::exchange(pendingImport_, {});
  }
  if (!late.empty()) emit("import", ojson::Value(late));
  // A refused start marks nothing in a data folder it may not write.
  if (started() && !engine()) return;
  std::call_once(ready_, [this] { update::ConfirmHealthy(options_.version); });
}

std::string App::logText() {
  std::string text = engine_->log().Text();
  const std::string guard = guardclient::LogTail(options_.guardLog, kGuardLogText);
  if (!guard.empty()) text += std::string(texts::kGuardLogSeparator) + guard;
  return text;
}

void App::uiLog(std::string_view text) {
  engine_->log().Add(std::string(texts::kPageLine) +
                     std::string(wholeCharacters(text, kPageLineBytes)));
}

desktop::RunningApp App::pickApp() {
  host::Host* h = host();
  if (!h) return {};
  // Programs by what they are: ELF executables (position-independent ones are told apart by
  // newer MIME data, and read as shared objects by older) and scripts.
  const host::FileFilter programs{texts::kPickFilter,
                                  "",
                                  {"application/x-executable", "application/x-pie-executable",
                                   "application/x-sharedlib", "application/x-shellscript"}};
  const std::string path = h->openFile(texts::kPickTitle, {programs});
  if (path.empty()) return {};
  return {std::filesystem::path(path).filename().string(), path, desktop::AppTitle(path),
          desktop::AppIcon(path)};
}

void App::openLogs() {
  const std::string folder = appdir::Sub("logs");
  if (options_.openFolder) {
    options_.openFolder(folder);
  } else {
    desktop::OpenPath(folder);
  }
}

void App::minimiseWindow() {
  if (host::Host* h = host()) h->minimise();
  syncWindowSoon();
}

void App::closeWindow() {
  if (!engine_ || !engine_->Settings().CloseToTray) {
    quit();
    return;
  }
  if (host::Host* h = host()) hideToTray(*h);
}

RoutesView App::routesInfo() {
  engine::Engine& e = *engine_;
  return {e.RoutePacks(), e.RouteHits(), e.RouteSyncState()};
}

RoutesView App::syncRoutePacks(const Context& ctx) {
  engine_->SyncRoutes(ctx, true);
  return routesInfo();
}

engine::HealthView App::healthInfo() {
  if (!brand::IsDev()) return {};
  return {engine_->HealthLog(), engine_->HealthBusy()};
}

void App::sendHealthNow() {
  if (!brand::IsDev()) return;
  tasks_.spawn([this](const Context&) { engine_->SendHealthNow(); });
}

void App::disconnect() {
  tasks_.spawn([this](const Context&) { engine_->Disconnect(); });
}

engine::ConnCheck App::checkConnection() {
  // The page's wait, not the program's life, bounds the check.
  return engine_->CheckConnection(Context::background().withTimeout(kCheckLimit));
}

GuardInfo App::guardInfo(const Context& ctx) {
  return guardControl_.status(ctx);
}

}  // namespace tw::app
