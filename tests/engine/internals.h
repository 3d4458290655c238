// The tests' way into the engine's insides: a free edit of the state (for tests of the
// generation rule itself, which no named edit covers), the hub, and capabilities of the tests
// added to a real engine.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "engine/capability.h"
#include "engine/engine.h"
#include "engine/hub.h"

namespace tw::engine::testing {

struct EngineInternals {
  static Hub& hub(Engine& e) { return *e.hub_; }
  static bool update(Hub& h, uint64_t gen, const std::function<void(Snapshot&)>& edit) {
    return h.updateWith(gen, edit);
  }
  static bool update(Engine& e, uint64_t gen, const std::function<void(Snapshot&)>& edit) {
    return update(hub(e), gen, edit);
  }
  // Built after the engine's own, so shut down before them.
  template <class C, class... Args>
  static C& add(Engine& e, Args&&... args) {
    return e.caps_->add<C>(std::forward<Args>(args)...);
  }
};

}  // namespace tw::engine::testing
