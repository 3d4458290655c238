// A group of background threads that share one cancellation: destroying the group cancels and
// joins every task, so no task outlives the objects it uses.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/context.h"

namespace tw {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own with the group's context. After cancel() the task still
  // starts, with a cancelled context, so callers need no second path.
  void spawn(std::function<void(const Context&)> fn);
  // Lets go of what is held on a task of the group, for a thing whose end takes time that the
  // caller need not wait for (a large list freed, a replaced file closed); where no thread can be
  // had, here.
  template <class T>
  void release(std::shared_ptr<T> held) {
    try {
      spawn([held = std::move(held)](const Context&) mutable { held.reset(); });
    } catch (const std::system_error&) {
      // The task that could not start took it with it.
    }
  }
  void cancel();
  // Waits for every task started so far.
  void wait();
  // Threads the group holds: running, or finished and not yet joined.
  size_t held();
  const Context& context() const { return ctx_; }

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void reapFinished();

  Context ctx_;
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace tw
