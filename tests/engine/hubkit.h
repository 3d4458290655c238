// A hub of its own for the tests of one capability: the store in a temporary data folder, the
// log in memory, a manual clock and a sink whose events can be waited for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "engine/doubles.h"
#include "engine/hub.h"
#include "engine/log.h"
#include "store/store.h"
#include "support/support.h"
#include "util/clock.h"

namespace tw::engine::testing {

struct HubKit {
  testsupport::TempDir data;
  testsupport::ScopedEnv dataDir{"TARNWICK_DATA_DIR", data.path()};
  std::unique_ptr<store::Store> store = store::Store::Open();
  Events events;
  Log log{""};
  ManualClock clock;
  Hub hub{*store, events.sink(), log, clock};
};

// Waits, yielding, until the condition holds, for state no event announces; false after 30 s.
inline bool waitUntil(const std::function<bool()>& cond) {
  return testsupport::WaitUntil(cond, std::chrono::seconds(30));
}

}  // namespace tw::engine::testing
