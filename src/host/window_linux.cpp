/*
 * Runs the window on GTK's main loop and lets other threads work with it. RunWindow makes a
 * GtkHost, open() builds the window and its view, and run() stays in the loop until something
 * quits it, then closes the queues and waits for the workers. Calls from other threads become jobs
 * in calls_, and page events become scripts in events_; idle sources drain both on the window's
 * thread. Page messages enter at onMessage and are answered through a PendingReply on that same
 * thread. A few window facts are kept in atomics, so that they can be read without a trip through
 * the queue.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/bridge.h"
#include "host/dispatcher.h"
#include "host/events.h"
#include "host/fifo.h"
#include "host/painting.h"
#include "host/window.h"
#include "util/fd.h"
#include "util/tasks.h"

// X11's headers come last and their macros that clash with the program's names go.
#include <gdk/gdkx.h>
#undef Status
#undef Bool
#undef None
#undef True
#undef False
#undef Always

namespace tw::host {

namespace {

// Limits one pass, so that a flood of jobs lets the loop serve its other sources in between: 100
// waiting jobs run as 64 and then 36.
constexpr size_t kCallsPerDrain = 64;
// The stall meter's tick, and the lateness it notes.
constexpr std::chrono::milliseconds kStallTick{10};
constexpr std::chrono::milliseconds kStallNoted{16};
// Limits the size of one script: 600 waiting events go to the page as 256, 256 and 88.
constexpr size_t kEventsPerDrain = 256;
constexpr int kTeardownIterations = 10000;
// Loads of the page after its process died, in a row without one that finished.
constexpr int kPageReloads = 3;

Error errWindowGone() {
  return Error("окно программы закрыто");
}

// Gives up one reference rather than destroying the object, which lives on while GTK or WebKit
// hold theirs.
template <class T>
struct GObjectFree {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
// Takes over the reference it is given and adds none, so it must be made from a new object, not
// from a borrowed pointer.
template <class T>
using GPtr = std::unique_ptr<T, GObjectFree<T>>;

// Text handed over by GLib or JavaScriptCore must go back through g_free, not delete.
struct GFreeChars {
  void operator()(char* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeChars>;

// An answer that comes later from another thread: the first answer wins; one that never comes
// is replaced by the window's closing.
class Later {
 public:
  void give(Result<std::string> r) {
    {
      std::lock_guard lock(mu_);
      // An answer from the clipboard or the dialog can race with abandonLaters(); whichever comes
      // second is dropped here.
      if (value_) return;
      value_.emplace(std::move(r));
    }
    // Notified after the lock is released, so the waiter does not wake only to block on mu_.
    cv_.notify_all();
  }
  Result<std::string> wait() {
    std::unique_lock lock(mu_);
    // The predicate also covers an answer given before the wait began, whose notification nobody
    // heard.
    cv_.wait(lock, [&] { return value_.has_value(); });
    // Copied rather than moved out, so value_ stays set and a later give() still finds the place
    // taken.
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<std::string>> value_;
};

// A message's reply, answered on the window's thread only. Whoever answers also lets go of the
// WebKit objects there; a reply the window never answers (the program ends first) is left to the
// process's end rather than released on a worker.
class PendingReply {
 public:
  // The message handler only borrows both objects, so references are taken here; an answer that
  // comes after the handler has returned still finds them alive.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)),
        ctx_(static_cast<JSCContext*>(g_object_ref(ctx))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() = default;

  void answer(const std::string& text) {
    // reply_ is null once answered or abandoned, which makes a second answer do nothing.
    if (!reply_) return;
    GPtr<JSCValue> value(jsc_value_new_string(ctx_, text.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
    // The value is released before the context it was made in.
    value.reset();
    webkit_script_message_reply_unref(reply_);
    g_object_unref(ctx_);
    reply_ = nullptr;
    ctx_ = nullptr;
  }
  // Only forgets the pointers and drops no reference, because it is called on a worker when the
  // queue has refused the answer.
  void abandon() {
    reply_ = nullptr;
    ctx_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

// The public operations may be called from any thread and reach GTK through onMain() or askMain();
// the private ones that touch GTK expect to be on the window's thread already. The object keeps a
// reference to the HostSetup, which must therefore outlive it.
class GtkHost final : public Host,
                      public desktop::WindowControl,
                      public std::enable_shared_from_this<GtkHost> {
 public:
  // The constructing thread is taken for the window's thread, so the object must be made where the
  // main loop will run. The two wake functions only add an idle source, which GLib allows from any
  // thread, and so keep Fifo's rule that a wake does not drain at once. They use the default
  // priority, ahead of GLib's usual idle work.
  explicit GtkHost(const HostSetup& setup)
      : setup_(setup),
        mainThread_(std::this_thread::get_id()),
        calls_([this] { g_idle_add_full(G_PRIORITY_DEFAULT, drainCalls, this, nullptr); }),
        events_([this] { g_idle_add_full(G_PRIORITY_DEFAULT, drainEvents, this, nullptr); }),
        dispatcher_(setup.operations ? *setup.operations : noOperations_,
                    [this](std::string_view line) { log(line); }),
        token_(NewToken()) {}
  ~GtkHost() override;

  Status open();
  void run();

  // Host
  void show() override;
  void hide() override;
  void minimise() override;
  void unminimise() override;
  void resize(int width, int height) override;
  void centre() override;
  void quit() override;
  std::vector<Screen> screens() override;
  void raise() override;
  desktop::WindowFacts state() override;
  Result<std::string> clipboardRead() override;
  Status clipboardWrite(std::string_view text) override;
  std::string openFile(std::string_view title, const std::vector<FileFilter>& filters) override;
  Status openURL(std::string_view url) override;
  void emit(std::string_view name, const ojson::Value& payload) override;

  // desktop::WindowControl
  void present() override { raise(); }
  bool visible() override { return mapped_.load(); }
  bool minimised() override { return iconified_.load(); }
  bool active() override { return active_.load(); }

 private:
  void log(std::string_view line) const;
  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }
  // Runs fn on the window's thread and waits for it; false when the window is gone first.
  bool onMain(const std::function<void()>& fn);
  // Starts an answer that the window's thread gives later, and waits for it.
  Result<std::string> askMain(const std::function<void(std::shared_ptr<Later>)>& start);
  void abandonLaters();

  void makeWindow();
  void makeView();
  void allowAutomation();
  void connectSignals();
  void close();

  // On the window's thread.
  void readClipboard(std::function<void(Result<std::string>)> done);
  void chooseFile(const std::string& title, const std::vector<FileFilter>& filters,
                  std::function<void(Result<std::string>)> done);
  void beginDrag();
  void doResize(int width, int height);
  void setFixedSize(int width, int height);
  GdkMonitor* windowMonitor();
  void doCentre();
  void doRaise();
  void onMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void answerFromWorker(const std::shared_ptr<PendingReply>& reply, Answer a);
  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void serve(WebKitURISchemeRequest* request);
  void loadChanged(WebKitLoadEvent event);
  void pageProcessEnded(WebKitWebProcessTerminationReason why);

  static gboolean noteStall(gpointer self);
  static gboolean drainCalls(gpointer self);
  static gboolean drainEvents(gpointer self);

  const HostSetup& setup_;
  const std::thread::id mainThread_;
  Operations noOperations_;
  SystemBrowser systemBrowser_;
  Fifo<std::function<void()>> calls_;
  EventQueue events_;
  Dispatcher dispatcher_;
  TaskGroup hookTasks_;
  // Built into the bridge script by makeView() and given to OpenMessage with each message that is
  // checked.
  std::string token_;

  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  // Borrowed: once open() has put the view into the window, the window owns it.
  WebKitWebView* view_ = nullptr;
  GPtr<WebKitWebContext> context_;
  GPtr<WebKitUserContentManager> content_;
  std::vector<guint> signalSources_;

  // Written by signal handlers on the window's thread and read from others without a lock.
  std::atomic<bool> mapped_{false}, iconified_{false}, active_{false};
  std::atomic<bool> closed_{false};
  UniqueFd stallLog_;
  std::chrono::steady_clock::time_point lastTick_;
  std::mutex latersMu_;
  // Weak, because the waiting thread owns its answer; the list only lets close() reach those still
  // waiting.
  std::vector<std::weak_ptr<Later>> laters_;

  int width_ = 0, height_ = 0;  // the size asked for last
  int reloadsUnloaded_ = 0;     // page loads started anew since the page last finished loading
  // The last mouse button pressed on the page, for the title bar's drag.
  bool pressed_ = false;
  // A window move must be started with the button, root position and time of the real press, and
  // the page's drag message carries none of them.
  guint button_ = 0;
  int rootX_ = 0, rootY_ = 0;
  guint32 pressTime_ = 0;
};

GtkHost::~GtkHost() {
  // Does nothing after run(), which has closed already; it matters when open() failed and run()
  // was not reached.
  close();
  // Takes the view along as its child. view_ keeps its old value, but the closed event queue hands
  // drainEvents an empty script, so that callback does not use it.
  if (window_) gtk_widget_destroy(window_);
  // Let WebKit finish what destroying the view started, and run off the idle sources that point
  // here (the queues are closed, so they find nothing and end). Bounded: a source that keeps
  // coming back must not hold up the exit.
  for (int i = 0; i < kTeardownIterations && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (loop_) g_main_loop_unref(loop_);
}

void GtkHost::log(std::string_view line) const {
  if (setup_.log) {
    setup_.log(line);
  } else {
    // A string_view need not end in a zero byte, so the length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

bool GtkHost::onMain(const std::function<void()>& fn) {
  // On the window's thread fn runs in place: queueing it and waiting would block the very thread
  // that drains the queue. Before makeWindow() there is no window_, so fn is skipped and the
  // answer is false.
  if (onMainThread()) {
    if (window_) fn();
    return window_ != nullptr;
  }
  return RunAndWait(calls_, fn);
}

// start only sets the work going on the window's thread; the answer comes from a later GTK
// callback while the caller sleeps in wait(). It is meant for callers on other threads, since
// waiting on the window's thread would stop the loop that brings the answer.
Result<std::string> GtkHost::askMain(const std::function<void(std::shared_ptr<Later>)>& start) {
  auto later = std::make_shared<Later>();
  {
    std::lock_guard lock(latersMu_);
    // Nothing else removes finished entries, so without this the list would grow with every
    // request.
    std::erase_if(laters_, [](const auto& w) { return w.expired(); });
    laters_.push_back(later);
  }
  // Registering comes before the look at closed_, while close() sets closed_ before it empties the
  // list. Either abandonLaters() finds this entry and answers it, or closed_ is seen here; in the
  // other order a request could slip between the two and wait for ever.
  if (closed_ || !onMain([&] { start(later); })) return errWindowGone();
  return later->wait();
}

void GtkHost::abandonLaters() {
  std::vector<std::weak_ptr<Later>> all;
  {
    std::lock_guard lock(latersMu_);
    // The list is swapped out so that the answers are given without latersMu_ held.
    all.swap(laters_);
  }
  for (auto& w : all) {
    // A caller that has already left took its answer with it, and lock() gives null.
    if (auto l = w.lock()) l->give(errWindowGone());
  }
}

// Runs as the idle source that calls_ asked for. What it returns must follow take(): true means
// the queue still counts a drain as scheduled and will not wake again, so the source has to stay.
// Removing it then would strand the remaining jobs and their callers.
gboolean GtkHost::drainCalls(gpointer self) {
  auto* h = static_cast<GtkHost*>(self);
  std::vector<std::function<void()>> jobs;
  const bool more = h->calls_.take(jobs, kCallsPerDrain);
  // take() has released the queue's lock by now, so a job may push further jobs.
  for (auto& job : jobs) job();
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Joins the waiting events into one script, so a burst costs one evaluation. Each event's call has
// its own try block, so one that throws does not stop those behind it.
gboolean GtkHost::drainEvents(gpointer self) {
  auto* h = static_cast<GtkHost*>(self);
  std::string script;
  const bool more = h->events_.take(script, kEventsPerDrain);
  // The script is empty when the queue was shut or closed after this source was scheduled.
  if (!script.empty() && h->view_) {
    webkit_web_view_evaluate_javascript(h->view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// The order matters: the view needs its context and content manager, and the signals must be
// connected before the page is loaded, or its first navigation, load events and messages would go
// unseen. Unlike gtk_init, gtk_init_check returns on a missing display instead of ending the
// process.
Status GtkHost::open() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error("нет дисплея: окно программы открывается только в графическом сеансе",
                 kNoDisplayCode);
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  loop_ = g_main_loop_new(nullptr, FALSE);
  makeWindow();
  makeView();
  connectSignals();
  // A new widget's reference is floating; the container takes it and owns the view from here on.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Showing the window later does not show its children, so the view is shown on its own.
  gtk_widget_show(GTK_WIDGET(view_));
  // Before the page loads: a page laid out and drawn at one size and then resized draws twice,
  // and WebKit's frames could stop reaching the window after a resize that raced its first ones.
  if (setup_.hooks.windowMade) setup_.hooks.windowMade(*this);
  webkit_web_view_load_uri(view_, std::string(kStartPage).c_str());
  // With startHidden the page still loads, and the window waits for show() or raise().
  if (!setup_.window.startHidden) gtk_widget_show(window_);
  return {};
}

void GtkHost::makeWindow() {
  const WindowOptions& o = setup_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  // Not resizable by the user: the window manager is given a minimum and maximum of the current
  // size. (A GTK window that is not resizable at all would not shrink for resize() either.)
  setFixedSize(std::max(o.width, o.minWidth), std::max(o.height, o.minHeight));
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  GPtr<GtkCssProvider> css(gtk_css_provider_new());
  // The same black as the view's background in makeView(), so the window shows no other colour
  // before the page draws.
  gtk_css_provider_load_from_data(css.get(), "window { background-color: #000000; }", -1, nullptr);
  // The style context keeps a reference of its own, so css may be released at the end of the
  // function.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Builds from the inside out: data manager, web context, content manager, settings, view. The
// context, the content manager and the automation flag can be given to a view only while it is
// made, so they have to be settled first.
void GtkHost::makeView() {
  const WindowOptions& o = setup_.window;
  const std::string cache = o.webDataDir + "/cache";
  // 0700 keeps the folders made here to the user alone.
  if (!o.webDataDir.empty()) g_mkdir_with_parents(cache.c_str(), 0700);
  // Without a data folder the session is ephemeral, and WebKit writes none of its website data to
  // disk.
  GPtr<WebKitWebsiteDataManager> data(
      o.webDataDir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", o.webDataDir.c_str(),
                                            "base-cache-directory", cache.c_str(), nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(
      context_.get(), scheme.c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkHost*>(self)->serve(r); }, this,
      nullptr);
  // Marked as secure, the page's scheme may use what WebKit keeps for secure origins; marked as
  // CORS-enabled, it can be the target of cross-origin requests.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (o.automation) allowAutomation();

  content_.reset(webkit_user_content_manager_new());
  const std::string bridge = BridgeScript(token_, SoftwareGl(MachineGl()));
  // Injected at document start, so the bridge is in place before the page's own scripts run, and
  // into the top frame only, so embedded frames do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  // The content manager holds its own reference by now.
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, o.devTools);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.devTools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_zoom_text_only(settings, FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                       "user-content-manager", content_.get(), "settings", settings,
                                       "is-controlled-by-automation", o.automation, nullptr));
  g_object_unref(settings);
  GdkRGBA black = {0, 0, 0, 1};
  webkit_web_view_set_background_color(view_, &black);
}

// A session asks for a browsing context; the window has one view, the real one, so every session
// drives the page the user sees.
void GtkHost::allowAutomation() {
  webkit_web_context_set_automation_allowed(context_.get(), TRUE);
  log("автоматизация WebKit разрешена");
  g_signal_connect(
      context_.get(), "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        auto* h = static_cast<GtkHost*>(self);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, h->setup_.window.title.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // WebKit accepts only a view made as controlled by automation here; makeView() sets that
        // property from the same option that leads to this function.
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                           return static_cast<GtkHost*>(self)->view_;
                         }),
                         self);
        h->log("окном управляет автоматизация WebKit");
      }),
      this);
}

// Also keeps the size for doCentre(), which works from the size asked for rather than the one the
// window manager has applied so far.
void GtkHost::setFixedSize(int width, int height) {
  width_ = width;
  height_ = height;
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  // The hints go before the resize: with the old maximum still in force, growing from 1200x760 to
  // 1400x800 would be held at the old size.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  // The default size serves a window not shown yet, the resize below one that is already up.
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
}

void GtkHost::connectSignals() {
  // The signal's detail picks out this one handler name. The signal is connected before the name
  // is registered, so a message cannot arrive with nobody listening.
  const std::string detail = "script-message-with-reply-received::" + std::string(kHandlerName);
  g_signal_connect(content_.get(), detail.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<GtkHost*>(self)->onMessage(value, reply);
                     // TRUE tells WebKit that the message is handled and the reply may come later.
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_.get(), std::string(kHandlerName).c_str(), nullptr);

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                     return static_cast<GtkHost*>(self)->decide(d, t);
                   }),
                   this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     static_cast<GtkHost*>(self)->loadChanged(e);
                   }),
                   this);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self) -> gboolean {
                     // TRUE suppresses the menu, so it appears only with the developer tools on.
                     return !static_cast<GtkHost*>(self)->setup_.window.devTools;
                   }),
                   this);
  // Zoom stays at 1: the page is laid out for the window's fixed size.
  g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*) {
                     // Setting the level raises this notification again; the comparison ends the
                     // recursion on the second pass.
                     if (webkit_web_view_get_zoom_level(v) != 1.0)
                       webkit_web_view_set_zoom_level(v, 1.0);
                   }),
                   nullptr);
  g_signal_connect(view_, "event", G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer) -> gboolean {
                     return e->type == GDK_TOUCHPAD_PINCH;  // no pinch zoom
                   }),
                   nullptr);
  g_signal_connect(view_, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                     auto* h = static_cast<GtkHost*>(self);
                     // Remembered for beginDrag(), because the page's request to drag arrives as a
                     // message after the press has been handled.
                     h->pressed_ = true;
                     h->button_ = e->button;
                     h->rootX_ = static_cast<int>(e->x_root);
                     h->rootY_ = static_cast<int>(e->y_root);
                     h->pressTime_ = e->time;
                     // FALSE lets the press travel on to WebKit, so the page still gets its click.
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer self) -> gboolean {
                     static_cast<GtkHost*>(self)->pressed_ = false;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer self) {
        static_cast<GtkHost*>(self)->pageProcessEnded(why);
      }),
      this);

  g_signal_connect(
      window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
        auto* h = static_cast<GtkHost*>(self);
        // Without a hook the request is allowed, and the main loop ends.
        const bool keep = h->setup_.hooks.beforeClose && h->setup_.hooks.beforeClose(*h);
        if (!keep) g_main_loop_quit(h->loop_);
        return TRUE;  // the window is destroyed after the shutdown hook
      }),
      this);
  g_signal_connect(window_, "map-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     // Set from the display's events rather than in show() and hide(), so state()
                     // tells what has happened, not what was asked for.
                     static_cast<GtkHost*>(self)->mapped_ = true;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "unmap-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkHost*>(self)->mapped_ = false;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     static_cast<GtkHost*>(self)->iconified_ =
                         (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "notify::is-active",
                   G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer self) {
                     static_cast<GtkHost*>(self)->active_ = gtk_window_is_active(w) != FALSE;
                   }),
                   this);

  // GLib calls this from the main loop, not inside the signal handler, so quitting the loop here
  // is allowed. The source is kept, so its id is still valid when close() removes it, and a
  // repeated signal is caught as well.
  auto onSignal = +[](gpointer self) -> gboolean {
    g_main_loop_quit(static_cast<GtkHost*>(self)->loop_);
    return G_SOURCE_CONTINUE;
  };
  signalSources_.push_back(g_unix_signal_add(SIGTERM, onSignal, this));
  signalSources_.push_back(g_unix_signal_add(SIGINT, onSignal, this));
}

// A tick that comes late by more than kStallNoted was held up by work on the main loop.
gboolean GtkHost::noteStall(gpointer self) {
  auto* h = static_cast<GtkHost*>(self);
  const auto now = std::chrono::steady_clock::now();
  // With the last tick at 100 ms, one at 135 ms is 35 - 10 = 25 ms late and is noted; one at 120
  // ms is 10 ms late and is not.
  const auto late =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - h->lastTick_ - kStallTick);
  // Moved on before the early return, so each tick is measured from the one before it and one
  // stall is not counted again in the next.
  h->lastTick_ = now;
  if (late < kStallNoted) return G_SOURCE_CONTINUE;
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const std::string line = std::to_string(mono.tv_sec * 1000 + mono.tv_nsec / 1000000) + " " +
                           std::to_string(late.count()) + "\n";
  // The line goes out in a single write on a descriptor opened for appending, so it lands at the
  // end of the file.
  ssize_t written = ::write(h->stallLog_.get(), line.data(), line.size());
  (void)written;
  return G_SOURCE_CONTINUE;
}

void GtkHost::run() {
  if (!setup_.window.stallLog.empty()) {
    // O_NOFOLLOW refuses a symbolic link in the file's place. If the file cannot be opened, the
    // meter stays off and the program runs on.
    stallLog_ = UniqueFd(::open(setup_.window.stallLog.c_str(),
                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (stallLog_) {
      // Set right before the timer starts; otherwise the first tick would count as a huge stall.
      lastTick_ = std::chrono::steady_clock::now();
      signalSources_.push_back(
          g_timeout_add(static_cast<guint>(kStallTick.count()), &GtkHost::noteStall, this));
    }
  }
  if (setup_.hooks.startup) {
    // The task uses this object, which is sound because run() waits for hookTasks_ before it
    // returns.
    hookTasks_.spawn([this](const Context& ctx) { setup_.hooks.startup(ctx, *this); });
  }
  g_main_loop_run(loop_);
  // Must come before the waits below. A worker may be blocked on a job for the window's thread,
  // whose loop no longer runs; closing drops the job and lets the worker go, where waiting first
  // would never end.
  close();
  if (setup_.hooks.shutdown) setup_.hooks.shutdown(*this);
  dispatcher_.close();
  // Ends the context the startup hook was given, so a hook that watches it can finish before the
  // wait.
  hookTasks_.cancel();
  hookTasks_.wait();
}

// Stops taking work for the window's thread: queued jobs are dropped (their callers see the
// window gone), answers still expected are given up.
void GtkHost::close() {
  // Both run() and the destructor call this, and only the first call does the work. The flag is
  // set before the list is emptied further down, an order askMain() depends on.
  if (closed_.exchange(true)) return;
  // Covers the two signals and, when it runs, the stall timer; their callbacks use this object and
  // must not fire after it is gone.
  for (guint id : signalSources_) g_source_remove(id);
  signalSources_.clear();
  events_.close();
  calls_.close();
  abandonLaters();
  if (setup_.own) setup_.own->Unregister();
}

// The page's process is gone, and the window would show its last frame, frozen, for good: the
// page is loaded anew in a new process and rebuilds itself from the start-up record and the
// events, as at start. A page whose process dies again before it has loaded stays down after a
// few tries, so a page that kills its process does not spin.
void GtkHost::pageProcessEnded(WebKitWebProcessTerminationReason why) {
  const char* cause = why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "не хватило памяти"
                      : why == WEBKIT_WEB_PROCESS_CRASHED             ? "упал"
                                                                      : "остановлен";
  // No reload while the window is closing, nor when the process was ended through WebKit's own
  // API.
  if (closed_ || why == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    log(std::string("процесс страницы завершился: ") + cause);
    return;
  }
  // Deaths one to three in a row each start a new load; the fourth makes the count 4, which is
  // past the limit. A load that finishes sets the count back to zero in loadChanged().
  if (++reloadsUnloaded_ > kPageReloads) {
    log(std::string("процесс страницы завершился: ") + cause +
        "; страница снова не загрузилась, больше не перезагружаем");
    return;
  }
  log(std::string("процесс страницы завершился: ") + cause + "; загружаем страницу заново");
  // Shut at once rather than at the start of the new load, so events sent in between wait for the
  // new page instead of going to the dead one.
  events_.setPageReady(false);
  webkit_web_view_load_uri(view_, std::string(kStartPage).c_str());
}

void GtkHost::loadChanged(WebKitLoadEvent event) {
  // From here until the load finishes, events gather in the queue, since the new document has no
  // dispatcher to take them yet.
  if (event == WEBKIT_LOAD_STARTED) events_.setPageReady(false);
  if (event != WEBKIT_LOAD_FINISHED) return;
  reloadsUnloaded_ = 0;
  // Opening the queue also wakes the drainer for events that piled up during the load.
  events_.setPageReady(true);
  if (setup_.hooks.pageReady) {
    // Runs after every finished load, reloads after a dead process included, so the hook must
    // stand being called more than once.
    hookTasks_.spawn([this](const Context&) { setup_.hooks.pageReady(*this); });
  }
}

bool GtkHost::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // False leaves other decisions, such as those about responses, to WebKit's default. True at the
  // ends below means the decision has been settled here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  // Only a navigation may use the page's own address; a request for a new window is refused even
  // for that.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsPageAddress(uri)) {
    webkit_policy_decision_use(decision);
    return true;
  }
  webkit_policy_decision_ignore(decision);
  if (IsWebAddress(uri)) {
    // The launcher from the setup comes first, and the system's browser stands in when there is
    // none.
    BrowserLauncher& browser = setup_.browser ? *setup_.browser : systemBrowser_;
    if (auto s = OpenWebAddress(browser, uri); !s.ok()) log(s.error().text());
  } else {
    log("переход за пределы страницы отклонён");
  }
  return true;
}

void GtkHost::serve(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_uri(request);
  const std::string uri = raw ? raw : "";
  // An address outside the page and a path missing from the table both give null, and so the same
  // not-found error.
  const Asset* asset = IsPageAddress(uri) ? FindAsset(setup_.assets, AssetPathOf(uri)) : nullptr;
  if (!asset) {
    GError* err =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "нет такого файла страницы");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The stream reads the asset's bytes in place and is given no function to free them, so the
  // table's data must stay put until WebKit has read it.
  GPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr));
  GPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->size)));
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  // Text types get the charset added: "image/svg+xml" becomes "image/svg+xml; charset=utf-8",
  // while "image/png" stays as it is.
  const bool text =
      mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "image/svg+xml";
  soup_message_headers_append(headers, "Content-Type",
                              (text ? mime + "; charset=utf-8" : mime).c_str());
  // Holds WebKit to the declared type instead of guessing one from the content.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Takes a message only when the view is at the page's address, the value is a string and
// OpenMessage accepts it with this window's token. The body is then handled by kind, and each
// branch answers through the shared PendingReply, at once or later.
void GtkHost::onMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  const char* page = webkit_web_view_get_uri(view_);
  std::optional<Message> msg;
  if (page && IsPageAddress(page) && jsc_value_is_string(value)) {
    GChars text(jsc_value_to_string(value));
    msg = OpenMessage(text ? text.get() : "", token_);
  }
  if (!msg) {
    log("сообщение не от страницы программы пропущено");
    return;  // unanswered: WebKit gives the sender undefined
  }
  // Shared, because the answer callbacks are copied and may run after this handler has returned.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  const ojson::Object& body = msg->body.asObject();
  auto textMember = [&](std::string_view name) -> std::optional<std::string> {
    const ojson::Value* v = ojson::Find(body, name);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
  };
  auto answer = [pending](Answer a) { pending->answer(AnswerText(a)); };
  auto answerResult = [answer](const Result<std::string>& r) {
    if (r.ok()) return answer(Answer{true, ojson::Value(*r), {}});
    answer(Answer{false, {}, r.error().text()});
  };
  auto answerStatus = [answer](const Status& s) {
    answer(s.ok() ? Answer{} : Answer{false, {}, s.error().text()});
  };
  if (msg->kind == "invoke") {
    // Calls may be answered on a worker, so their answers go by answerFromWorker(); the other
    // kinds are answered on this thread.
    dispatcher_.dispatch(msg->body,
                         [this, pending](Answer a) { answerFromWorker(pending, std::move(a)); });
  } else if (msg->kind == "clipboardRead") {
    // Uses the callback form, as clipboardRead() would wait here, on the thread that has to
    // deliver the text.
    readClipboard(answerResult);
  } else if (msg->kind == "clipboardWrite") {
    auto text = textMember("text");
    // Already on the window's thread, so clipboardWrite() runs in place and its result can be
    // answered at once.
    answerStatus(text ? clipboardWrite(*text) : Status(Error("нет текста для буфера обмена")));
  } else if (msg->kind == "openURL") {
    auto url = textMember("url");
    answerStatus(openURL(url ? *url : ""));
  } else {
    // Every kind not named above ends up here and starts a drag, so a new kind needs its branch
    // before this one.
    beginDrag();
    answer(Answer{});
  }
}

void GtkHost::answerFromWorker(const std::shared_ptr<PendingReply>& reply, Answer a) {
  if (onMainThread()) return reply->answer(AnswerText(a));
  // The text is made on the calling thread, which leaves the window's thread only the handing
  // over.
  std::function<void()> job = [reply, text = AnswerText(a)] { reply->answer(text); };
  // A refused push means the queue is closed and the window's thread will not answer any more.
  if (!calls_.push(std::move(job))) reply->abandon();
}

void GtkHost::readClipboard(std::function<void(Result<std::string>)> done) {
  struct Request {
    std::function<void(Result<std::string>)> done;
  };
  // The C callback takes only a plain pointer, so the function travels in a heap object. release()
  // gives it up to GTK, and the callback's unique_ptr frees it after its single run.
  auto request = std::make_unique<Request>(Request{std::move(done)});
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<Request> r(static_cast<Request*>(data));
        // Null means the clipboard holds no text, which counts as an empty text and not as an
        // error.
        r->done(std::string(text ? text : ""));
      },
      request.release());
}

// Shows the dialog and returns at once; done gets the path from the response handler, or an empty
// one when nothing was accepted.
void GtkHost::chooseFile(const std::string& title, const std::vector<FileFilter>& filters,
                         std::function<void(Result<std::string>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN, "Открыть", "Отмена");
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    if (!f.pattern.empty()) gtk_file_filter_add_pattern(filter, f.pattern.c_str());
    for (const auto& mime : f.mimeTypes) gtk_file_filter_add_mime_type(filter, mime.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
  }
  struct Request {
    std::function<void(Result<std::string>)> done;
  };
  auto request = std::make_unique<Request>(Request{std::move(done)});
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Request> r(static_cast<Request*>(data));
                     std::string path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // Can be null even after accepting, when the choice has no local path; the
                       // result then stays empty.
                       GChars chosen(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                       if (chosen) path = chosen.get();
                     }
                     // A native dialog is not owned by its parent window, so the reference from
                     // its creation is dropped here, after the path has been copied out.
                     g_object_unref(d);
                     r->done(path);
                   }),
                   request.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkHost::beginDrag() {
  // The message may arrive after the button is up again, and then there is no press left to drag
  // by.
  if (!pressed_) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(button_), rootX_, rootY_,
                             pressTime_);
  // The window manager takes over the pointer for the move, so the release may not reach the view;
  // cleared here, an old press cannot start another drag.
  pressed_ = false;
}

void GtkHost::doResize(int width, int height) {
  const WindowOptions& o = setup_.window;
  // Each side is raised on its own: with the default minimum, 1200x500 becomes 1200x660.
  setFixedSize(std::max(width, o.minWidth), std::max(height, o.minHeight));
}

// The monitor the window is on; before it shows, the one it opens on: a window placed in the
// centre opens on the pointer's monitor.
GdkMonitor* GtkHost::windowMonitor() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  // The GdkWindow exists only once the widget has been realised, which tells a window already
  // placed from one not yet opened.
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    return gdk_display_get_monitor_at_window(display, gdk);
  }
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // Callers must take null: doCentre() falls back to other monitors, and screens() then marks none
  // as current.
  if (!pointer) return nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return gdk_display_get_monitor_at_point(display, x, y);
}

void GtkHost::doCentre() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = windowMonitor();
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  // The work area leaves out panels and docks, so the window is centred in the space that is free.
  gdk_monitor_get_workarea(monitor, &area);
  // For a 1200x760 window and a work area of 1920x1040 at (1920, 0), this gives x = 1920 + 360 =
  // 2280 and y = 140.
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width_) / 2,
                  area.y + (area.height - height_) / 2);
}

void GtkHost::doRaise() {
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // A current server time lets the window manager take this for the user's own request.
  guint32 time = GDK_CURRENT_TIME;
  // Only X11 has a server time to ask for; elsewhere GDK_CURRENT_TIME is passed on.
  if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
}

void GtkHost::show() {
  onMain([this] { gtk_widget_show(window_); });
}
void GtkHost::hide() {
  onMain([this] { gtk_widget_hide(window_); });
}
void GtkHost::minimise() {
  onMain([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
}
void GtkHost::unminimise() {
  onMain([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}
void GtkHost::resize(int width, int height) {
  onMain([=, this] { doResize(width, height); });
}
void GtkHost::centre() {
  onMain([this] { doCentre(); });
}
void GtkHost::quit() {
  onMain([this] { g_main_loop_quit(loop_); });
}
void GtkHost::raise() {
  onMain([this] { doRaise(); });
}

std::vector<Screen> GtkHost::screens() {
  std::vector<Screen> out;
  // The references stay good because onMain() returns only when the job has run or been dropped.
  // If it was dropped, the list comes back empty.
  onMain([&] {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* current = windowMonitor();
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      // Without a primary monitor set, the first one stands for it.
      out.push_back({g.x, g.y, g.width, g.height, m == current, primary ? m == primary : i == 0});
    }
  });
  return out;
}

desktop::WindowFacts GtkHost::state() {
  // Read from the atomics without going through the queue, so the answer does not wait for a busy
  // main loop.
  if (!mapped_ || iconified_) return {false, false};
  return {true, active_.load()};
}

Result<std::string> GtkHost::clipboardRead() {
  return askMain([this](std::shared_ptr<Later> later) {
    // The callback holds its own share of later, so an answer that arrives after the window's
    // closing released the caller still has somewhere to go.
    readClipboard([later](Result<std::string> r) { later->give(std::move(r)); });
  });
}

Status GtkHost::clipboardWrite(std::string_view text) {
  const std::string copy(text);
  if (!onMain([&] {
        GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // GTK makes its own copy of the text, so the local one may end with this call.
        gtk_clipboard_set_text(c, copy.c_str(), static_cast<gint>(copy.size()));
      }))
    return errWindowGone();
  return {};
}

std::string GtkHost::openFile(std::string_view title, const std::vector<FileFilter>& filters) {
  if (onMainThread()) return {};  // the dialog answers on this thread: it cannot be waited for here
  const std::string t(title);
  // Title and filters are captured by reference: chooseFile() is done with them before askMain()
  // starts to wait for the answer.
  auto r = askMain([&](std::shared_ptr<Later> later) {
    chooseFile(t, filters, [later](Result<std::string> path) { later->give(std::move(path)); });
  });
  // A window that closes under the open dialog looks like a cancelled choice.
  return r.ok() ? *r : std::string();
}

Status GtkHost::openURL(std::string_view url) {
  // Runs on the caller's thread, with no trip to the window's.
  BrowserLauncher& browser = setup_.browser ? *setup_.browser : systemBrowser_;
  return OpenWebAddress(browser, url);
}

void GtkHost::emit(std::string_view name, const ojson::Value& payload) {
  // The payload is encoded on the calling thread and only queued, so the call does not wait for
  // the page. A payload that cannot be encoded is logged and dropped, as emit() has no way to
  // report it.
  if (auto s = events_.push(name, payload); !s.ok())
    log("событие " + LoggedName(name) + " не отправлено: " + s.error().text());
}

}  // namespace

void KeepInspectorClosed() {
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

Status RunWindow(const HostSetup& setup) {
  auto host = std::make_shared<GtkHost>(setup);
  // On failure this returns before the window is registered, and the host's destructor clears up
  // what open() had made.
  TW_TRY(host->open());
  // Registered only once the window exists; close() takes the registration back when the loop
  // ends.
  if (setup.own) setup.own->Register(host);
  host->run();
  return {};
}

}  // namespace tw::host
