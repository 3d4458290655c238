#include "app/desktop_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/notices.h"
#include "app/operations.h"
#include "app/tray.h"
#include "app/tray_mainloop.h"
#include "core/files.h"
#include "desktop/instance.h"
#include "engine/log.h"
#include "guardclient/install.h"
#include "update/feed.h"

#include "app/page.h"
#include "app/texts.h"
#include "appdir/appdir.h"
#include "brand/brand.h"
#include "desktop/window.h"
#include "host/window.h"
#if TW_TEST_BUILD
#include "app/test_options.h"
#endif

namespace tw::app {

namespace {

// The window framework's failure, for whoever looks after a program that never showed; never
// into a data folder that another user could read it from or plant things in.
void writeFatal(const std::string& text) {
  if (!appdir::CheckedDir()) return;
  const std::string folder = appdir::Sub("logs");
  int fd = ::open((folder + "/fatal.txt").c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

// A refusal to run that the user has to learn of: standard error, and the log of the data folder
// when the folder may be written.
void tellRefusal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  if (appdir::CheckedDir()) engine::Log(engine::DefaultLogPath()).Add(text);
}

// The tray comes once the page's first screen is up, or this long after start-up made it when
// the page never says so.
constexpr std::chrono::seconds kPageWait{10};

// The later launches, handed to the application once it exists: those that come while it is
// being made wait for it.
class LaunchInbox {
 public:
  void take(std::vector<std::string> args) {
    std::lock_guard lock(mu_);
    if (app_) {
      app_->secondInstance(args);
    } else {
      waiting_.push_back(std::move(args));
    }
  }
  void open(App& app) {
    std::lock_guard lock(mu_);
    app_ = &app;
    for (const auto& args : waiting_) app.secondInstance(args);
    waiting_.clear();
  }
  void close() {
    std::lock_guard lock(mu_);
    app_ = nullptr;
  }

 private:
  std::mutex mu_;  // the instance server hands over one launch at a time, so it is never contended
  App* app_ = nullptr;
  std::vector<std::vector<std::string>> waiting_;
};

}  // namespace

int RunDesktop(const std::vector<std::string>& args, const LaunchFlags& flags) {
  const auto& passport = brand::Current();
  desktop::OwnWindow own;
  host::Operations ops;

  // The tray and the notices reach GTK only through this, on the window's main loop; it
  // outlives the application that holds them.
  MainLoopCalls mainLoop(kPageWait);
  std::unique_ptr<App> app;
  LaunchInbox launches;
  auto instance = desktop::InstanceServer::claim(
      passport.InstanceID,
      [&launches](std::vector<std::string> later) { launches.take(std::move(later)); });
  // Without the lock another instance could be running on the same data folder.
  if (!instance.ok()) {
    const std::string text = texts::kStartFailed + instance.error().text();
    writeFatal(text);
    tellRefusal(text);
    return 1;
  }
  if (!instance.value()) {
    Status forwarded = desktop::ForwardToInstance(passport.InstanceID, args);
    if (forwarded.ok()) return 0;
    tellRefusal(texts::kStartFailed + forwarded.error().text());
    return 1;
  }

  auto guard = std::make_shared<guardclient::Client>(
      guardclient::ApplicationClientOptions(guardclient::SystemdManager(passport)));
  core::Files coreFiles(appdir::Dir() + "/core", core::EmbeddedBundle());
  SystemDesktop desktopParts;
  AppOptions options;
  options.version = TW_VERSION;
  options.flags = flags;
  options.feed = update::BuildFeed();
  options.pageUp = [&mainLoop] { mainLoop.pageUp(); };
#if TW_TEST_BUILD
  if (Status test = ApplyTestOptions(options); !test.ok()) {
    std::fprintf(stderr, "%s\n", test.error().text().c_str());
    return 1;
  }
#endif
  auto makeTray = [&mainLoop, &passport](App& a) -> std::unique_ptr<Tray> {
    Result<std::string> icons = WriteTrayIcons(appdir::Sub("icons"), TrayIcons());
    if (!icons.ok()) a.logLine(icons.error().text());
    const IndicatorOptions view{mainLoop, passport.ExeName, passport.Name,
                                icons.ok() ? icons.value() : std::string()};
    return std::make_unique<TrayController>(a.trayActions(), passport.Name, [view](TrayMenu& menu) {
      return NewIndicatorView(menu, view);
    });
  };
  auto makeNotifier = [&mainLoop, &passport](App& a) {
    return NewDesktopNotifier({mainLoop, passport.Name, [&a] { a.showWindow(); },
                               [&a](std::string_view line) { a.logLine(line); }});
  };
  app = std::make_unique<App>(std::move(options), App::Parts{*guard, guard, coreFiles, desktopParts,
                                                             own, makeTray, makeNotifier});
  // The application goes before the parts it borrows, which are made above, and no later launch
  // reaches it once it is going.
  struct AppEnd {
    LaunchInbox& launches;
    std::unique_ptr<App>& app;
    ~AppEnd() {
      launches.close();
      app.reset();
    }
  } appEnd{launches, app};
  launches.open(*app);
  BindOperations(ops, *app);

  host::HostSetup setup;
  setup.window.title = passport.Name;
  // A refused data folder gets none of the page's own data: it runs on nothing stored.
  if (appdir::CheckedDir()) setup.window.webDataDir = appdir::Sub("webview");
  setup.window.devTools = TW_WEB_DEVTOOLS;
  setup.assets = PageAssets();
  setup.operations = &ops;
  setup.own = &own;
  setup.window.startHidden = flags.autostarted;
#if TW_TEST_BUILD
  setup.window.automation = AutomationAsked();
  setup.window.stallLog = StallLog();
#endif
  setup.hooks = app->hooks();

  Status run = host::RunWindow(setup);
  if (run.ok()) return 0;
  writeFatal(run.error().text());
  if (run.error().is(host::kNoDisplayCode)) {
    std::fprintf(stderr, "%s\n", texts::noDisplay().c_str());
  } else {
    std::fprintf(stderr, "%s\n", run.error().text().c_str());
  }
  return 1;
}

}  // namespace tw::app
