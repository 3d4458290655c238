// The tests' way into the engine's insides: a free edit of the state (for tests of the
// generation rule itself, which no named edit covers), the hub, the capabilities behind the
// public operations with their own steps (the subscriptions' selection repair and refresh for a
// connect, the session, the observation), stand-ins for the session's watch and traffic loop,
// and capabilities of the tests added to a real engine.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "engine/capability.h"
#include "engine/control.h"
#include "engine/engine.h"
#include "engine/hub.h"
#include "engine/observation.h"
#include "engine/session.h"
#include "engine/subscriptions.h"

namespace tw::engine::testing {

struct EngineInternals {
  static Hub& hub(Engine& e) { return *e.hub_; }
  static bool update(Hub& h, uint64_t gen, const std::function<void(Snapshot&)>& edit) {
    return h.updateWith(gen, edit);
  }
  static bool update(Engine& e, uint64_t gen, const std::function<void(Snapshot&)>& edit) {
    return update(hub(e), gen, edit);
  }
  static Subscriptions& subs(Engine& e) { return *e.subs_; }
  static Control& control(Engine& e) { return *e.control_; }
  static Session& session(Engine& e) { return *e.session_; }
  static Observation& observation(Engine& e) { return *e.observation_; }
  // Built after the engine's own, so shut down before them.
  template <class C, class... Args>
  static C& add(Engine& e, Args&&... args) {
    return e.caps_->add<C>(std::forward<Args>(args)...);
  }
};

struct SessionInternals {
  // The session's watch and traffic loop from now on; before the first connect only.
  static void setLoops(Session& s, Watcher& watcher, TrafficLoop& traffic) {
    s.watcher_ = &watcher;
    s.traffic_ = &traffic;
  }
};

}  // namespace tw::engine::testing
