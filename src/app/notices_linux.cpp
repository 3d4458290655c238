// The notices through libnotify (org.freedesktop.Notifications). A click on a notice is its
// "default" action. Every libnotify call runs on the main loop.
#include <libnotify/notify.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/notices.h"
#include "app/texts.h"
#include "app/tray_mainloop.h"

namespace tw::app {

namespace {

constexpr const char* kInfoIcon = "dialog-information";
constexpr const char* kWarningIcon = "dialog-warning";
constexpr const char* kDefaultAction = "default";
constexpr const char* kOpenLabel = "Открыть";

// What the queued calls and libnotify's callbacks share, alive until the last of them is done.
struct Notices : std::enable_shared_from_this<Notices> {
  explicit Notices(DesktopNotifierOptions o) : options(std::move(o)) {}
  DesktopNotifierOptions options;
  bool started = false, failed = false, closed = false;  // main loop only, as is shown
  // The notices on screen: a notice keeps its click only while it is referenced.
  std::vector<NotifyNotification*> shown;

  void log(std::string_view why) const {
    if (options.log) options.log(std::string(texts::kNoticeNotShown) + std::string(why));
  }
  void forget(NotifyNotification* n) {
    auto it = std::find(shown.begin(), shown.end(), n);
    if (it == shown.end()) return;
    shown.erase(it);
    g_signal_handlers_disconnect_by_data(n, this);
    notify_notification_clear_actions(n);
    g_object_unref(n);
  }
};

bool readsMarkup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    markup = markup || std::string_view(static_cast<const char*>(c->data)) == "body-markup";
  g_list_free_full(caps, g_free);
  return markup;
}

std::string escaped(const std::string& text) {
  gchar* e = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(e);
  g_free(e);
  return out;
}

void onDefault(NotifyNotification*, char*, gpointer data) {
  auto* s = static_cast<Notices*>(data);
  if (s->options.onClick) s->options.onClick();
}

void onClosed(NotifyNotification* n, gpointer data) {
  // Not dropped inside its own signal: from the loop's next turn.
  auto* s = static_cast<Notices*>(data);
  s->options.main.later([self = s->shared_from_this(), n] { self->forget(n); });
}

class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(DesktopNotifierOptions o)
      : main_(o.main), s_(std::make_shared<Notices>(std::move(o))) {}
  ~DesktopNotifier() override {
    main_.run([s = s_] {
      s->options.main.check();
      s->closed = true;
      while (!s->shown.empty()) s->forget(s->shown.back());
    });
  }
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void notify(const Notice& notice) override {
    main_.run([s = s_, notice] { show(*s, notice); });
  }

 private:
  static void show(Notices& s, const Notice& notice) {
    s.options.main.check();
    if (s.closed) return;
    if (!s.started) {
      s.started = true;
      s.failed = !notify_init(s.options.appName.c_str());
    }
    if (s.failed) return s.log(texts::kNoticeNoService);
    // A server that reads markup in the text would take a server's name for markup.
    const std::string text = readsMarkup() ? escaped(notice.text) : notice.text;
    NotifyNotification* n = notify_notification_new(notice.title.c_str(), text.c_str(),
                                                    notice.warning ? kWarningIcon : kInfoIcon);
    notify_notification_add_action(n, kDefaultAction, kOpenLabel, onDefault, &s, nullptr);
    g_signal_connect(n, "closed", G_CALLBACK(onClosed), &s);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      s.log(error ? error->message : "");
      if (error) g_error_free(error);
      g_signal_handlers_disconnect_by_data(n, &s);
      g_object_unref(n);
      return;
    }
    s.shown.push_back(n);
  }

  MainLoopCalls& main_;
  std::shared_ptr<Notices> s_;
};

}  // namespace

std::unique_ptr<Notifier> NewDesktopNotifier(DesktopNotifierOptions options) {
  return std::make_unique<DesktopNotifier>(std::move(options));
}

}  // namespace tw::app
