// The tray on the desktop: a StatusNotifierItem through libayatana-appindicator3, its menu
// exported over D-Bus from a GTK menu. Everything here runs on the main loop; the item's own
// clicks arrive there too.
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/texts.h"
#include "app/tray.h"
#include "app/tray_mainloop.h"

namespace tw::app {

namespace {

// What the queued calls and the menu's signal handlers share; it lives until the last of them
// is done, so a call queued before the view went finds it still there.
struct Indicator {
  explicit Indicator(MainLoopCalls& m) : main(m) {}
  MainLoopCalls& main;
  std::mutex mu;             // guards menu only
  TrayMenu* menu = nullptr;  // none once closed: a late click asks nobody
  bool closed = false;       // main loop only, as are the widgets
  AppIndicator* item = nullptr;
  GtkWidget* gtkMenu = nullptr;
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
  GtkWidget* open = addItem(menu, std::string(texts::kTrayOpen) + name);
  onActivate(open, onOpen, &s);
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
  app_indicator_set_menu(s.item, GTK_MENU(menu));
  // The middle click (the item's secondary activation) opens the window.
  app_indicator_set_secondary_activate_target(s.item, open);
}

void setTick(GtkWidget* item, gulong handler, bool on) {
  // Setting a tick emits "activate" as a click does: the handler is held back meanwhile.
  g_signal_handler_block(item, handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), on ? TRUE : FALSE);
  g_signal_handler_unblock(item, handler);
}

class IndicatorView final : public TrayView {
 public:
  IndicatorView(TrayMenu& menu, const IndicatorOptions& o)
      : s_(std::make_shared<Indicator>(o.main)) {
    s_->menu = &menu;
    s_->main.run([s = s_, dir = o.iconDir, name = o.name, id = o.id] {
      s->main.check();
      if (s->closed) return;
      s->item = app_indicator_new(id.c_str(), std::string(TrayIconName(TrayIcon::Off)).c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_icon_theme_path(s->item, dir.c_str());
      app_indicator_set_title(s->item, name.c_str());
      buildMenu(*s, name);
      app_indicator_set_status(s->item, APP_INDICATOR_STATUS_ACTIVE);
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
      const std::string icon(TrayIconName(look.icon));
      app_indicator_set_icon_full(s->item, icon.c_str(), look.title.c_str());
      app_indicator_set_title(s->item, look.title.c_str());
      gtk_menu_item_set_label(GTK_MENU_ITEM(s->status), look.status.c_str());
      gtk_menu_item_set_label(GTK_MENU_ITEM(s->toggle), look.toggle.c_str());
    });
  }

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
      if (s->item) {
        app_indicator_set_status(s->item, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(s->item);
        s->item = nullptr;
      }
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
