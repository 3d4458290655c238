/*
 * Carries one connection through a fixed order of steps: refresh, lookup, tunnel start, internet
 * probe, adapter check, protection, publication. Each step reports through its return value, and
 * failures of the start, the protection and the tunnel path go to helpers that decide what is
 * logged, stopped and written to the hub. After success the exit lookup and the geo refresh
 * continue on tasks_, so they do not hold up the caller. They use this object's references, which
 * is why shutdown has to wait for them.
 */
#include "engine/attempt.h"

#include <chrono>
#include <utility>

#include "engine/connect_texts.h"
#include "engine/control.h"
#include "engine/pings.h"
#include "engine/reports.h"
#include "engine/stages.h"
#include "engine/subscriptions.h"
#include "netinfo/netinfo.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

// Twelve checks with a pause of 250 ms after each failed one give the route about 3 s to appear.
constexpr int kRouteChecks = 12;
constexpr auto kRouteWait = 250ms;
constexpr auto kExitTimeout = 8s;
constexpr auto kExitWait = 4s;
constexpr int kExitTries = 3;
constexpr auto kGeoLimit = 180s;

int64_t millisSince(TimeSource& clock, Clock::time_point from) {
  return toMillis(clock.now() - from);
}

}  // namespace

Attempts::Attempts(Hub& hub, Control& control, Pings& pings, Subscriptions& subs, Reports& reports,
                   core::Files* files, std::shared_ptr<Guard> guard,
                   const probe::Endpoints& endpoints, const ConnectOptions& options)
    : hub_(hub),
      control_(control),
      pings_(pings),
      subs_(subs),
      reports_(reports),
      files_(files),
      guard_(std::move(guard)),
      endpoints_(endpoints),
      options_(options) {}

void Attempts::shutdown() {
  // Cancelling comes first: it reaches the running tasks through the link made in spawnWithin.
  // Waiting alone could last as long as a geo refresh, up to 180 s.
  tasks_.cancel();
  tasks_.wait();
}

bool Attempts::attempt(const Context& ctx, uint64_t gen, const std::string& key, bool first,
                       bool quiet) {
  auto show = [&](std::string_view text) {
    if (!quiet) hub_.stage(gen, text);
  };
  // Taken before the refresh, which may change the list: it gives resolveAfterRefresh a config to
  // match by, and this attempt something to fall back on.
  const std::optional<indexed> before = subs_.findServer(key);
  show(stages::kRefreshing);
  (void)subs_.refreshForConnect(ctx, key, false);
  std::optional<indexed> server =
      subs_.resolveAfterRefresh(key, before ? *before->server : model::ServerConfig{});
  if (!server) {
    if (!before) {
      hub_.log().Add(texts::serverGone(key));
      return false;
    }
    // The refreshed list no longer has the server, but its earlier entry is still at hand, so the
    // attempt goes on with that.
    server = before;
  }
  const std::string name = displayName(*server->server);
  hub_.log().Add(texts::connecting(name, model::ServerProtocolLine(*server->server)));

  show(stages::kStarting);
  int64_t port = 0;
  bool reused = false;
  // When the running tunnel can be kept, its port comes from here and the start is skipped;
  // otherwise startTunnel supplies the port below.
  if (quiet && !first) std::tie(port, reused) = control_.tunReusable(key);
  if (!reused) {
    auto started = control_.startTunnel(ctx, gen, *server);
    // startFailed may run the whole attempt once more, so its result can be true and is passed on
    // as this attempt's own.
    if (!started) return startFailed(ctx, gen, key, name, first, quiet, started.error());
    port = *started;
  }

  // With the kill switch on, this covers the time of the checks. The second protect call, with
  // true, is made for every attempt and only after the checks have passed.
  if (!quiet && hub_.Settings().KillSwitch)
    if (Status st = control_.protect(ctx, gen, false); !st)
      return protectFailed(ctx, gen, st.error());

  show(stages::kCheckingInternet);
  const auto began = hub_.clock().now();
  auto latency = verifyInternet(ctx, port, *server);
  hub_.log().Add(texts::internetCheckTook(millisSince(hub_.clock(), began)));
  if (!latency) {
    hub_.log().Add(texts::kNoInternetThrough + latency.error().text());
    if (ctx.done()) return false;
    control_.stopTunnel(gen, false);
    // The failed check is stored as the server's ping: an error text, 0 ms, and -1 for a jitter
    // that was not measured.
    pings_.setPing(server->key, PingResult{0, -1, texts::kNoAnswerOnConnect, false,
                                           hub_.clock().unixMillis(), "", "", ""});
    return false;
  }

  if (control_.tunActive()) {
    show(stages::kCheckingPath);
    const auto pathBegan = hub_.clock().now();
    Status path = verifyTun(ctx, *server);
    hub_.log().Add(texts::pathCheckTook(millisSince(hub_.clock(), pathBegan)));
    if (!path) {
      if (ctx.done()) return false;
      hub_.log().Add(texts::kTunPathBrokenLog + path.error().text());
      if (!quiet)
        tunnelFailure(gen, reportKind::kTunPath, texts::kTunPathTitle, texts::kTunPathShown);
      return false;
    }
  }

  if (Status st = control_.protect(ctx, gen, true); !st) return protectFailed(ctx, gen, st.error());

  const int64_t ms = latencyMillis(*latency);
  // A refused edit means this generation has been superseded, so neither the ping, the log line
  // nor the background tasks may follow.
  if (!hub_.update(gen, edits::Connected{server->key, name, ms, hub_.clock().unixMillis()}))
    return false;
  pings_.setPing(server->key, PingResult{ms, -1, "", false, hub_.clock().unixMillis(), "", "", ""});
  hub_.log().Add(texts::connected(name, ms));
  connectedExtras(ctx, gen, port, *server);
  return true;
}

