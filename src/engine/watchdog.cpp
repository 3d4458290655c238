#include "engine/watchdog.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/process.h"
#include "engine/attempt.h"
#include "engine/connect_texts.h"
#include "engine/control.h"
#include "engine/mutex.h"
#include "engine/network.h"
#include "engine/pings.h"
#include "engine/reports.h"
#include "engine/session.h"
#include "engine/stages.h"
#include "engine/subscriptions.h"
#include "netinfo/netinfo.h"
#include "util/tasks.h"

namespace tw::engine {

using namespace std::chrono_literals;

namespace {

constexpr auto kCheckEvery = 60s;
constexpr auto kShakyEvery = 15s;
constexpr auto kHuntAfter = 30s;
constexpr auto kHuntEvery = 60s;
constexpr auto kTunTick = 5s;
constexpr auto kRetryPause = 3s;
constexpr auto kCloseRecoveries = 10s;
constexpr auto kRecoverySpacing = 5s;
constexpr auto kDirectTimeout = 4s;
constexpr int kCheckTries = 2;
constexpr int kRouteMissLimit = 2;
constexpr int kCyclesWithoutKillSwitch = 15;
constexpr int kHuntSamples = 1;

// What one cycle of the watch waits for besides its timers: the exit of the own core and the
// tunnel's death queue. Each is watched by a task of its own that wakes the cycle's sleep by
// cancelling the wake context; the outcome is read only after the tasks have been joined.
class Wake {
 public:
  explicit Wake(const Context& ctx) : ctx_(ctx.withCancel()), tasks_(ctx_) {}
  ~Wake() { finish(); }

  const Context& context() const { return ctx_; }

  void watchExit(std::shared_ptr<const core::Latch> done) {
    tasks_.spawn([this, done = std::move(done)](const Context& c) {
      if (done->wait(c, std::chrono::hours(24 * 365))) ctx_.cancel();
    });
  }
  void watchQueue(TunNotices q) {
    tasks_.spawn([this, q = std::move(q)](const Context& c) {
      auto value = q->receive(c);
      const bool got = value.has_value();
      bool ended = false;
      {
        std::lock_guard l(mu_);
        if (got)
          notice_ = std::move(value);
        else
          closed_ = q->closed();
        ended = got || closed_;
      }
      if (ended) ctx_.cancel();
    });
  }
  // Stops the watching tasks and waits for them; the outcome is then fixed.
  void finish() {
    ctx_.cancel();
    tasks_.wait();
  }
  std::optional<std::string> notice() {
    std::lock_guard l(mu_);
    return notice_;
  }
  bool closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  Context ctx_;
  Mutex mu_;
  std::optional<std::string> notice_;
  bool closed_ = false;
  TaskGroup tasks_;
};

}  // namespace

// The state of one watch.
class Watchdog::Run {
 public:
  Run(Watchdog& w, const Context& ctx, uint64_t gen)
      : w_(w),
        ctx_(ctx),
        gen_(gen),
        clock_(w.hub_.clock()),
        nextCheck_(clock_.now() + kCheckEvery) {}

  void loop() {
    while (!ctx_.done() && cycle()) {
    }
  }

 private:
  // One cycle; false ends the watch.
  bool cycle() {
    std::shared_ptr<core::Process> proc = w_.control_.currentProc();
    std::shared_ptr<const core::Latch> exited = proc ? proc->Done() : nullptr;
    const bool tun = w_.control_.tunActive();
    TunNotices queue = w_.control_.tunWatch();

    Clock::time_point until = nextCheck_;
    if (tun) until = std::min(until, clock_.now() + kTunTick);
    Wake wake(ctx_);
    if (exited) wake.watchExit(exited);
    if (queue) wake.watchQueue(queue);
    clock_.sleepUntil(wake.context(), until);
    wake.finish();
    if (ctx_.done()) return false;

    if (auto why = wake.notice()) return tunnelDied(*why);
    if (wake.closed()) {
      // The tunnel was stopped or replaced on purpose, or its watch could not be made.
      w_.control_.clearTunWatch(queue);
      return true;
    }
    if (exited && exited->isSet()) return coreExited(*proc);
    if (clock_.now() >= nextCheck_) return check();
    if (tun) return tick();
    return true;
  }

