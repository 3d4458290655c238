/*
 * Passes core log lines to the hit counters and the balancer store, and emits events from what
 * these return. Lines of both sources reach the balancer through onBalancerLine, but only
 * onCoreLine also writes to the engine log.
 */
#include "engine/observation.h"

#include "util/text.h"

namespace tw::engine {

Observation::Observation(Hub& hub) : hub_(hub), balancer_(hub.clock()) {}

void Observation::onCoreLine(std::string_view line) {
  // Both states are read once, so the log filter and the hand-over below agree for this line even
  // if a session starts meanwhile.
  const bool observing = balancer_.sessionOn();
  const bool counting = hits_.enabled();
  // A hit line ends here unless the balancer is observing, which must see it too.
  if (counting && hits_.line(line) && !observing) return;
  // While either runs the core writes at "info"; those lines stay out of the engine log.
  if ((!observing && !counting) || !contains(line, "[Info]"))
    hub_.log().Add("xray: " + std::string(line));
  if (observing) onBalancerLine(line);
}

void Observation::onTunLine(std::string_view line) {
  if (hits_.enabled()) hits_.line(line);
  if (balancer_.sessionOn()) onBalancerLine(line);
}

void Observation::onBalancerLine(std::string_view line) {
  auto [copy, text] = balancer_.onLine(line);
  if (copy) hub_.emit("balancer", ToJson(*copy));
  if (!text.empty()) hub_.emit("routeChange", text);
}

void Observation::startSession(std::string_view config, bool on) {
  balancer_.reset(config, on);
  hub_.emit("balancer", ToJson(balancerState()));
}

void Observation::startSession(std::string_view config, bool balancerDebug, bool routed) {
  // Set before the shorter overload runs, so counting is already switched when "balancer" goes
  // out.
  hits_.enable(routed);
  startSession(config, balancerDebug);
}

void Observation::flushRouteHits() {
  if (auto copy = hits_.snapshot(true)) hub_.emit("routeHits", ToJson(*copy));
}

BalancerState Observation::balancerState() {
  // The dereference relies on a forced snapshot never being empty.
  return *balancer_.snapshot(true);
}

ojson::Value ToJson(const std::map<std::string, int64_t>& hits) {
  ojson::Object o;
  for (const auto& [key, n] : hits) o.emplace(key, n);
  return o;
}

}  // namespace tw::engine
