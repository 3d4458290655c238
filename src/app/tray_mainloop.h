// The one way the tray and the notices reach GTK, the indicator and libnotify: on the main loop
// of the process, whatever thread asks.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace tw::app {

class MainLoopCalls {
 public:
  // Runs fn on the main loop: at once when the caller is the loop's own thread inside it, else
  // queued behind the calls queued before. Never from another thread, even one that could take
  // the loop's context while nobody runs it: that thread is not the one GTK belongs to.
  void run(std::function<void()> fn);
  // Queues fn for a later turn of the main loop, even when called there.
  void later(std::function<void()> fn);
  // Said first by everything that touches GTK, the indicator or libnotify; counts a call made
  // outside the main loop.
  void check();
  size_t strayCalls() const { return stray_; }

 private:
  std::atomic<size_t> stray_{0};
};

}  // namespace tw::app
