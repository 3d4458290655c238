// Cancellation and deadlines for background work. A Context is a cheap handle to shared state;
// cancelling a parent cancels every child made from it, and a child's deadline never exceeds
// its parent's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "util/result.h"

namespace tw {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context background();

  Context withCancel() const;
  Context withTimeout(Clock::duration timeout) const;
  Context withDeadline(Clock::time_point deadline) const;

  void cancel() const;
  bool cancelled() const;  // cancel() was called on this context or an ancestor
  bool done() const;       // cancelled, or the deadline has passed
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (zero when passed); nullopt without a deadline.
  std::optional<Clock::duration> remaining() const;
  // errCancelled() or errDeadline(); call only when done().
  Error err() const;

  // Waits for the duration; false when the context became done first.
  bool sleep(Clock::duration d) const;

  // Runs fn once when the context is cancelled (at once, on this thread, when it already is).
  // The callback runs on the cancelling thread, so keep it short and lock-free; it must not
  // throw. Dropping the registration unregisters it: a callback not yet started never runs, and
  // one running on another thread is waited for, so what it touches may be freed right after.
  // Never drop a registration while holding a lock its callback takes. A callback may drop its
  // own registration.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Error codes of a done context, for Error::is.
inline constexpr const char* kCancelledCode = "context.cancelled";
inline constexpr const char* kDeadlineCode = "context.deadline";

// The one text and code of each: every wait that gives up says it alike and can be told by code,
// whether or not a context ended it.
Error errCancelled();  // "операция отменена", kCancelledCode
Error errDeadline();   // "истекло время ожидания", kDeadlineCode

}  // namespace tw
