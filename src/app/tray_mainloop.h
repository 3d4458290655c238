// The one way the tray and the notices reach GTK, the indicator and libnotify: on the main loop
// of the process, whatever thread asks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tw::app {

class MainLoopCalls {
 public:
  // Calls put off until the page is up run at once, as later() would.
  MainLoopCalls() = default;
  // Calls put off until the page is up wait for pageUp(), or pageWait at most when the page
  // never says so (a page that failed still leaves the program reachable).
  explicit MainLoopCalls(std::chrono::seconds pageWait);
  ~MainLoopCalls();
  MainLoopCalls(const MainLoopCalls&) = delete;
  MainLoopCalls& operator=(const MainLoopCalls&) = delete;

  // Runs fn on the main loop: at once when the caller is the loop's own thread inside it, else
  // queued behind the calls queued before. Never from another thread, even one that could take
  // the loop's context while nobody runs it: that thread is not the one GTK belongs to.
  void run(std::function<void()> fn);
  // Queues fn for a later turn of the main loop, even when called there.
  void later(std::function<void()> fn);
  // Queues fn for a turn of the main loop after the page's first screen is up: work the first
  // screen does not need stays out of the way of the page's own start.
  void whenPageUp(std::function<void()> fn);
  // The page's first screen is up: what waited for it is queued in its order. Any thread.
  void pageUp();
  // Said first by everything that touches GTK, the indicator or libnotify; counts a call made
  // outside the main loop.
  void check();
  size_t strayCalls() const { return stray_; }

 private:
  static int pageWaitOver(void* self);  // a GSourceFunc

  std::atomic<size_t> stray_{0};
  const std::chrono::seconds pageWait_{0};
  std::mutex mu_;  // guards the three below
  bool pageIsUp_ = true;
  std::vector<std::function<void()>> held_;
  unsigned pageTimer_ = 0;  // the source that ends the wait
};

}  // namespace tw::app
