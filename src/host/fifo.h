// A first-in first-out queue filled from any thread and drained on one: the first item after a
// drain wakes the drainer once, so a burst costs one wake-up. While shut (the page not ready
// yet) items wait without a wake-up; once closed, items are refused and those held are dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tw::host {

template <class T>
class Fifo {
 public:
  // wake is called without the queue's lock, on the pushing thread; it must not drain at once.
  explicit Fifo(std::function<void()> wake, bool open = true)
      : wake_(std::move(wake)), open_(open) {}

  // False when the queue is closed; the item is then left with the caller.
  bool push(T&& item) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
      wake = open_ && !scheduled_;
      if (wake) scheduled_ = true;
    }
    if (wake) wake_();
    return true;
  }

  // Moves up to max items, oldest first, into out; true when more are waiting and the drainer
  // should come back without a new wake-up.
  bool take(std::vector<T>& out, size_t max) {
    std::lock_guard lock(mu_);
    while (!items_.empty() && out.size() < max && open_) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    scheduled_ = open_ && !items_.empty();
    return scheduled_;
  }

  // Opening wakes the drainer for what waits.
  void setOpen(bool open) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      open_ = open;
      wake = open_ && !closed_ && !scheduled_ && !items_.empty();
      if (wake) scheduled_ = true;
    }
    if (wake) wake_();
  }

  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(items_);
    }
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::function<void()> wake_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool open_;
  bool scheduled_ = false;
  bool closed_ = false;
};

// Queues fn for the queue's drainer and waits until it has run; false when it never runs, the
// queue being closed before or dropping it unrun on closing. The queued job holds the only
// promise, so a dropped job breaks it and wakes the caller: a caller that held a share of it
// too would wait for ever on a job nobody runs any more.
inline bool RunAndWait(Fifo<std::function<void()>>& queue, const std::function<void()>& fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  if (!queue.push([fn, done = std::move(done)] {
        fn();
        done->set_value();
      }))
    return false;
  try {
    ran.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace tw::host
