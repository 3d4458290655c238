// The engine's watch over a running configuration: the route hit counters and the balancer
// observation, fed with the core's log lines (the own core's output in system-proxy mode, the
// tunnel log that the traffic loop reads in tunnel mode) and published as the events
// "routeHits", "balancer" and "routeChange".
#pragma once

#include <string>
#include <string_view>

#include "engine/balancer.h"
#include "engine/capability.h"
#include "engine/hub.h"
#include "engine/links.h"
#include "engine/routehits.h"

namespace tw::engine {

class Observation final : public Capability, public CoreObserver {
 public:
  explicit Observation(Hub& hub);
  void shutdown() override {}

  RouteHits& hits() { return hits_; }
  BalancerStore& balancer() { return balancer_; }

  // One output line of the own core: counted when it is a hit line, written to the engine log
  // unless the core runs at "info" only for the observation, and handed to the balancer
  // observation while it runs.
  void onCoreLine(std::string_view line) override;
  // One line of the tunnel core's log: to the hit counters while counting is on, to the
  // balancer observation while it runs.
  void onTunLine(std::string_view line);
  // Feeds the balancer observation; sends "balancer" and "routeChange" when they are due.
  void onBalancerLine(std::string_view line);
  // A new core configuration starts: the observation begins anew and "balancer" is sent with a
  // forced copy.
  void startSession(std::string_view config, bool on);
  // The same for a connection's configuration, whose routing rules turn hit counting on or off.
  void startSession(std::string_view config, bool balancerDebug, bool routed) override;
  // Sends "routeHits" when a counter changed since the last flush.
  void flushRouteHits();
  // A forced copy, never none.
  BalancerState balancerState();

 private:
  Hub& hub_;
  RouteHits hits_;
  BalancerStore balancer_;
};

ojson::Value ToJson(const std::map<std::string, int64_t>& hits);

}  // namespace tw::engine