bool Attempts::startFailed(const Context& ctx, uint64_t gen, const std::string& key,
                           const std::string& name, bool first, bool quiet, const Error& e) {
  // A start that a disconnect or a new connect cut short is no failure of the tunnel.
  if (ctx.done() || e.is(kCancelledCode)) return false;
  struct Tunnel {
    const char* code;
    std::string_view kind;
    const char* title;
    const char* shown;
  };
  // Each row ties an error code of tunnel mode to its report kind, the report's title and the text
  // for the state. A match returns before the retry below, so these failures are never tried again
  // here.
  static const Tunnel kTunnel[] = {
      {kGuardDownCode, reportKind::kTunStart, texts::kGuardDownTitle, texts::kGuardDownShown},
      {kTunOtherCode, reportKind::kTunStart, texts::kTunOtherTitle, texts::kTunOtherShown},
      {kTunAdapterCode, reportKind::kTunAdapter, texts::kTunAdapterTitle, texts::kTunAdapterShown},
      {kTunStartCode, reportKind::kTunStart, texts::kTunStartTitle, texts::kTunStartShown},
  };
  for (const auto& t : kTunnel)
    if (e.is(t.code)) {
      tunnelFailure(gen, t.kind, t.title, t.shown);
      return false;
    }
  // Other Guard errors also end here without a retry, but they are only logged and published, not
  // reported.
  if (isGuardError(e)) {
    hub_.log().Add(e.text());
    hub_.update(gen, edits::ProtectFailure{e.text()});
    return false;
  }
  hub_.log().Add(texts::kTunnelNotUp + e.text());
  // One more try only when a forced refresh of the server's own subscription gave something
  // new; a retry never retries again.
  if (!ctx.done() && first && subs_.refreshForConnect(ctx, key, true))
    return attempt(ctx, gen, key, false, quiet);
  // Another server would not be this one: the user is told why this one cannot be used, and
  // chooses.
  if (e.is(kCoreRefusedCode) && !quiet)
    hub_.update(gen, edits::ServerUnusable{texts::serverUnusable(name, e.text())});
  return false;
}

// Both protect calls of attempt end here when they fail.
bool Attempts::protectFailed(const Context& ctx, uint64_t gen, const Error& e) {
  // A cancelled attempt stops nothing: the tunnel may already be the next session's.
  if (ctx.done() || e.is(kCancelledCode)) return false;
  hub_.log().Add(e.text());
  control_.stopTunnel(gen, true);
  hub_.update(gen, edits::ProtectFailure{e.text()});
  return false;
}

// The title goes into the error report, while the shown text goes into the state under this
// generation.
void Attempts::tunnelFailure(uint64_t gen, std::string_view kind, const char* title,
                             const char* shown) {
  reports_.ReportError(kind, title);
  hub_.update(gen, edits::TunnelFailure{shown});
}

void Attempts::connectedExtras(const Context& ctx, uint64_t gen, int64_t port,
                               const indexed& server) {
  spawnWithin(ctx, [this, gen, port](const Context& c) { lookupExit(c, gen, port); });
  reports_.SendPendingReports();
  // Geo files are refreshed only for a raw config, and only when a file store was given and its
  // files are stale.
  if (files_ && server.server->IsRawConfig() && files_->GeoStale())
    spawnWithin(ctx, [this, port](const Context& c) { refreshGeo(c, port); });
}

