// The application object: made at the entry and alive for the whole process. It owns the store,
// the engine, the updater, the Guard control, the tray and the window watcher, and its hooks are
// what the window calls: start-up once the window exists, page ready, the close request,
// shutdown, and a second launch of the program.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop.h"
#include "app/entry.h"
#include "app/guardctl.h"
#include "app/notices.h"
#include "app/settings_change.h"
#include "app/sink.h"
#include "app/views.h"
#include "app/watch.h"
#include "core/files.h"
#include "desktop/apps.h"
#include "desktop/window.h"
#include "engine/engine.h"
#include "guardclient/client.h"
#include "host/host.h"
#include "ojson/ojson.h"
#include "store/store.h"
#include "update/feed.h"
#include "update/updater.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/tasks.h"

namespace tw::app {

// The tray as the application drives it; any thread may call it.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void setState(const engine::Snapshot& state) = 0;
  // The icon and its menu exist: the last state given before shows now.
  virtual void onReady() = 0;
  // The mode chosen in the menu, set as the page sets it, in a task of the tray's own.
  virtual void setMode(const std::string& mode) = 0;
  // The mode items ticked as the settings say.
  virtual void syncMode() = 0;
  virtual void close() = 0;
  // The desktop shows the icon, so a window hidden in the tray can be brought back.
  virtual bool onDesktop() { return true; }
};

class TrayActions;

struct AppOptions {
  std::string version;
  LaunchFlags flags;
  std::shared_ptr<TimeSource> clock;  // null: the real clock
  store::Options store;
  engine::Options engine;  // its clock is set to the application's
  update::Feed feed;       // the update channel
  std::string crashFile;   // empty: the data folder's "crash.txt"
  std::string guardLog;    // empty: the Guard service's log in its install folder
  // Shows a folder to the user; empty: the user's file manager.
  std::function<void(const std::string& folder)> openFolder;
  // Told each time the page says its first screen is up; none: nobody waits for it.
  std::function<void()> pageUp;
};

class App {
 public:
  // The parts the application cannot run without; each outlives the App.
  struct Parts {
    guardclient::Client& guard;
    std::shared_ptr<guardclient::Client> guardShared;  // the same client, handed to the engine
    core::Files& coreFiles;
    Desktop& desktop;
    desktop::OwnWindow& window;
    // Makes the tray once start-up comes to it; it may call showWindow and quit.
    std::function<std::unique_ptr<Tray>(App&)> makeTray;
    // Makes the desktop notices with the application made; none: no notice shows.
    std::function<std::unique_ptr<Notifier>(App&)> makeNotifier = nullptr;
  };

