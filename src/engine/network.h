// The network mode as the engine keeps it: the last detected mode with its age, one detection
// that callers wait for at a time, and the "netmode" event when a finished detection changes it.
// Detections run on the capability's own tasks, so shutdown cancels and joins them and none
// writes here once the engine is gone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/capability.h"
#include "engine/mutex.h"
#include "probe/probe.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/tasks.h"

namespace tw::engine {

class Hub;

class NetMode final : public Capability {
 public:
  // Detects over the endpoints' sites; the endpoints must outlive it.
  NetMode(Hub& hub, const probe::Endpoints& endpoints);
  void shutdown() override;

  // "normal", "whitelist", "unknown", or empty before the first detection ended; never waits.
  std::string mode() const;
  // Starts a detection when the mode is stale (15 minutes, 90 s for "unknown") and none runs;
  // forced, always, replacing the running one, whose result is then dropped. Returns at once.
  void refresh(bool force);
  // refresh(false), then waits for the running detection (up to three in a row, when forced ones
  // replace it) or the end of the context, and gives mode().
  std::string fresh(const Context& ctx);
  // The public address of direct requests, or empty.
  std::string directIP(const Context& ctx) const;

 private:
  // Closed by a detection when it ends.
  using Done = std::shared_ptr<Channel<bool>>;
  void detect(const Context& ctx, const Done& done);

  Hub& hub_;
  const probe::Endpoints& endpoints_;

  mutable Mutex mu_;
  std::string mode_;               // under mu_
  Clock::time_point at_{};         // under mu_: when mode_ was stored
  std::optional<Context> latest_;  // under mu_: the latest detection started
  Done running_;                   // under mu_: the detection callers wait for; null when none runs
  TaskGroup tasks_;
};

}  // namespace tw::engine
