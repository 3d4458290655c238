/*
 * Moves calls onto GLib's default main loop and holds back those that should wait for the page.
 * Held calls go to the loop when pageUp is called or the wait runs out, whichever comes first. The
 * mutex guards the held list, the flag and the timer.
 */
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

MainLoopCalls::MainLoopCalls(std::chrono::seconds pageWait)
    : pageWait_(pageWait), pageIsUp_(false) {}

MainLoopCalls::~MainLoopCalls() {
  std::lock_guard lock(mu_);
  // The timer carries a pointer to this object, so it must not fire afterwards.
  if (pageTimer_) g_source_remove(std::exchange(pageTimer_, 0));
}

void MainLoopCalls::run(std::function<void()> fn) {
  // On the loop's own thread the call runs at once, ahead of calls still queued.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  later(std::move(fn));
}

void MainLoopCalls::later(std::function<void()> fn) {
  // GLib owns the call from here and frees it with dropQueued once it ran or was dropped.
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  // Default priority, above GLib's usual idle priority, keeps redrawing from delaying the calls;
  // equal priorities run in the order queued.
  g_idle_add_full(G_PRIORITY_DEFAULT, runQueued, owned.release(), dropQueued);
}

void MainLoopCalls::whenPageUp(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!pageIsUp_) {
      held_.push_back(std::move(fn));
      // The first held call starts the wait, and later ones do not extend it.
      if (!pageTimer_)
        pageTimer_ = g_timeout_add_seconds(static_cast<guint>(pageWait_.count()),
                                           &MainLoopCalls::pageWaitOver, this);
      return;
    }
  }
  later(std::move(fn));
}

void MainLoopCalls::pageUp() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    // A second report, or the timer after a report, changes nothing.
    if (pageIsUp_) return;
    pageIsUp_ = true;
    due = std::exchange(held_, {});
    if (pageTimer_) g_source_remove(std::exchange(pageTimer_, 0));
  }
  for (auto& fn : due) later(std::move(fn));
}

int MainLoopCalls::pageWaitOver(void* self) {
  auto& calls = *static_cast<MainLoopCalls*>(self);
  {
    // The source ends with this call: pageUp must not remove it once more.
    std::lock_guard lock(calls.mu_);
    if (calls.pageTimer_ == g_source_get_id(g_main_current_source())) calls.pageTimer_ = 0;
  }
  calls.pageUp();
  return G_SOURCE_REMOVE;
}

// Only counts calls made off the main loop; it does not stop them.
void MainLoopCalls::check() {
  if (!g_main_context_is_owner(g_main_context_default())) ++stray_;
}

}  // namespace tw::app
