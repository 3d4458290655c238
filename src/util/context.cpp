#include "util/context.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/texts.h"

namespace tw {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  uint64_t nextId = 1;
  std::deque<std::pair<uint64_t, std::function<void()>>> callbacks;
  // The callback the cancelling thread is running (0: none), so that dropping its registration
  // on another thread can wait for it to return.
  uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable callbackDone;

  void cancelTree() {
    std::vector<std::shared_ptr<State>> kids;
    std::unique_lock lock(mu);
    if (cancelled) return;
    cancelled = true;
    for (auto& w : children)
      if (auto c = w.lock()) kids.push_back(std::move(c));
    children.clear();
    cv.notify_all();
    // Callbacks stay listed until their turn, so a registration dropped meanwhile still
    // removes its callback and it never runs.
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      running = callbacks.front().first;
      std::function<void()> fn = std::move(callbacks.front().second);
      callbacks.pop_front();
      lock.unlock();
      invoke(std::move(fn));
      lock.lock();
      running = 0;
      callbackDone.notify_all();
    }
    lock.unlock();
    for (auto& k : kids) k->cancelTree();
  }

  // The callback and what it holds are gone before the running mark is cleared. A callback
  // that throws ends the program, as a stop callback does: a waiting owner would never wake.
  static void invoke(std::function<void()> fn) noexcept { fn(); }

  // Unregisters a callback; when it is running on another thread, waits until it returns. A
  // callback that drops its own registration does not wait for itself.
  void unregister(uint64_t id) {
    std::function<void()> dropped;  // released after the lock, whatever it holds
    std::unique_lock lock(mu);
    auto it = std::find_if(callbacks.begin(), callbacks.end(),
                           [id](const auto& p) { return p.first == id; });
    if (it != callbacks.end()) {
      dropped = std::move(it->second);
      callbacks.erase(it);
      return;
    }
    if (runner == std::this_thread::get_id()) return;
    callbackDone.wait(lock, [&] { return running != id; });
  }

  bool isCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  uint64_t id = 0;
};

Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration dropped(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Context::Registration::~Registration() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) s->unregister(impl_->id);
}

Context Context::background() {
  return Context(std::make_shared<State>());
}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = s_->deadline;
  bool parentCancelled;
  {
    std::lock_guard lock(s_->mu);
    parentCancelled = s_->cancelled;
    if (!parentCancelled) {
      auto& kids = s_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child);
    }
  }
  if (parentCancelled) child->cancelled = true;
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context c = withCancel();
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

void Context::cancel() const {
  s_->cancelTree();
}

bool Context::cancelled() const {
  return s_->isCancelled();
}

bool Context::done() const {
  if (s_->deadline && Clock::now() >= *s_->deadline) return true;
  return cancelled();
}

std::optional<Clock::time_point> Context::deadline() const {
  return s_->deadline;
}

std::optional<Clock::duration> Context::remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

Error errCancelled() {
  return Error(util::texts::kCancelled, kCancelledCode);
}

Error errDeadline() {
  return Error(util::texts::kDeadline, kDeadlineCode);
}

Error Context::err() const {
  return cancelled() ? errCancelled() : errDeadline();
}

bool Context::sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool cut = false;
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    cut = true;
  }
  std::unique_lock lock(s_->mu);
  bool cancelledFirst = s_->cv.wait_until(lock, until, [&] { return s_->cancelled; });
  return !cancelledFirst && !cut;
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace_back(id, std::move(fn));
      r.impl_ = std::make_unique<Registration::Impl>(Registration::Impl{s_, id});
      return r;
    }
  }
  fn();
  return r;
}

}  // namespace tw