  bool check() {
    if (w_.alive(ctx_)) {
      if (shaky_) {
        w_.hub_.update(gen_, edits::ShakyMark{false});
        w_.hub_.log().Add(texts::watch::kChecksPass);
      }
      if (w_.seams_.returnToSelected) (void)w_.seams_.returnToSelected(ctx_, gen_, anchor_);
      nextCheck_ = clock_.now() + kCheckEvery;
      shaky_ = false;
      return true;
    }
    if (ctx_.done()) return false;
    if (!shaky_) {
      w_.hub_.update(gen_, edits::ShakyMark{true});
      w_.hub_.log().Add(texts::watch::kCheckFailed);
      huntAt_ = clock_.now() + kHuntAfter;
    }
    nextCheck_ = clock_.now() + kShakyEvery;
    shaky_ = true;
    if (huntAt_ && clock_.now() >= *huntAt_) {
      if (w_.hunt(ctx_, gen_)) {
        nextCheck_ = clock_.now() + kCheckEvery;
        shaky_ = false;
      }
      huntAt_ = clock_.now() + kHuntEvery;
    }
    return true;
  }

  bool coreExited(const core::Process& proc) {
    const std::string reason = proc.FailureReason();
    w_.hub_.log().Add(texts::watch::kCoreExited + reason);
    w_.reports_.ReportError(reportKind::kCoreCrash, coreCrashTitle(false, reason));
    return recover();
  }

  bool tick() {
    const int64_t socks = w_.hub_.Snapshot().SocksPort;
    if (!core::PortOpen(static_cast<int>(socks))) {
      w_.control_.markTunDown();
      w_.hub_.log().Add(texts::watch::kTunSilent);
      return recover();
    }
    const std::string adapter = TunAdapterName(w_.guard_.get());
    const bool routed = w_.seams_.routed ? w_.seams_.routed(adapter) : netinfo::Routed(adapter);
    if (routed) {
      routeMisses_ = 0;
      return true;
    }
    if (++routeMisses_ < kRouteMissLimit) return true;
    w_.hub_.log().Add(texts::watch::kRouteLost);
    return recover();
  }

  bool tunnelDied(const std::string& why) {
    w_.control_.markTunDown();
    w_.hub_.log().Add(texts::watch::kTunExited + why);
    w_.reports_.ReportError(reportKind::kCoreCrash, coreCrashTitle(true, why));
    return recover();
  }

  bool recover() {
    if (lastRecovery_ && clock_.now() - *lastRecovery_ < kCloseRecoveries &&
        !clock_.sleep(ctx_, kRecoverySpacing))
      return false;
    lastRecovery_ = clock_.now();
    if (!w_.reanimate(ctx_, gen_)) return false;
    nextCheck_ = clock_.now() + kCheckEvery;
    huntAt_.reset();
    shaky_ = w_.hub_.Snapshot().Shaky;
    if (shaky_) {
      nextCheck_ = clock_.now() + kShakyEvery;
      huntAt_ = clock_.now() + kHuntAfter;
    }
    routeMisses_ = 0;
    return true;
  }

