// A group of background tasks that share one cancellation: destroying the group cancels and
// joins every task, so no task outlives the objects it uses.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/context.h"

namespace tw {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn at once with the group's context, on a thread of the group that has no task or
  // on a new one: a thread that finished its task waits for the next instead of ending, so a
  // group that runs one operation after another keeps its few threads (and the allocator the
  // few arenas that serve them). After cancel() the task still starts, with a cancelled
  // context, so callers need no second path.
  void spawn(std::function<void(const Context&)> fn);
  void cancel();
  // Waits for every task started so far.
  void wait();
  // Tasks started and not yet ended.
  size_t held();
  // Threads the group holds, with a task or waiting for one.
  size_t threads();
  const Context& context() const { return ctx_; }

 private:
  using Fn = std::function<void(const Context&)>;
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    Fn next;
    uint64_t seq = 0;
  };
  void work(Worker* self);

  Context ctx_;
  std::mutex mu_;
  std::condition_variable ended_;  // a task ended
  std::list<Worker> workers_;
  std::vector<Worker*> idle_;
  std::set<uint64_t> running_;  // the start numbers of the tasks not yet ended
  uint64_t started_ = 0;
  bool closing_ = false;
};

}  // namespace tw
