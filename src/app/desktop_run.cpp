#include "app/desktop_run.h"

#include <atomic>
#include <cstdio>

#include "app/page.h"
#include "app/texts.h"
#include "appdir/appdir.h"
#include "brand/brand.h"
#include "desktop/window.h"
#include "host/window.h"

namespace tw::app {

namespace {

// The window's own operations until the application object takes them over.
void bindWindowOperations(host::Operations& ops, std::atomic<host::Host*>& window,
                          const desktop::OwnWindow& own) {
  auto with = [&window](auto fn) {
    return [&window, fn] {
      if (host::Host* h = window.load()) fn(*h);
    };
  };
  ops.bind("WindowMinimise", with([](host::Host& h) { h.minimise(); }));
  ops.bind("WindowClose", with([](host::Host& h) { h.quit(); }));
  ops.bind("Quit", with([](host::Host& h) { h.quit(); }));
  ops.bind("WindowState", [&own] {
    const desktop::WindowFacts f = own.WindowState();
    return std::string(!f.visible ? "hidden" : f.active ? "active" : "inactive");
  });
}

}  // namespace

int RunDesktop() {
  const auto& passport = brand::Current();
  desktop::OwnWindow own;
  std::atomic<host::Host*> window{nullptr};
  host::Operations ops;
  bindWindowOperations(ops, window, own);

  host::HostSetup setup;
  setup.window.title = passport.Name;
  setup.window.webDataDir = appdir::Sub("webview");
  setup.window.devTools = TW_WEB_DEVTOOLS;
  setup.assets = PageAssets();
  setup.operations = &ops;
  setup.own = &own;
  setup.hooks.startup = [&window](const Context&, host::Host& h) { window = &h; };
  setup.hooks.shutdown = [&window](host::Host&) { window = nullptr; };

  Status run = host::RunWindow(setup);
  if (run.ok()) return 0;
  if (run.error().is(host::kNoDisplayCode)) {
    std::fprintf(stderr, "%s\n", texts::noDisplay().c_str());
  } else {
    std::fprintf(stderr, "%s\n", run.error().text().c_str());
  }
  return 1;
}

}  // namespace tw::app
