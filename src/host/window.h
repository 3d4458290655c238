// The program's window: a GTK window holding a WebKit web view that shows the page from the
// page's own scheme (nothing listens on a network port), with the page's calls and events going
// through window.twHost (docs/host-contract.md).
//
// GTK and WebKit are used on the thread that runs RunWindow only. The page's calls run on
// workers; events from any thread reach the page through one queue, in order. The window stays
// on its page: navigation elsewhere and new windows are refused (web addresses go to the
// browser instead), and messages are taken only from the bridge script of the main frame.
#pragma once

#include "desktop/window.h"
#include "host/assets.h"
#include "host/browser.h"
#include "host/host.h"
#include "host/operations.h"

namespace tw::host {

struct HostSetup {
  WindowOptions window;
  AssetTable assets;
  Hooks hooks;
  const Operations* operations = nullptr;  // none: every call is an unknown operation
  BrowserLauncher* browser = nullptr;      // none: the desktop's default browser
  desktop::OwnWindow* own = nullptr;       // the window is registered there while it exists
  LogFn log;                               // none: standard error
};

// The error code of a run without a display to open the window on.
inline constexpr const char* kNoDisplayCode = "host.no-display";

// Opens the window and runs the main loop until Host::quit, SIGTERM or SIGINT, or a close
// request the close hook allows; then runs the shutdown hook and waits for the page's calls and
// the hooks' threads. Fails when the window cannot be opened.
Status RunWindow(const HostSetup& setup);

// WebKit serves its remote inspector, which reads and drives the page, to whoever reaches the
// address WEBKIT_INSPECTOR_SERVER or WEBKIT_INSPECTOR_HTTP_SERVER names: a build without
// developer tools takes both away. It changes the environment that WebKit's processes inherit:
// call it before the process has a second thread.
void KeepInspectorClosed();

}  // namespace tw::host
