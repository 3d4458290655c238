#include "app/tray_mainloop.h"

#include <glib.h>

#include <memory>
#include <utility>

namespace tw::app {

namespace {

gboolean runQueued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void dropQueued(gpointer data) {
  std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)).reset();
}

}  // namespace

void MainLoopCalls::run(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  later(std::move(fn));
}

void MainLoopCalls::later(std::function<void()> fn) {
  // GLib owns the call from here and frees it with dropQueued once it ran or was dropped.
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, runQueued, owned.release(), dropQueued);
}

void MainLoopCalls::check() {
  if (!g_main_context_is_owner(g_main_context_default())) ++stray_;
}

}  // namespace tw::app
