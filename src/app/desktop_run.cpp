#include "app/desktop_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "app/app.h"
#include "app/operations.h"
#include "core/files.h"
#include "desktop/instance.h"
#include "guardsvc/install.h"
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

// Until the tray comes, the application drives none.
class NoTray final : public Tray {
 public:
  void setState(const engine::Snapshot&) override {}
  void close() override {}
};

// The window framework's failure, for whoever looks after a program that never showed.
void writeFatal(const std::string& text) {
  const std::string folder = appdir::Sub("logs");
  int fd = ::open((folder + "/fatal.txt").c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

}  // namespace

int RunDesktop(const std::vector<std::string>& args, const LaunchFlags& flags) {
  const auto& passport = brand::Current();
  desktop::OwnWindow own;
  host::Operations ops;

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

  auto guard = std::make_shared<guardsvc::Client>(
      guardsvc::ApplicationClientOptions(guardsvc::SystemdManager(passport)));
  core::Files coreFiles(appdir::Dir() + "/core", core::EmbeddedBundle());
  SystemDesktop desktopParts;
  AppOptions options;
  options.version = TW_VERSION;
  options.flags = flags;
  options.feed = update::BuildFeed();
#if TW_TEST_BUILD
  if (Status test = ApplyTestOptions(options); !test.ok()) {
    std::fprintf(stderr, "%s\n", test.error().text().c_str());
    return 1;
  }
#endif
  app = std::make_unique<App>(std::move(options),
                              App::Parts{*guard, guard, coreFiles, desktopParts, own,
                                         [](App&) { return std::make_unique<NoTray>(); }});
  live = app.get();
  BindOperations(ops, *app);

  host::HostSetup setup;
  setup.window.title = passport.Name;
  setup.window.webDataDir = appdir::Sub("webview");
  setup.window.devTools = TW_WEB_DEVTOOLS;
  setup.assets = PageAssets();
  setup.operations = &ops;
  setup.own = &own;
  setup.window.startHidden = flags.autostarted;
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
