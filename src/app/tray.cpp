/*
 * Turns connection states into what the tray shows, and menu clicks into calls on the application.
 * States arrive through setState, are kept in last_ and go through LookOf to the view; until the
 * view reports ready they are only kept, and onReady replays the latest. Clicks arrive on the main
 * loop, and those that may take time move to workers_. The mutex covers the flags and last_ but is
 * released before the view is called, because the view may run the call at once.
 */
#include "app/tray.h"

#include <filesystem>
#include <fstream>
#include <utility>

#include "app/texts.h"

namespace tw::app {

// The names are looked up in the theme folder that WriteTrayIcons fills. Off shares the final
// return with values outside the enum.
std::string_view TrayIconName(TrayIcon icon) {
  switch (icon) {
    case TrayIcon::On:
      return "tarnwick-tray-on";
    case TrayIcon::Busy:
      return "tarnwick-tray-busy";
    case TrayIcon::Off:
      break;
  }
  return "tarnwick-tray-off";
}

// Name "X" with active server "A" gives the title "X — подключено: A", the status "Подключено: A"
// and the item "Отключить".
TrayLook LookOf(const engine::Snapshot& state, std::string_view name) {
  const std::string program(name);
  switch (state.Conn) {
    case engine::Conn::Connected:
      return {TrayIcon::On, program + std::string(texts::kTrayConnectedTip) + state.ActiveName,
              std::string(texts::kTrayConnected) + state.ActiveName,
              std::string(texts::kTrayDisconnect)};
    case engine::Conn::Disconnected:
      return {TrayIcon::Off, program + std::string(texts::kTrayDash) + std::string(texts::kTrayOff),
              std::string(texts::kTrayOff), std::string(texts::kTrayConnect)};
    case engine::Conn::Reconnecting:
      return {TrayIcon::Busy,
              program + std::string(texts::kTrayDash) + std::string(texts::kTrayReconnecting),
              std::string(texts::kTrayReconnecting), std::string(texts::kTrayDisconnect)};
    // The remaining states count as connecting, and the item offers to disconnect, which cancels
    // the attempt from the user's side.
    default:
      return {TrayIcon::Busy,
              program + std::string(texts::kTrayDash) + std::string(texts::kTrayConnecting),
              std::string(texts::kTrayConnecting), std::string(texts::kTrayDisconnect)};
  }
}

// view_ is declared last, so the mutex, flags and workers already exist when makeView runs. The
// factory may call onReady before view_ is assigned; that call only sets readyEarly_, and the body
// repeats it once view_ can be used.
TrayController::TrayController(TrayActions& actions, std::string name,
                               const TrayViewFactory& makeView)
    : actions_(actions), name_(std::move(name)), view_(makeView(*this)) {
  bool early = false;
  {
    std::lock_guard lock(mu_);
    viewSet_ = true;
    early = readyEarly_;
  }
  if (early) onReady();
}

// The view closes first so that it stops passing clicks on; then the workers, which hold this,
// must finish before the members go.
TrayController::~TrayController() {
  close();
  workers_.cancel();
  workers_.wait();
}

bool TrayController::ready() {
  std::lock_guard lock(mu_);
  return ready_;
}

void TrayController::onReady() {
  {
    std::lock_guard lock(mu_);
    if (!viewSet_) {
      readyEarly_ = true;
      return;
    }
  }
  view_->show(LookOf(engine::Snapshot{}, name_));
  std::optional<engine::Snapshot> first;
  {
    std::lock_guard lock(mu_);
    ready_ = true;
    // Copied under the same lock that sets ready_: a state stored earlier is replayed below, and a
    // later one is shown by setState itself.
    first = last_;
  }
  syncMode();
  if (first) setState(*first);
}

void TrayController::setState(const engine::Snapshot& state) {
  {
    std::lock_guard lock(mu_);
    last_ = state;
    if (!ready_) return;  // onReady applies it
  }
  syncMode();
  view_->show(LookOf(state, name_));
}

void TrayController::syncMode() {
  if (!ready()) return;
  view_->tickMode(actions_.mode() == "tun");
}

void TrayController::setMode(const std::string& mode) {
  workers_.spawn([this, mode](const Context&) {
    Status st = actions_.setMode(mode);
    if (!st.ok()) {
      // The window comes up first because the toast appears on its page.
      actions_.showWindow();
      actions_.toast(st.error().text());
    }
    // Refused or not, the ticks show the mode in force.
    syncMode();
  });
}

void TrayController::close() {
  view_->close();
}

void TrayController::toggleClicked() {
  bool connect = false;
  {
    std::lock_guard lock(mu_);
    // The item says what it does by the state it shows.
    connect = !last_ || last_->Conn == engine::Conn::Disconnected;
  }
  // The choice is made at the click, so a state that changes before the worker starts cannot turn
  // a disconnect into a connect.
  workers_.spawn([this, connect](const Context&) {
    if (connect) {
      actions_.connect();
    } else {
      actions_.disconnect();
    }
  });
}

void TrayController::openClicked() {
  actions_.showWindow();
}

void TrayController::modeClicked(const std::string& mode) {
  setMode(mode);
}

void TrayController::quitClicked() {
  workers_.spawn([this](const Context&) { actions_.quit(); });
}

// Stops at the first icon that fails, leaving the earlier ones written; an empty table writes
// nothing and returns the folder.
Result<std::string> WriteTrayIcons(const std::string& dir, host::AssetTable icons) {
  namespace fs = std::filesystem;
  for (const host::Asset& icon : icons) {
    const fs::path file = fs::path(dir) / std::string(icon.path);
    std::error_code ec;
    // The error code is not read here: without the folder the file cannot open, and the check
    // after close reports it. That check also catches a failed final flush.
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(icon.data), static_cast<std::streamsize>(icon.size));
    out.close();
    if (!out) return Error("Не удалось записать значок " + file.string());
  }
  return dir;
}

}  // namespace tw::app
