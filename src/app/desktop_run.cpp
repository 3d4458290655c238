#include "app/desktop_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/app.h"
#include "app/notices.h"
#include "app/operations.h"
#include "app/tray.h"
#include "app/tray_mainloop.h"
#include "core/files.h"
#include "desktop/instance.h"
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

// The tray comes once the page's first screen is up, or this long after start-up made it when
// the page never says so.
constexpr std::chrono::seconds kPageWait{10};

}  // namespace

int RunDesktop(const std::vector<std::string>& args, const LaunchFlags& flags) {
  const auto& passport = brand::Current();
  desktop::OwnWindow own;
  host::Operations ops;

  // The tray and the notices reach GTK only through this, on the window's main loop; it
  // outlives the application that holds them.
  MainLoopCalls mainLoop(kPageWait);
  std::unique_ptr<App> app;
  // The launches that come in before the application exists find none and only end.
  std::atomic<App*> live{nullptr};
  auto instance =
      desktop::InstanceServer::claim(passport.InstanceID, [&live](std::vector<std::string> later) {
        if (App* a = live.load()) a->secondInstance(later);
      });
  if (instance.ok() && !instance.value()) {
    Status forwarded = desktop::ForwardToInstance(passport.InstanceID, args);
    return forwarded.ok() ? 0 : 1;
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
  live = app.get();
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
