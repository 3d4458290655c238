// The tray on the desktop: a StatusNotifierItem through libayatana-appindicator3, its menu
// exported over D-Bus from a GTK menu. Everything here runs on the main loop; the item's own
// clicks arrive there too.
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/texts.h"
#include "app/tray.h"
#include "app/tray_mainloop.h"

namespace tw::app {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// What the queued calls and the menu's signal handlers share; it lives until the last of them
// is done, so a call queued before the view went finds it still there.
struct Indicator {
  explicit Indicator(const IndicatorOptions& o)
      : main(o.main),
        id(o.id),
        iconDir(o.iconDir),
        icon(TrayIconName(TrayIcon::Off)),
        title(o.name) {}
  MainLoopCalls& main;
  std::mutex mu;             // guards menu only
  TrayMenu* menu = nullptr;  // none once closed: a late click asks nobody
  bool closed = false;       // main loop only, as are the widgets
  const std::string id, iconDir;
  std::string icon, iconText, title;  // as last shown, for an item made anew
  AppIndicator* item = nullptr;
  guint watch = 0;  // the desktop's tray watcher on the bus
  bool watcherThere = false;
  // The same for other threads; false until the bus has answered.
  std::atomic<bool> watcherSeen{false};
  guint registerCheck = 0;  // the pending look at whether the item registered
  int remade = 0;
  GtkWidget* gtkMenu = nullptr;
  GtkWidget* open = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* toggle = nullptr;
  GtkWidget* proxy = nullptr;
  GtkWidget* tun = nullptr;
  gulong proxyHandler = 0, tunHandler = 0;

