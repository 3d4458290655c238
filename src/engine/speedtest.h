// The speed test of the active connection: the download, then the upload, through the
// connection's SOCKS port, reported to the interface as "speedtest" events. One test runs at a
// time; asking for one cancels the test that runs, and a test ends on its own within 60 s.
//
// Each test has a number; once a newer test has started, an older test's task sends nothing
// more, so the interface never sees the numbers of a cancelled test after the new one's start.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "engine/capability.h"
#include "engine/mutex.h"
#include "ojson/ojson.h"
#include "probe/probe.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::engine {

class Hub;

// The payload of every "speedtest" event.
struct SpeedTest {
  std::string Status;  // "download", "upload", "done", "idle" or "failed"
  double Down = 0;     // bytes per second
  double Up = 0;
  double Progress = 0;  // share of the current phase, 0 to 1
  std::string Error;
  bool operator==(const SpeedTest&) const = default;
};
ojson::Value ToJson(const SpeedTest& t);

// One phase of a test: a rate in bytes per second through the SOCKS port, reporting progress.
using SpeedPhase =
    std::function<Result<double>(const Context&, int port, const probe::SpeedProgress&)>;
struct SpeedPhases {
  SpeedPhase download;
  SpeedPhase upload;
  // The probes' transfers to the endpoints' speed-test addresses, timed on the clock. Both must
  // outlive the phases.
  static SpeedPhases Probes(const probe::Endpoints& ep, TimeSource& clock);
};

class SpeedTester final : public Capability {
 public:
  SpeedTester(Hub& hub, SpeedPhases phases);
  void shutdown() override;

  // Starts a test when the state is "connected" (else sends "failed") and returns at once.
  void Run();
  // Cancels the running test, if any.
  void Cancel();

 private:
  void test(const Context& ctx, uint64_t number, int port);
  // Sends the event unless a newer test has started since the test of that number.
  void send(uint64_t number, const SpeedTest& t);

  Hub& hub_;
  const SpeedPhases phases_;

  mutable Mutex mu_;
  uint64_t current_ = 0;            // under mu_: the number of the latest test
  std::optional<Context> running_;  // under mu_: the context of the test that may run
  // Held across the check of the number and the event, so that an older test's event cannot
  // follow the newer test's first; outside mu_, like the engine's other outer locks.
  std::mutex sendMu_;
  TaskGroup tasks_;
};

}  // namespace tw::engine
