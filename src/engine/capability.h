// A capability is one room of the engine: a class in its own file pair with its own state, its
// own lock and its own task group. It takes by reference, in its constructor, what it uses: the
// hub, the store, the probes' endpoints, the clock and the capabilities it calls (never their
// fields). The shape to copy:
//
//   class Pings final : public Capability {
//    public:
//     Pings(Hub& hub, store::Store& store, TimeSource& clock, Subscriptions& subs);
//     void shutdown() override { tasks_.cancel(); tasks_.wait(); }
//     void PingAll();  // starts a sweep on tasks_ and returns
//
//    private:
//     Hub& hub_;
//     ...
//     mutable Mutex mu_;        // innermost: no event, no hub call and no other lock under it
//     std::map<...> table_;     // under mu_
//     TaskGroup tasks_;         // last, so it is cancelled and joined before any field goes
//   };
//
// Background work runs only on tasks_ (or on a Timer made on it) and sleeps only on the clock
// it was given. Events and state edits go out after mu_ is released: copy under the lock,
// publish after it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tw::engine {

class Capability {
 public:
  virtual ~Capability() = default;
  // Cancels the capability's tasks, waits for them and lets go of what it runs (a core, the
  // tunnel). Called by the engine's shutdown after every capability built later has been shut
  // down, so the capabilities it calls are still whole; safe to call more than once.
  virtual void shutdown() = 0;
};

// The engine's capabilities in the order they were built; shut down and destroyed in the
// reverse order, so each one outlives every capability that may call it.
class Capabilities {
 public:
  Capabilities() = default;
  Capabilities(const Capabilities&) = delete;
  Capabilities& operator=(const Capabilities&) = delete;
  // Runs shutdown() if it was not run, then destroys the capabilities, last built first.
  ~Capabilities();

  // Builds a capability; call only while the engine is being put together.
  template <class C, class... Args>
  C& add(Args&&... args) {
    auto cap = std::make_unique<C>(std::forward<Args>(args)...);
    C& ref = *cap;
    list_.push_back(std::move(cap));
    return ref;
  }

  // Shuts every capability down, last built first; the later calls do nothing.
  void shutdown();

 private:
  std::vector<std::unique_ptr<Capability>> list_;
  std::once_flag down_;
};

}  // namespace tw::engine
