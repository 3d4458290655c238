/*
 * Keeps the registered window as a weak reference under a mutex. Callers first turn it into a
 * shared pointer, so the window's own calls run with the mutex released and the object stays alive
 * until they return.
 */
#include "desktop/window.h"

namespace tw::desktop {

void OwnWindow::Register(const std::shared_ptr<WindowControl>& window) {
  std::lock_guard lock(mu_);
  window_ = window;
}

void OwnWindow::Unregister() {
  std::lock_guard lock(mu_);
  window_.reset();
}

std::shared_ptr<WindowControl> OwnWindow::current() const {
  std::lock_guard lock(mu_);
  return window_.lock();
}

bool OwnWindow::Found() const {
  return current() != nullptr;
}

void OwnWindow::RaiseOwnWindow() const {
  auto w = current();
  if (!w) return;
  try {
    w->present();
  } catch (...) {
    // Raising is a courtesy to a second launch; a failure changes nothing else.
  }
}

WindowFacts OwnWindow::WindowState() const {
  auto w = current();
  if (!w) return {};
  try {
    if (!w->visible() || w->minimised()) return {false, false};
    return {true, w->active()};
  } catch (...) {
    // The member defaults make this empty value read visible and active.
    return {};
  }
}

}  // namespace tw::desktop
