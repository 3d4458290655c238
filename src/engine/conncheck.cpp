/*
 * Runs the check in steps: a snapshot of the hub, the latency through the core's SOCKS port, then
 * in tunnel mode a request without the proxy. The first failed step ends it with a text for the
 * user, and a failed probe also logs its cause. Only full success publishes the latency.
 */
#include "engine/conncheck.h"

#include <chrono>
#include <vector>

#include "engine/connect_texts.h"
#include "engine/subscriptions.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

ConnCheck failed(const char* why) {
  return ConnCheck{false, 0, why};
}

}  // namespace

ojson::Value ToJson(const ConnCheck& c) {
  ojson::Object o{{"ok", ojson::Value(c.OK)}, {"ms", ojson::Value(c.Ms)}};
  if (!c.Error.empty()) o.emplace("error", c.Error);
  return o;
}

ConnCheck CheckConnection(const Context& ctx, Hub& hub, const Subscriptions& subs,
                          const probe::Endpoints& endpoints, const ConnectOptions& options) {
  const Snapshot snap = hub.Snapshot();
  if (snap.Conn != Conn::Connected || snap.SocksPort <= 0) return failed(texts::kNotConnected);
  const auto server = subs.findServer(snap.ActiveKey);
  const bool xdns = server && server->server->UsesXdns();
  const int extra = xdns ? 0 : 2;
  // By default 25 s behind xdns and 8 s otherwise.
  const auto timeout = xdns ? options.xdnsProbeTimeout : options.probeTimeout;
  const std::string checkUrl = hub.Settings().CheckURL;

  Result<probe::Duration> latency = errCancelled();
  for (const std::string& page : {checkUrl, options.secondCheckPage}) {
    latency =
        probe::Latency(ctx, page, static_cast<int>(snap.SocksPort), timeout, extra, endpoints);
    // The second page is asked only if the first failed and the context is still live.
    if (latency || ctx.done()) break;
  }
  if (!latency) {
    hub.log().Add(texts::kCheckNoInternetLog + latency.error().text());
    return failed(texts::kCheckNoInternet);
  }
  // An answer through the proxy does not prove the adapter's path, so this failure overrides a
  // good latency.
  if (snap.Mode == "tun" && snap.TunUp)
    if (auto direct = probe::HTTP204(ctx, checkUrl, 0, timeout, endpoints); !direct) {
      hub.log().Add(texts::kCheckNoPathLog + direct.error().text());
      return failed(texts::kCheckNoPath);
    }
  const int64_t ms = toMillis(*latency);
  hub.update(0, edits::LatencyMeasured{ms});
  return ConnCheck{true, ms, ""};
}

}  // namespace tw::engine
