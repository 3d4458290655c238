// The window the program runs in, as the application sees it: the window's operations, the
// options it is made with and the hooks it calls. The GTK window (window.h) and the tests' fake
// (fake_host.h) both implement Host.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/window.h"
#include "ojson/ojson.h"
#include "util/context.h"
#include "util/result.h"

namespace tw::host {

// A screen in logical pixels.
struct Screen {
  int x = 0, y = 0, width = 0, height = 0;
  bool current = false;  // the window is on it
  bool primary = false;
};

// One line of the open-file dialog's filter list: the text shown, a glob ("*.txt") and the
// MIME types it also takes (executables carry no extension to match). Empty parts are left out.
struct FileFilter {
  std::string name;
  std::string pattern;
  std::vector<std::string> mimeTypes;
};

// The window's operations. Every call may come from any thread; the GTK window runs them on its
// own thread and waits for them, so a call returns once it has taken effect (or, after the
// window is gone, at once and without effect).
class Host {
 public:
  virtual ~Host() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimise() = 0;
  virtual void unminimise() = 0;
  // Sizes below the minimum of the window's options are raised to it.
  virtual void resize(int width, int height) = 0;
  // Centres the window on the screen it is on (before it shows, the screen it opens on).
  virtual void centre() = 0;
  // Ends the main loop without asking the close hook; the shutdown hook follows.
  virtual void quit() = 0;
  virtual std::vector<Screen> screens() = 0;
  // Shows, restores and raises the window with the focus.
  virtual void raise() = 0;
  virtual desktop::WindowFacts state() = 0;
  // The clipboard's text; the empty text when it holds none.
  virtual Result<std::string> clipboardRead() = 0;
  virtual Status clipboardWrite(std::string_view text) = 0;
  // The chosen file's path; empty when the dialog was cancelled or failed.
  virtual std::string openFile(std::string_view title, const std::vector<FileFilter>& filters) = 0;
  // Hands an http or https address (any letter case) to the browser; other addresses fail.
  virtual Status openURL(std::string_view url) = 0;
  // Sends the named event with its payload to the page; events keep the order of the calls.
  virtual void emit(std::string_view name, const ojson::Value& payload) = 0;
};

// How the window is made.
struct WindowOptions {
  std::string title;
  int width = 1200, height = 760;
  int minWidth = 980, minHeight = 660;
  bool startHidden = false;
  // The web view's own data (its caches and storage) go here; the folder is made when missing.
  std::string webDataDir;
  // The web inspector and the context menu; off in release builds.
  bool devTools = false;
  // WebKit's automation may drive this window (WebKitWebDriver's sessions get the window's one
  // view). Only the test build sets it, and only when its environment asks.
  bool automation = false;
  // When set, the main loop's stalls past kStallNoted are appended to this file, a line each:
  // "<CLOCK_MONOTONIC ms> <stall ms>". Only the test build sets it.
  std::string stallLog;
};

// What the application hangs on the window. Each may be empty.
struct Hooks {
  // The window exists, not shown yet and its page not loaded; on the window's thread, where the
  // Host's calls take effect at once. A size set here is the page's from its first frame.
  std::function<void(Host&)> windowMade;
  // Once the window exists, on a thread of its own; the context ends when the program quits.
  std::function<void(const Context&, Host&)> startup;
  // The page has loaded; on a thread of its own.
  std::function<void(Host&)> pageReady;
  // The window manager asks to close the window; on the window's thread, so keep it short.
  // True keeps the window; false ends the main loop.
  std::function<bool(Host&)> beforeClose;
  // The main loop has ended; the window still exists, calls on it do nothing.
  std::function<void(Host&)> shutdown;
};

// A line for the program's log.
using LogFn = std::function<void(std::string_view)>;

}  // namespace tw::host
