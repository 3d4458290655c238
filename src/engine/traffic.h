// Traffic: the per-connection task beside the watchdog. Once a second, while its connection is
// the current one and "connected", it reads the core's metrics page (per-outbound byte counters
// since the core started, and the observatory's probe results), sends the "traffic" event with
// the speeds and the connection's totals, feeds the balancer observation and flushes the route
// hit counters; in tunnel mode it also fetches the tunnel core's log lines from the Guard
// service for the hit counters and the balancer, only while one of them consumes them.
//
// The loop takes the state lock and the tunnel lock each only to copy values, never both at
// once, and sends its events with no engine lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/capability.h"
#include "engine/guard.h"
#include "engine/hub.h"
#include "engine/links.h"
#include "ojson/ojson.h"
#include "util/context.h"
#include "util/http.h"
#include "util/result.h"

namespace tw::engine {

class Control;
class Observation;

// The "traffic" payload: speeds in bytes per second (fraction cut off) and this connection's
// byte totals.
struct TrafficRates {
  int64_t up = 0;
  int64_t down = 0;
  int64_t totalUp = 0;
  int64_t totalDown = 0;
  bool operator==(const TrafficRates&) const = default;
};
// {"up", "down", "totalUp", "totalDown"}.
ojson::Value ToJson(const TrafficRates& t);

// The summed byte counters of the counted outbounds.
struct Counters {
  int64_t up = 0;
  int64_t down = 0;
};
// One observatory entry: the outbound's tag, whether it answered, its delay in milliseconds.
using ObserveFn = std::function<void(const std::string& tag, bool alive, int64_t delayMs)>;

// Reads "/debug/vars" of the core's metrics endpoint on 127.0.0.1. Outbounds that carry no
// user traffic ("block", "dns-out", the metrics, "api", the tunnel's DNS and direct outbounds)
// are left out. observe, totals (upload plus download by tag) and downs (download by tag) are
// optional.
Result<Counters> readCounters(const Context& ctx, const http::Client& client, int64_t port,
                              const ObserveFn& observe = {},
                              std::map<std::string, int64_t>* totals = nullptr,
                              std::map<std::string, int64_t>* downs = nullptr);

class Traffic final : public Capability, public TrafficLoop {
 public:
  // guard may be null (no tunnel log to read).
  Traffic(Hub& hub, Control& control, Observation& observation, std::shared_ptr<Guard> guard);
  // The loop runs on a task of the connection session, which ends it with the connection.
  void shutdown() override {}

  // The loop, on the caller's task: until the context ends or the generation moves on.
  void trafficLoop(const Context& ctx, uint64_t gen) override;

 private:
  // The last reading; touched by the loop's task alone.
  struct Last {
    int64_t up = 0;
    int64_t down = 0;
    std::optional<Clock::time_point> at;
  };
  // Log lines of the tunnel core since the cursor, to the hit counters and the balancer.
  struct TunLog {
    int64_t cursor = 0;
    int failures = 0;
  };
  void readTunLog(TunLog& log, bool counting, bool observing);
  // One second's reading; false when the metrics could not be read.
  bool readOnce(const Context& ctx, const http::Client& client, int64_t port, bool observing,
                Counters& out);

  Hub& hub_;
  Control& control_;
  Observation& observation_;
  const std::shared_ptr<Guard> guard_;
};

}  // namespace tw::engine
