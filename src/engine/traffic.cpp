/*
 * Turns the core's growing byte counters into speeds and connection totals, once a second, on the
 * task that calls the loop. A round first passes new tunnel log lines to the hit counters and the
 * balancer, then reads the metrics page, sends the event and flushes the route hits, so hits from
 * this round's lines go out with it. While the balancer is observing, the same page also gives it
 * probe results and bytes by outbound. What must last between rounds sits in the loop's locals, so
 * a new loop counts from zero.
 */
#include "engine/traffic.h"

#include <array>
#include <string_view>
#include <utility>

#include "engine/control.h"
#include "engine/observation.h"
#include "engine/pipeline/stats.h"
#include "engine/pipeline/tun.h"
#include "util/text.h"

namespace tw::engine {

using namespace std::chrono_literals;

namespace {

constexpr auto kEvery = 1s;
constexpr auto kReadTimeout = 2s;
constexpr int kTunLogFailures = 3;

// Outbounds that carry no traffic of the user's.
constexpr std::array<std::string_view, 6> kNotCounted{
    pipeline::kBlockTag,    "dns-out", pipeline::kMetricsTag, "api", pipeline::kTunDnsTag,
    pipeline::kTunDirectTag};

bool counted(std::string_view tag) {
  for (auto t : kNotCounted)
    if (t == tag) return false;
  return true;
}

// A byte count as the core writes it, a whole number of 64 bits: past 2 GiB a narrower reading
// wraps, and the loop would take the wrapped value for a core that started again.
int64_t byteCount(const ojson::Object& o, std::string_view name) {
  return ojson::Int64(o, name, 0);
}

// The elapsed time must be above zero; the loop checks that before it calls. 3000 bytes over 1.5 s
// give 2000, and 1000 bytes over 3 s give 333.
int64_t perSecond(int64_t bytes, Clock::duration elapsed) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  return static_cast<int64_t>(static_cast<double>(bytes) / secs);
}

}  // namespace

ojson::Value ToJson(const TrafficRates& t) {
  return ojson::Ordered{
      {"up", t.up}, {"down", t.down}, {"totalUp", t.totalUp}, {"totalDown", t.totalDown}};
}

Result<Counters> readCounters(const Context& ctx, const http::Client& client, int64_t port,
                              const ObserveFn& observe, std::map<std::string, int64_t>* totals,
                              std::map<std::string, int64_t>* downs) {
  auto resp = client.get(ctx, "http://127.0.0.1:" + std::to_string(port) + "/debug/vars");
  if (!resp.ok()) return resp.error();
  auto doc = ojson::DecodeObject(resp->body);
  if (!doc.ok()) return doc.error();
  if (observe)
    if (const ojson::Object* obs = ojson::ObjectOf(*doc, "observatory"))
      for (const auto& [tag, v] : *obs) {
        if (!v.isObject()) continue;
        const ojson::Value* alive = ojson::Find(v.asObject(), "alive");
        observe(tag, alive && alive->isBool() && alive->asBool(),
                ojson::Int64(v.asObject(), "delay", 0));
      }
  Counters sum;
  const ojson::Object* stats = ojson::ObjectOf(*doc, "stats");
  const ojson::Object* outbound = stats ? ojson::ObjectOf(*stats, "outbound") : nullptr;
  // A page without outbound counters is a successful reading of zero, so the caller's round still
  // goes on.
  if (!outbound) return sum;
  for (const auto& [tag, v] : *outbound) {
    if (!v.isObject() || !counted(tag)) continue;
    const int64_t up = byteCount(v.asObject(), "uplink");
    const int64_t down = byteCount(v.asObject(), "downlink");
    if (totals) (*totals)[tag] = up + down;
    if (downs) (*downs)[tag] = down;
    sum.up += up;
    sum.down += down;
  }
  return sum;
}

Traffic::Traffic(Hub& hub, Control& control, Observation& observation, std::shared_ptr<Guard> guard)
    : hub_(hub), control_(control), observation_(observation), guard_(std::move(guard)) {}

void Traffic::trafficLoop(const Context& ctx, uint64_t gen) {
  http::Options opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReadTimeout);
  const http::Client client(opts);
  Last last;
  TunLog log;
  Counters carried;  // counted before the core's counters last started again
  TimeSource& clock = hub_.clock();
  while (clock.sleep(ctx, kEvery)) {
    if (hub_.generation() != gen) return;
    // The round is skipped while the connection is being restored, but last and carried stay, so
    // the totals go on and the next speed is averaged over the whole gap.
    if (hub_.Snapshot().Conn != Conn::Connected) continue;
    const int64_t port = control_.metricsPort();
    const bool tun = control_.tunActive();
    const bool counting = observation_.hits().enabled();
    const bool observing = observation_.balancer().sessionOn();
    if (tun) readTunLog(log, counting, observing);

    Counters now;
    if (!readOnce(ctx, client, port, observing, now)) continue;
    // Say last.up is 5000 and now.up is 200: carried.up grows by 5000, the total becomes 5200, and
    // the cleared time makes this round report zero speed instead of a negative one.
    if (now.up < last.up || now.down < last.down) {
      // The core started again: what it counted before stays in the totals.
      carried.up += last.up;
      carried.down += last.down;
      last = Last{};
    }
    TrafficRates rates;
    const Clock::time_point at = clock.now();
    if (last.at && at > *last.at) {
      rates.up = perSecond(now.up - last.up, at - *last.at);
      rates.down = perSecond(now.down - last.down, at - *last.at);
    }
    last = Last{now.up, now.down, at};
    rates.totalUp = now.up + carried.up;
    rates.totalDown = now.down + carried.down;
    hub_.emit("traffic", ToJson(rates));
    observation_.flushRouteHits();
  }
}

// The cursor moves only after a good fetch, so a failed one is asked for again from the same
// place. A good fetch also clears the failure count; after three failures in a row the log is left
// alone until the loop ends.
void Traffic::readTunLog(TunLog& log, bool counting, bool observing) {
  if (!guard_ || log.failures >= kTunLogFailures || !(counting || observing)) return;
  auto chunk = guard_->TunLog(log.cursor);
  if (!chunk.ok()) {
    ++log.failures;
    return;
  }
  for (const auto& line : chunk->lines) {
    if (counting) observation_.hits().line(line);
    if (observing) observation_.onBalancerLine(line);
  }
  log.failures = 0;
  log.cursor = chunk->cursor;
}

bool Traffic::readOnce(const Context& ctx, const http::Client& client, int64_t port, bool observing,
                       Counters& out) {
  BalancerStore& balancer = observation_.balancer();
  if (!observing) {
    auto r = readCounters(ctx, client, port);
    if (r.ok()) out = *r;
    return r.ok();
  }
  std::map<std::string, int64_t> totals, downs;
  auto r = readCounters(
      ctx, client, port,
      [&](const std::string& tag, bool alive, int64_t delay) {
        balancer.observe(tag, alive, delay, "");
      },
      &totals, &downs);
  if (r.ok()) {
    if (std::string text = balancer.onTraffic(totals, downs); !text.empty())
      hub_.emit("routeChange", text);
  }
  // The balancer's state goes out even when the reading failed; out is written only on success,
  // and the loop skips the rest of a failed round.
  if (auto copy = balancer.snapshot(false)) hub_.emit("balancer", ToJson(*copy));
  if (r.ok()) out = *r;
  return r.ok();
}

}  // namespace tw::engine