  template <typename F>
  void ask(F f) {
    std::lock_guard lock(mu);
    if (menu) f(*menu);
  }
};

void onToggle(GtkMenuItem*, gpointer data) {
  static_cast<Indicator*>(data)->ask([](TrayMenu& m) { m.toggleClicked(); });
}
void onOpen(GtkMenuItem*, gpointer data) {
  static_cast<Indicator*>(data)->ask([](TrayMenu& m) { m.openClicked(); });
}
void onProxy(GtkMenuItem*, gpointer data) {
  static_cast<Indicator*>(data)->ask([](TrayMenu& m) { m.modeClicked("proxy"); });
}
void onTun(GtkMenuItem*, gpointer data) {
  static_cast<Indicator*>(data)->ask([](TrayMenu& m) { m.modeClicked("tun"); });
}
void onQuit(GtkMenuItem*, gpointer data) {
  static_cast<Indicator*>(data)->ask([](TrayMenu& m) { m.quitClicked(); });
}

GtkWidget* addItem(GtkWidget* menu, std::string_view label) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GtkWidget* addCheck(GtkWidget* menu, std::string_view label) {
  GtkWidget* item = gtk_check_menu_item_new_with_label(std::string(label).c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void addSeparator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

gulong onActivate(GtkWidget* item, void (*handler)(GtkMenuItem*, gpointer), Indicator* s) {
  return g_signal_connect(item, "activate", G_CALLBACK(handler), s);
}

// The menu in its order: the state, connect or disconnect, open, the two modes, quit.
void buildMenu(Indicator& s, const std::string& name) {
  GtkWidget* menu = gtk_menu_new();
  s.status = addItem(menu, texts::kTrayOff);
  gtk_widget_set_sensitive(s.status, FALSE);
  addSeparator(menu);
  s.toggle = addItem(menu, texts::kTrayConnect);
  onActivate(s.toggle, onToggle, &s);
  s.open = addItem(menu, std::string(texts::kTrayOpen) + name);
  onActivate(s.open, onOpen, &s);
  addSeparator(menu);
  s.proxy = addCheck(menu, texts::kTrayProxy);
  s.proxyHandler = onActivate(s.proxy, onProxy, &s);
  s.tun = addCheck(menu, texts::kTrayTun);
  s.tunHandler = onActivate(s.tun, onTun, &s);
  addSeparator(menu);
  GtkWidget* quit = addItem(menu, texts::kTrayQuit);
  onActivate(quit, onQuit, &s);
  gtk_widget_show_all(menu);
  s.gtkMenu = GTK_WIDGET(g_object_ref_sink(menu));
}

void makeItem(Indicator& s) {
  // An item that missed the watcher keeps the reference it took for the answer that never
  // comes, and with it its objects on the bus: one made anew takes a path of its own.
  const std::string id = s.remade == 0 ? s.id : s.id + "-" + std::to_string(s.remade);
  s.item = app_indicator_new(id.c_str(), s.icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(s.item, s.iconDir.c_str());
  if (!s.iconText.empty()) app_indicator_set_icon_full(s.item, s.icon.c_str(), s.iconText.c_str());
  app_indicator_set_title(s.item, s.title.c_str());
  app_indicator_set_menu(s.item, GTK_MENU(s.gtkMenu));
  // The middle click (the item's secondary activation) opens the window.
  app_indicator_set_secondary_activate_target(s.item, s.open);
  app_indicator_set_status(s.item, APP_INDICATOR_STATUS_ACTIVE);
}

void dropItem(Indicator& s) {
  if (!s.item) return;
  app_indicator_set_status(s.item, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(s.item);
  s.item = nullptr;
}

// The indicator asks for its session bus and, in the same breath, for the owner of the tray
// watcher's name. When the owner's answer comes back first, as it does while GIO's worker
// threads are all busy with the program's other work, the item never registers with the
// watcher (the library only says "g_dbus_proxy_new: assertion ... failed") and stays off the
// desktop for the whole run. So while a watcher is on the bus, an item that has not registered
// within a while is made anew, a few times at most: a desktop whose watcher refuses items gets
// the library's own fallback.
constexpr guint kRegisterSeconds = 10;
constexpr int kRemakes = 3;

void lookAtRegistration(Indicator& s);

gboolean registrationDue(gpointer data) {
  auto& s = *static_cast<Indicator*>(data);
  s.registerCheck = 0;
  if (s.closed || !s.item || !s.watcherThere) return G_SOURCE_REMOVE;
  gboolean registered = FALSE;
  g_object_get(s.item, "connected", &registered, nullptr);
  if (registered || s.remade >= kRemakes) return G_SOURCE_REMOVE;
  ++s.remade;
  dropItem(s);
  makeItem(s);
  lookAtRegistration(s);
  return G_SOURCE_REMOVE;
}

void lookAtRegistration(Indicator& s) {
  if (s.registerCheck == 0)
    s.registerCheck = g_timeout_add_seconds(kRegisterSeconds, registrationDue, &s);
}

void watcherCame(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& s = *static_cast<Indicator*>(data);
  s.watcherThere = s.watcherSeen = true;
  lookAtRegistration(s);
}

void watcherWent(GDBusConnection*, const gchar*, gpointer data) {
  auto& s = *static_cast<Indicator*>(data);
  s.watcherThere = s.watcherSeen = false;
}

void setTick(GtkWidget* item, gulong handler, bool on) {
  // Setting a tick emits "activate" as a click does: the handler is held back meanwhile.
  g_signal_handler_block(item, handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), on ? TRUE : FALSE);
  g_signal_handler_unblock(item, handler);
}

class IndicatorView final : public TrayView {
 public:
  IndicatorView(TrayMenu& menu, const IndicatorOptions& o) : s_(std::make_shared<Indicator>(o)) {
    s_->menu = &menu;
    // Making the item holds the main loop for tens of milliseconds (its bus, its menu's export):
    // the page's own start goes first.
    s_->main.whenPageUp([s = s_, name = o.name] {
      s->main.check();
      if (s->closed) return;
      buildMenu(*s, name);
      makeItem(*s);
      s->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                  watcherCame, watcherWent, s.get(), nullptr);
      s->ask([](TrayMenu& m) { m.onReady(); });
    });
  }
  ~IndicatorView() override { close(); }
  IndicatorView(const IndicatorView&) = delete;
  IndicatorView& operator=(const IndicatorView&) = delete;

  void show(const TrayLook& look) override {
    s_->main.run([s = s_, look] {
      s->main.check();
      if (s->closed || !s->item) return;
      s->icon = TrayIconName(look.icon);
      s->iconText = s->title = look.title;
      app_indicator_set_icon_full(s->item, s->icon.c_str(), look.title.c_str());
      app_indicator_set_title(s->item, look.title.c_str());
      gtk_menu_item_set_label(GTK_MENU_ITEM(s->status), look.status.c_str());
      gtk_menu_item_set_label(GTK_MENU_ITEM(s->toggle), look.toggle.c_str());
    });
  }

  // Without a watcher no host of the desktop shows items: the icon is nowhere to be seen.
  bool onDesktop() const override { return s_->watcherSeen; }

  void tickMode(bool tun) override {
    s_->main.run([s = s_, tun] {
      s->main.check();
      if (s->closed || !s->item) return;
      setTick(s->proxy, s->proxyHandler, !tun);
      setTick(s->tun, s->tunHandler, tun);
    });
  }

  void close() override {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->menu) return;
      s_->menu = nullptr;
    }
    s_->main.run([s = s_] {
      s->main.check();
      s->closed = true;
      if (s->watch) g_bus_unwatch_name(std::exchange(s->watch, 0));
      if (s->registerCheck) g_source_remove(std::exchange(s->registerCheck, 0));
      dropItem(*s);
      if (s->gtkMenu) {
        gtk_widget_destroy(s->gtkMenu);
        g_object_unref(s->gtkMenu);
        s->gtkMenu = nullptr;
      }
    });
  }

 private:
  std::shared_ptr<Indicator> s_;
};

}  // namespace

std::unique_ptr<TrayView> NewIndicatorView(TrayMenu& menu, const IndicatorOptions& options) {
  return std::make_unique<IndicatorView>(menu, options);
}

}  // namespace tw::app
