// The tray: an icon whose colour, title and menu follow the connection, and a menu to connect,
// disconnect, open the window, pick the mode and quit. The controller here is the portable part;
// the icon and menu on the desktop (TrayView) run on the main loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/tray_mainloop.h"
#include "engine/snapshot.h"
#include "host/assets.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::app {

// The three icons: one shape in three colours.
enum class TrayIcon { Off, On, Busy };
std::string_view TrayIconName(TrayIcon icon);

// What the tray shows for a state: the icon, the title standing for the tooltip, and the menu's
// first line and its connect item.
struct TrayLook {
  TrayIcon icon = TrayIcon::Off;
  std::string title;
  std::string status;
  std::string toggle;
  bool operator==(const TrayLook&) const = default;
};
TrayLook LookOf(const engine::Snapshot& state, std::string_view name);

// What the tray's menu does in the application.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  virtual void connect() = 0;
  virtual void disconnect() = 0;
  virtual void showWindow() = 0;
  // The mode as the page sets it; it may refuse.
  virtual Status setMode(const std::string& mode) = 0;
  virtual void quit() = 0;
  // The mode setting in force.
  virtual std::string mode() = 0;
  // A short message on the page.
  virtual void toast(const std::string& text) = 0;
};

// What the icon and menu on the desktop tell their controller, on the main loop.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  // The icon and its menu exist.
  virtual void onReady() = 0;
  virtual void toggleClicked() = 0;
  virtual void openClicked() = 0;
  virtual void modeClicked(const std::string& mode) = 0;
  virtual void quitClicked() = 0;
};

// The icon and its menu on the desktop; any thread may call them.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void show(const TrayLook& look) = 0;
  // Ticks one mode item and clears the other without running their actions.
  virtual void tickMode(bool tun) = 0;
  virtual void close() = 0;
  // Something on the desktop shows the icon.
  virtual bool onDesktop() const { return true; }
};

using TrayViewFactory = std::function<std::unique_ptr<TrayView>(TrayMenu&)>;

class TrayController final : public Tray, public TrayMenu {
 public:
  TrayController(TrayActions& actions, std::string name, const TrayViewFactory& makeView);
  ~TrayController() override;

  void setState(const engine::Snapshot& state) override;
  void onReady() override;
  void setMode(const std::string& mode) override;
  void syncMode() override;
  void close() override;
  bool onDesktop() override { return view_ && view_->onDesktop(); }

  void toggleClicked() override;
  void openClicked() override;
  void modeClicked(const std::string& mode) override;
  void quitClicked() override;

 private:
  bool ready();

  TrayActions& actions_;
  const std::string name_;
  std::mutex mu_;  // guards ready_, the two below and last_ only; the view is called outside it
  bool ready_ = false;
  // The view said it was ready before its factory handed it over (its main loop ran the
  // queued set-up first): the constructor applies it then.
  bool readyEarly_ = false;
  bool viewSet_ = false;
  std::optional<engine::Snapshot> last_;
  // The menu's actions other than opening the window, so the main loop never waits on them.
  TaskGroup workers_;
  std::unique_ptr<TrayView> view_;
};

// The icon and menu of the desktop's notification area: a StatusNotifierItem with its menu, made
// and changed on the main loop through main, which must outlive the loop's last turn.
struct IndicatorOptions {
  MainLoopCalls& main;
  std::string id;       // the item's id on the bus
  std::string name;     // the program's name, in the title and the menu
  std::string iconDir;  // the icon theme folder of WriteTrayIcons
};
std::unique_ptr<TrayView> NewIndicatorView(TrayMenu& menu, const IndicatorOptions& options);

// The icons carried in the program, as an icon theme's files.
host::AssetTable TrayIcons();

// Writes the icons carried in the program into the folder as an icon theme; the folder to hand
// to NewIndicatorView.
Result<std::string> WriteTrayIcons(const std::string& dir, host::AssetTable icons);

}  // namespace tw::app
