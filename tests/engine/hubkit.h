// A hub of its own for the tests of one capability: the store in a temporary data folder, the
// log in memory, a manual clock and a sink whose events can be waited for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "engine/doubles.h"
#include "engine/hub.h"
#include "engine/log.h"
#include "store/store.h"
#include "support/support.h"
#include "util/clock.h"
#include "util/context.h"

namespace tw::engine::testing {

// A hub on a store of its own, its sink a recorder that hands out sink(): the events, or one
// that watches something else about them.
template <class Recorder>
struct HubKitWith {
  testsupport::TempDir data;
  testsupport::ScopedEnv dataDir{"TARNWICK_DATA_DIR", data.path()};
  std::unique_ptr<store::Store> store = store::Store::Open();
  Recorder events;
  Log log{""};
  ManualClock clock;
  Hub hub{*store, events.sink(), log, clock};
};
using HubKit = HubKitWith<Events>;

// A bound that only catches a hang.
inline Context hangGuard() {
  return Context::background().withTimeout(kEventWait * 2);
}

// Waits, yielding, until the condition holds, for state no event announces; false after the
// hang guard.
inline bool waitUntil(const std::function<bool()>& cond) {
  return testsupport::WaitUntil(cond, kEventWait);
}

}  // namespace tw::engine::testing