  App(AppOptions options, Parts parts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The window's hooks.
  host::Hooks hooks();
  void startup(const Context& ctx, host::Host& host);
  // 980x660 and centred on a small screen. Named for the page's readiness it once waited for,
  // it runs as soon as the window is made, before it shows and its page loads: a resize that
  // raced the page's first frames could leave the window's drawing frozen for good.
  void domReady(host::Host& host);
  bool beforeClose(host::Host& host);
  void shutdown(host::Host& host);
  void secondInstance(const std::vector<std::string>& args);
  void showWindow();

  // The one event sink: held while the window is hidden, else sent to the page; it also
  // drives the tray, the notices and the update block's release.
  void emit(std::string_view name, const ojson::Value& payload);
  // The one-time notice when the window is first hidden in the tray.
  void trayHint();
  // What the tray's menu does here.
  TrayActions& trayActions();
  // A line for the engine's log once there is one (before that it goes nowhere).
  void logLine(std::string_view line);

  // The window's state: read, applied, and when it changed told to the page with the replay.
  std::string syncWindow();
  void syncWindowSoon() { watch_.kick(); }
  void watchWindow(const Context& ctx);

  // Waits until start-up has made the engine and the updater, or refused to start (then fatal()
  // says why and engine() stays null); false when the context ended.
  bool waitStarted(const Context& ctx);
  // Exists once waitStarted has answered true.
  engine::Engine* engine() { return enginePtr_.load(); }
  // The page's setting changes: exist once waitStarted has answered true.
  SettingChanges* settingChanges() { return changesPtr_.load(); }
  GuardControl& guardControl() { return guardControl_; }
  std::string fatal() const;
  // Why start-up refused to start, once it has; nothing while it runs or when it made the engine.
  std::optional<Error> startRefusal() const;
  bool hidden() const { return hidden_; }
  void setHidden(bool h) { hidden_ = h; }
  bool quitting() const { return quitting_; }
  // Quitting: wasConnected cleared, then the main loop ends and shutdown follows.
  void quit();
  // Exists once waitStarted has answered true.
  update::Updater* updater() { return started() ? updater_.get() : nullptr; }

  // The page's own operations; BindOperations (operations.h) binds them with the forwards.
  // Those that read the engine run only once waitStarted has answered true.
  // The start-up record; waits for start-up, and the pending import and the update failure go
  // to the first call only. An error when the context ends first.
  Result<Boot> bootstrap(const Context& ctx);
  // The first call of the process marks this build as come up; later calls do nothing.
  void uiReady();
  std::string logText();
  void uiLog(std::string_view text);
  // A program the user picks in the file dialog; all empty when the dialog gave none.
  desktop::RunningApp pickApp();
  std::vector<desktop::RunningApp> runningApps() { return apps_.RunningApps(); }
  void openLogs();
  void minimiseWindow();
  // The page's close button: quits, or with close-to-tray hides the window.
  void closeWindow();
  RoutesView routesInfo();
  // A catalogue check asked for by the user, waited for.
  RoutesView syncRoutePacks(const Context& ctx);
  engine::HealthView healthInfo();
  // Both start a task and return at once.
  void sendHealthNow();
  void disconnect();
  // With a deadline of its own, whoever asks.
  engine::ConnCheck checkConnection();

 private:
  void startSteps(const Context& run, host::Host& host);
  // Stops start-up and waits until it has returned.
  void endStartup();
  Status makeEngine();
  void markStarted();
  void refuseStart(const Error& error);
  void makeUpdater();
  void unpackCore();
  void startLoops();
  void automaticConnect(const store::Settings& s);
  void pingOnStart(const Context& bg);
  PingFunction startupPing(Clock::time_point end);
  void afterRestorePing();
  host::Host* host() const { return host_.load(); }
  engine::Hooks engineHooks();
  bool started() const;
  void hideToTray(host::Host& host);
  void showIfAsked();
  GuardInfo guardInfo(const Context& ctx);

  AppOptions options_;
  Parts parts_;
  const std::shared_ptr<TimeSource> clock_;
  WindowWatch watch_;
  PageOrder order_{watch_};
  class GuardFacts;
  const std::unique_ptr<GuardFacts> guardFacts_;
  GuardControl guardControl_;
  class SinkFacts;
  const std::unique_ptr<SinkFacts> sinkFacts_;
  class TrayBridge;
  const std::unique_ptr<TrayBridge> trayBridge_;

  // The window lives until the host returns from its main loop, just after shutdown: shutdown
  // takes it from the threads that send to it (under the lock, so none is halfway through a
  // send) and joins the tasks that hold it.
  std::atomic<host::Host*> host_{nullptr};
  std::shared_mutex hostMu_;
  std::atomic<bool> hidden_{false};
  std::atomic<bool> quitting_{false};

  // Torn down in the reverse order of what calls what: the updater and the engine send their
  // events into the sink until their last task has ended, and the sink hands them on to the tray
  // and the notices, so each of these outlives what calls it. The sink's own checks, which read
  // the engine, end before it (stop()).
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<update::Updater> updater_;
  std::unique_ptr<SettingChanges> changes_;
  // What other threads read of the engine, the tray and the setting changes once start-up has
  // made them.
  std::atomic<engine::Engine*> enginePtr_{nullptr};
  std::atomic<SettingChanges*> changesPtr_{nullptr};
  std::atomic<Tray*> trayPtr_{nullptr};

  mutable std::mutex mu_;  // guards fatal_, started_, pendingImport_ and pageListens_
  std::condition_variable startedCv_;
  bool started_ = false;
  std::string fatal_;
  std::string
      pendingImport_;         // handed out by the first start-up record, or at the page's readiness
  bool pageListens_ = false;  // the page has said it is ready: events reach its listeners
  std::atomic<bool> showAsked_{false};  // a later launch asked for the window before it existed
  std::once_flag ready_;
  desktop::AppList apps_;

  // Start-up runs on a thread of the window's while the window's own thread may already shut
  // the program down: shutdown cancels stopping_, at which start-up stops at its next step, and
  // waits on startupMu_, which start-up holds for its whole run, before it touches what start-up
  // builds.
  const Context stopping_ = Context::background().withCancel();
  std::mutex startupMu_;

  // Background work: the loops end with bg_; the window tasks (showing it) with tasks_.
  std::optional<TaskGroup> bg_;
  TaskGroup cleanup_;
  TaskGroup tasks_;
};

}  // namespace tw::app
