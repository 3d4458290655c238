#include "util/workers.h"

#include <algorithm>
#include <utility>

namespace tw {

Workers::Workers(size_t keepWaiting, std::chrono::milliseconds linger, const Context& parent)
    : keepWaiting_(keepWaiting), linger_(linger), ctx_(parent.withCancel()) {}

Workers::~Workers() {
  cancel();
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.swap(threads_);
  }
  work_.notify_all();
  for (auto& t : all) t.join();
}

void Workers::spawn(Task task) {
  std::unique_lock lock(mu_);
  joinEnded(lock);
  queue_.push_back(std::move(task));
  // Each waiting thread takes one task; a task beyond them needs a thread of its own.
  if (queue_.size() > waiting_) {
    threads_.emplace_back([this] { loop(); });
  } else {
    work_.notify_one();
  }
}

void Workers::cancel() {
  ctx_.cancel();
}

void Workers::wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

size_t Workers::threads() {
  std::unique_lock lock(mu_);
  joinEnded(lock);
  return threads_.size();
}

void Workers::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      const bool surplus = waiting_ >= keepWaiting_;
      ++waiting_;
      bool timedOut = false;
      if (surplus) {
        timedOut = work_.wait_for(lock, linger_) == std::cv_status::timeout;
      } else {
        work_.wait(lock);
      }
      --waiting_;
      if (timedOut && queue_.empty() && !stopping_) {
        // Nothing came while it lingered: this thread ends, and the next spawn joins it.
        ended_.push_back(std::this_thread::get_id());
        return;
      }
    }
    if (queue_.empty()) return;  // stopping, nothing left to run
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task(ctx_);
    task = nullptr;  // what the task holds goes before the bookkeeping says it ended
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

// A thread that chose to end has left its loop under the lock; joining it waits only for its
// return.
void Workers::joinEnded(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::vector<std::thread> done;
  for (auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    done.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

}  // namespace tw
