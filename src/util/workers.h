// Threads that outlive their tasks. A task goes to a waiting thread when one waits and to a new
// thread otherwise, so a task that blocks for minutes never holds up the next one. Up to
// keepWaiting threads stay for more work; threads beyond them stay for the linger time after
// their last task, so a burst or a steady stream of short tasks is carried by the threads it
// already made instead of a new thread for each task. Work that arrives often (a call
// from the page every millisecond) then pays neither for a thread's start nor for the kernel's
// tear-down of its stack, which on a machine with many cores means a round of TLB flushes on
// every one of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/context.h"

namespace tw {

class Workers {
 public:
  using Task = std::function<void(const Context&)>;

  explicit Workers(size_t keepWaiting, std::chrono::milliseconds linger = std::chrono::seconds(30),
                   const Context& parent = Context::background());
  // Cancels, lets every task taken so far run to its end and joins every thread.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // After cancel() a task still runs, with the cancelled context, so callers need no second path.
  void spawn(Task task);
  void cancel();
  // Waits until every task handed over so far has ended.
  void wait();
  // Threads alive: running a task or waiting for one.
  size_t threads();
  const Context& context() const { return ctx_; }

 private:
  void loop();
  void joinEnded(std::unique_lock<std::mutex>& lock);

  const size_t keepWaiting_;
  const std::chrono::milliseconds linger_;
  Context ctx_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Task> queue_;
  size_t waiting_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;
};

}  // namespace tw
