#include "util/tasks.h"

namespace tw {

TaskGroup::TaskGroup(const Context& parent) : ctx_(parent.withCancel()) {}

// A task may start another as it ends (a timer's action arming the next, an answer sent on
// its way out): that one is joined too, or its thread would outlive the group.
TaskGroup::~TaskGroup() {
  cancel();
  while (held() > 0) wait();
}

void TaskGroup::spawn(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  reapFinished();
  auto& task = tasks_.emplace_back();
  Task* self = &task;
  try {
    task.thread = std::thread([this, self, fn = std::move(fn)] {
      fn(ctx_);
      std::lock_guard l(mu_);
      self->finished = true;
    });
  } catch (...) {
    // No thread: no task to hold either, or it would wait for ever to be reaped.
    tasks_.pop_back();
    throw;
  }
}

void TaskGroup::cancel() {
  ctx_.cancel();
}

void TaskGroup::wait() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.splice(all.end(), tasks_);
  }
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

size_t TaskGroup::held() {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

// Finished threads are joined lazily so a long-lived group does not pile up thread handles.
void TaskGroup::reapFinished() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tw