// The task must stop for two unrelated reasons: the end of ctx and the shutdown of the group. The
// new context is a child of ctx, and the callback carries the group's cancellation into it; link
// is held for as long as fn runs.
void Attempts::spawnWithin(const Context& ctx, std::function<void(const Context&)> fn) {
  tasks_.spawn([ctx, fn = std::move(fn)](const Context& group) {
    const Context both = ctx.withCancel();
    auto link = group.onCancel([both] { both.cancel(); });
    fn(both);
  });
}

// A server with a balancer gets 6 tries, any other 2, with a pause between tries but none after
// the last. Under xdns the limits come from separate options, no extra samples are asked for and
// the throughput check is left out.
Result<probe::Duration> Attempts::verifyInternet(const Context& ctx, int64_t port,
                                                 const indexed& server) {
  const bool xdns = server.server->UsesXdns();
  const int tries = server.server->HasBalancer ? 6 : 2;
  const auto limit = xdns ? options_.xdnsTryLimit : options_.tryLimit;
  const auto timeout = xdns ? options_.xdnsProbeTimeout : options_.probeTimeout;
  const int extra = xdns ? 0 : 2;
  const std::string checkUrl = hub_.Settings().CheckURL;
  Error last = errCancelled();
  for (int i = 1; i <= tries; ++i) {
    // One limit per try, shared by the latency probe and the throughput check.
    const Context child = ctx.withTimeout(limit);
    auto latency =
        probe::Latency(child, checkUrl, static_cast<int>(port), timeout, extra, endpoints_);
    // A latency alone does not pass the try: a failed throughput check replaces it with an error.
    if (latency && !xdns)
      if (auto through = probe::VerifyThroughput(child, static_cast<int>(port),
                                                 options_.throughputBudget, endpoints_);
          !through)
        latency = through.error();
    if (latency) return *latency;
    last = latency.error();
    hub_.log().Add(texts::internetTryFailed(i, tries, last.text()));
    // This asks ctx and not child: a try that ran out of its own limit may be repeated, while the
    // end of ctx ends the whole check.
    if (ctx.done()) return ctx.err();
    if (i < tries && !hub_.clock().sleep(ctx, options_.retryWait)) return ctx.err();
  }
  return last;
}

// Waits for the route first, since a request made earlier could leave by another interface and
// prove nothing about the adapter.
Status Attempts::verifyTun(const Context& ctx, const indexed& server) {
  const std::string adapter = TunAdapterName(guard_.get());
  bool routed = false;
  for (int i = 0; i < kRouteChecks && !routed; ++i) {
    routed = netinfo::Routed(adapter);
    if (!routed && !hub_.clock().sleep(ctx, kRouteWait)) return ctx.err();
  }
  if (!routed) return Error(texts::kNotRouted);

  const bool xdns = server.server->UsesXdns();
  const int tries = xdns ? 2 : 3;
  const auto timeout = xdns ? options_.xdnsProbeTimeout : options_.probeTimeout;
  const std::string checkUrl = hub_.Settings().CheckURL;
  Error last = errCancelled();
  for (int i = 1; i <= tries; ++i) {
    // Port 0 stands for no SOCKS proxy, so the request takes the system's route as other programs'
    // traffic does.
    auto answered = probe::HTTP204(ctx, checkUrl, 0, timeout, endpoints_);
    if (answered) return okStatus();
    if (ctx.done()) return ctx.err();
    last = answered.error();
    hub_.log().Add(texts::adapterTryFailed(i, tries, last.text()));
    if (i < tries && !hub_.clock().sleep(ctx, options_.retryWait)) return ctx.err();
  }
  return last.wrap(texts::kDirectThroughAdapterFailed);
}

// Failed lookups are dropped without a log line, as the connection stands without the exit's
// details. An answer that comes after the session was replaced carries the old generation and is
// not published.
void Attempts::lookupExit(const Context& ctx, uint64_t gen, int64_t port) {
  for (int i = 1; i <= kExitTries; ++i) {
    auto info = probe::FetchExitInfo(ctx, static_cast<int>(port), kExitTimeout, endpoints_);
    if (info) {
      hub_.update(gen, edits::ExitFound{*info});
      return;
    }
    if (i < kExitTries && !hub_.clock().sleep(ctx, kExitWait)) return;
  }
}

void Attempts::refreshGeo(const Context& ctx, int64_t port) {
  http::Options o;
  // The files are fetched through the core's SOCKS port, that is, through the connection just
  // made.
  o.socksPort = static_cast<int>(port);
  o.timeout = options_.geoRequestTimeout;
  // A geo file takes as long as the link needs; the refresh's own limit ends it.
  o.wholeTimeout = false;
  o.followRedirects = true;
  o.caFile = endpoints_.caFile;
  const http::Client client(o);
  files_->RefreshGeo(ctx.withTimeout(kGeoLimit), client,
                     [this](const std::string& line) { hub_.log().Add(line); });
}

}  // namespace tw::engine
