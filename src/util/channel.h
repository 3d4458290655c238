// A bounded queue between tasks that the sender can close, like a Go channel: receivers wait
// for a value, for the close, or for their context to end.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "util/context.h"

namespace tw {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 1) : capacity_(capacity ? capacity : 1) {}

  // Waits for room; false when the channel is closed or the context ends first.
  bool send(T value, const Context& ctx = Context::background()) {
    // Made before the lock so that it is dropped after it: dropping waits for a wake() that is
    // running, and wake() takes the lock.
    auto reg = ctx.onCancel([this] { wake(); });
    std::unique_lock lock(mu_);
    while (!closed_ && items_.size() >= capacity_) {
      if (ctx.done()) return false;
      waitSome(lock, ctx);
    }
    if (closed_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Never waits; false when full or closed.
  bool trySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // A value, or nullopt once the channel is closed and empty or the context has ended.
  std::optional<T> receive(const Context& ctx = Context::background()) {
    auto reg = ctx.onCancel([this] { wake(); });
    std::unique_lock lock(mu_);
    while (items_.empty() && !closed_) {
      if (ctx.done()) return std::nullopt;
      waitSome(lock, ctx);
    }
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  void waitSome(std::unique_lock<std::mutex>& lock, const Context& ctx) {
    if (auto d = ctx.deadline())
      cv_.wait_until(lock, *d);
    else
      cv_.wait(lock);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tw