  Watchdog& w_;
  const Context& ctx_;
  const uint64_t gen_;
  TimeSource& clock_;
  AnchorWatch anchor_;  // changed only by the return to the selected server
  Clock::time_point nextCheck_;
  bool shaky_ = false;
  std::optional<Clock::time_point> huntAt_;
  std::optional<Clock::time_point> lastRecovery_;
  int routeMisses_ = 0;
};

WatchSeams sessionSteps(Attempts& attempts, Session* const& session) {
  WatchSeams s;
  s.attempt = [&attempts](const Context& ctx, uint64_t gen, const std::string& key, bool first) {
    return attempts.attempt(ctx, gen, key, first, true);
  };
  s.restore = [&session](const Context& ctx, uint64_t gen, const std::string& key) {
    return session->restore(ctx, gen, key);
  };
  s.failover = [&session](const Context& ctx, uint64_t gen, const std::string& tried) {
    return session->failover(ctx, gen, {tried}, true);
  };
  s.fallbackFrom = [&session](uint64_t gen) { session->fallbackFrom(gen); };
  s.fail = [&session](uint64_t gen, const std::string& message) { session->fail(gen, message); };
  s.returnToSelected = [&session](const Context& ctx, uint64_t gen, AnchorWatch& anchor) {
    return session->returnToSelected(ctx, gen, anchor);
  };
  return s;
}

Watchdog::Watchdog(Hub& hub, store::Store& store, Control& control, Pings& pings,
                   Subscriptions& subs, NetMode& netMode, Reports& reports,
                   std::shared_ptr<Guard> guard, const probe::Endpoints& endpoints,
                   WatchSeams seams, WatchOptions options)
    : hub_(hub),
      store_(store),
      control_(control),
      pings_(pings),
      subs_(subs),
      netMode_(netMode),
      reports_(reports),
      guard_(std::move(guard)),
      endpoints_(endpoints),
      seams_(std::move(seams)),
      options_(options) {}

void Watchdog::watch(const Context& ctx, uint64_t gen) {
  Run(*this, ctx, gen).loop();
}

bool Watchdog::alive(const Context& ctx) {
  const Snapshot snap = hub_.Snapshot();
  const store::Settings settings = hub_.Settings();
  const auto server = subs_.findServer(snap.ActiveKey);
  const bool xdns = server && server->server.UsesXdns();
  const int port = static_cast<int>(snap.SocksPort);
  for (int i = 0; i < kCheckTries; ++i) {
    auto latency = probe::Latency(ctx, settings.CheckURL, port, options_.checkTimeout, xdns ? 0 : 2,
                                  endpoints_);
    bool good = latency.ok();
    if (good && snap.Mode == "tun" && snap.TunUp) {
      auto direct =
          probe::HTTP204(ctx, settings.CheckURL, 0,
                         xdns ? options_.xdnsDirectTimeout : options_.checkTimeout, endpoints_);
      if (!direct.ok()) {
        hub_.log().Add(texts::watch::kNoDirectPath + direct.error().text());
        good = false;
      }
    }
    if (good) {
      hub_.update(0, edits::LatencyMeasured{toMillis(*latency)});
      return true;
    }
    if (!hub_.clock().sleep(ctx, kRetryPause)) return false;
  }
  return false;
}

bool Watchdog::directInternet(const Context& ctx) {
  return probe::DirectInternet(ctx, kDirectTimeout, endpoints_);
}

bool Watchdog::restore(const Context& ctx, uint64_t gen, const std::string& key) {
  return seams_.restore && seams_.restore(ctx, gen, key);
}

bool Watchdog::reanimate(const Context& ctx, uint64_t gen) {
  const std::string key = hub_.Snapshot().ActiveKey;
  if (!hub_.update(gen, edits::Reconnecting{stages::kRestoring})) return false;
  netMode_.refresh(true);
  for (int i = 1; !ctx.done(); ++i) {
    if (!hub_.Settings().KillSwitch && i > kCyclesWithoutKillSwitch) {
      giveUp(gen);
      return false;
    }
    hub_.log().Add(texts::watch::recoveryCycle(i));
    if (i > 1) hub_.stage(gen, stages::kRetrying);
    if (directInternet(ctx) && seams_.attempt && seams_.attempt(ctx, gen, key, i == 1)) return true;
    if (ctx.done()) return false;
    if (restore(ctx, gen, key)) {
      hub_.log().Add(texts::watch::kRestarted);
      return true;
    }
    if (hub_.Settings().ReconnectPriority != "stay" && !ctx.done() && seams_.failover &&
        seams_.failover(ctx, gen, key))
      return true;
    hub_.update(gen, edits::Reconnecting{stages::kRetrying});
    if (!hub_.clock().sleep(ctx, std::min<Clock::duration>(5s * i, 60s))) return false;
  }
  return false;
}

void Watchdog::giveUp(uint64_t gen) {
  control_.stopTunnel(gen, true);
  store_.UpdateSettings([](store::Settings& s) { s.WasConnected = false; });
  if (seams_.fail) seams_.fail(gen, texts::kGaveUp);
  hub_.emit("alert", texts::kGaveUp);
}

bool Watchdog::hunt(const Context& ctx, uint64_t gen) {
  const store::Settings settings = hub_.Settings();
  if (settings.ReconnectPriority == "stay") return false;
  if (!directInternet(ctx)) {
    hub_.log().Add(texts::watch::kNoInternet);
    return false;
  }
  const std::string current = hub_.Snapshot().ActiveKey;
  std::vector<indexed> others = subs_.indexedServers();
  std::erase_if(others, [&](const indexed& s) { return s.key == current; });
  if (others.empty()) return false;
  hub_.log().Add(texts::watch::kHunting);

  Mutex mu;
  std::optional<indexed> found;
  const Context sweep = ctx.withCancel();
  pings_.sweepExit(sweep, others, kHuntSamples, false, [&](const candidate& c) {
    if (!c.res.Error.empty()) return;
    std::lock_guard l(mu);
    if (found) return;
    found = c.it;
    sweep.cancel();
  });
  sweep.cancel();
  if (ctx.done()) return false;
  if (!found) {
    hub_.log().Add(texts::watch::kNoneAnswers);
    return false;
  }
  if (seams_.attempt && seams_.attempt(ctx, gen, found->key, false)) {
    if (found->key != settings.SelectedKey && seams_.fallbackFrom) seams_.fallbackFrom(gen);
    return true;
  }
  if (ctx.done()) return false;
  hub_.log().Add(texts::watch::kHuntFailed);
  if (!restore(ctx, gen, current)) hub_.log().Add(texts::kAnchorPreviousDown);
  return false;
}

}  // namespace tw::engine
