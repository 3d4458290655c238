// The return to the selected server after failover left it: the watchdog counts good answers
// of the selected server in a row (through Session::returnToSelected) and moves back at the
// third.
#pragma once

#include <string>

#include "engine/ping_result.h"

namespace tw::engine {

// Owned by one session's watchdog, empty when it starts.
struct AnchorWatch {
  std::string key;  // the selected key being counted
  int count = 0;    // its good answers in a row
  void reset() {
    key.clear();
    count = 0;
  }
};

// Good answers in a row before the move back.
inline constexpr int kAnchorNeeded = 3;

// No error, 1 to 2000 ms, jitter at most 250 (unmeasured passes).
bool anchorUsable(const PingResult& r);
// Why a result is not usable, for the log.
std::string anchorWhy(const PingResult& r);

}  // namespace tw::engine
