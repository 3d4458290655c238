#include "util/tasks.h"

#include <utility>

namespace tw {

TaskGroup::TaskGroup(const Context& parent) : ctx_(parent.withCancel()) {}

TaskGroup::~TaskGroup() {
  cancel();
  std::list<Worker> all;
  {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return running_.empty(); });
    closing_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    idle_.clear();
    all.splice(all.end(), workers_);
  }
  for (auto& w : all) w.thread.join();
}

void TaskGroup::spawn(Fn fn) {
  std::lock_guard lock(mu_);
  const uint64_t seq = started_++;
  running_.insert(seq);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->next = std::move(fn);
    w->seq = seq;
    w->wake.notify_one();
    return;
  }
  Worker& w = workers_.emplace_back();
  w.next = std::move(fn);
  w.seq = seq;
  try {
    w.thread = std::thread([this, self = &w] { work(self); });
  } catch (...) {
    running_.erase(seq);
    workers_.pop_back();
    throw;
  }
}

void TaskGroup::work(Worker* self) {
  std::unique_lock lock(mu_);
  while (self->next) {
    Fn fn = std::exchange(self->next, nullptr);
    lock.unlock();
    fn(ctx_);
    // What the task captured goes before it counts as ended, as it did when its thread ended.
    fn = nullptr;
    lock.lock();
    running_.erase(self->seq);
    ended_.notify_all();
    if (closing_) return;
    idle_.push_back(self);
    self->wake.wait(lock, [&] { return self->next || closing_; });
  }
}

void TaskGroup::cancel() {
  ctx_.cancel();
}

void TaskGroup::wait() {
  std::unique_lock lock(mu_);
  const uint64_t upTo = started_;
  ended_.wait(lock, [&] { return running_.empty() || *running_.begin() >= upTo; });
}

size_t TaskGroup::held() {
  std::lock_guard lock(mu_);
  return running_.size();
}

size_t TaskGroup::threads() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace tw
