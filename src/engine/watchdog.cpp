/*
 * Watches one connection and decides what the session should do about it, without calling the
 * session itself. The session alternates next(), which waits and returns a verdict, with
 * outcome(), which says how that went; the kind of the last request is remembered in between, so
 * the two must stay paired. While watching, a cycle sleeps until the next check, tunnel tick, core
 * exit or tunnel notice, and a dead core or tunnel switches the run to recovery steps. A failed
 * check leads to a shaky mark and later to a hunt for another server. A recovery returns to
 * watching when an outcome reports success.
 */
#include "engine/watchdog.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/process.h"
#include "engine/connect_texts.h"
#include "engine/control.h"
#include "engine/mutex.h"
#include "engine/network.h"
#include "engine/pings.h"
#include "engine/reports.h"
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
      // An empty result means either that the queue closed or that this wait was cancelled, so
      // closed() is asked to tell them apart. A notice that did arrive wins over a closed queue.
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
  // Declared last so that it is destroyed first: its tasks use the context, the mutex and the
  // results above.
  TaskGroup tasks_;
};

Verdict verdict(Verdict::Act act, std::string key = {}, bool first = false) {
  return Verdict{act, std::move(key), first};
}

}  // namespace

// The state of one watch: where it stands (watching, or in a recovery's cycle) and what its last
// verdict asked, so that the outcome moves it on.
class Watchdog::Run final : public WatchRun {
 public:
  Run(Watchdog& w, const Context& ctx, uint64_t gen)
      : w_(w),
        ctx_(ctx),
        gen_(gen),
        clock_(w.hub_.clock()),
        nextCheck_(clock_.now() + kCheckEvery) {}

  Verdict next() override {
    // A queued verdict goes out before the state is looked at, and just once; its request kind was
    // already recorded when it was queued.
    if (queued_) return std::exchange(queued_, std::nullopt).value();
    if (ctx_.done() || phase_ == Phase::Over) return stop();
    return phase_ == Phase::Watching ? cycle() : recoveryStep();
  }

  void outcome(bool ok) override {
    // The request is cleared before the case runs, because huntAttempted() may record the request
    // of a follow-up verdict, and clearing afterwards would lose the meaning of that verdict's
    // outcome.
    switch (std::exchange(asked_, Asked::Nothing)) {
      case Asked::Nothing:
        return;
      case Asked::Anchor:
        nextCheck_ = clock_.now() + kCheckEvery;
        shaky_ = false;
        return;
      case Asked::HuntAttempt:
        return huntAttempted(ok);
      case Asked::HuntFallBack:
        huntDone(true);
        return;
      case Asked::HuntRestore:
        if (!ok) w_.hub_.log().Add(texts::kAnchorPreviousDown);
        huntDone(false);
        return;
      case Asked::CycleRestore:
        if (ok) w_.hub_.log().Add(texts::watch::kRestarted);
        [[fallthrough]];
      // A failure needs no work here: phase_ stays Recovering and step_ already points at the next
      // step, so next() carries the cycle on.
      case Asked::CycleAttempt:
      case Asked::CycleFailOver:
        if (ok) recovered();
        return;
    }
  }

  AnchorWatch& anchor() override { return anchor_; }

 private:
  enum class Phase { Watching, Recovering, Over };
  // The step a recovery's cycle goes on with.
  enum class Step { Begin, Restore, FailOver, Pause };
  // What the last verdict asked for, which tells what its outcome means.
  enum class Asked {
    Nothing,
    Anchor,
    HuntAttempt,
    HuntFallBack,
    HuntRestore,
    CycleAttempt,
    CycleRestore,
    CycleFailOver
  };

  Verdict ask(Asked asked, Verdict v) {
    asked_ = asked;
    return v;
  }
  Verdict stop() {
    phase_ = Phase::Over;
    return verdict(Verdict::Act::Stop);
  }
  static Verdict keep() { return verdict(Verdict::Act::Keep); }

  // One wait and what it found.
  Verdict cycle() {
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
    // The connection's own context is asked, not the wake's, which finish() has cancelled by now
    // whatever ended the sleep.
    if (ctx_.done()) return stop();

    if (auto why = wake.notice()) return tunnelDied(*why);
    // The closed queue has to be dropped, or it would end the next cycle's sleep at once and the
    // watch would spin.
    if (wake.closed()) {
      // The tunnel was stopped or replaced on purpose, or its watch could not be made.
      w_.control_.clearTunWatch(queue);
      return keep();
    }
    if (exited && exited->isSet()) return coreExited(*proc);
    if (clock_.now() >= nextCheck_) return check();
    if (tun) return tick();
    return keep();
  }

  Verdict check() {
    if (w_.alive(ctx_)) {
      if (shaky_) {
        w_.hub_.update(gen_, edits::ShakyMark{false});
        w_.hub_.log().Add(texts::watch::kChecksPass);
      }
      // nextCheck_ and shaky_ are left for outcome() to reset, so the next 60 s count from the end
      // of the return to the selected server. Without that call the following cycle would check
      // again at once.
      return ask(Asked::Anchor, verdict(Verdict::Act::ReturnToSelected));
    }
    // alive() also returns false when the context ends, which must not mark the connection shaky.
    if (ctx_.done()) return stop();
    if (!shaky_) {
      w_.hub_.update(gen_, edits::ShakyMark{true});
      w_.hub_.log().Add(texts::watch::kCheckFailed);
      huntAt_ = clock_.now() + kHuntAfter;
    }
    nextCheck_ = clock_.now() + kShakyEvery;
    shaky_ = true;
    // With quick failures a check lasts about 6 s, two pauses of 3 s, so failures fall at about 0,
    // 21 and 42 s and the hunt starts at the third. Slow timeouts can bring that forward to the
    // second.
    if (huntAt_ && clock_.now() >= *huntAt_) return hunt();
    return keep();
  }

  Verdict hunt() {
    huntSelected_ = w_.hub_.Settings().SelectedKey;
    huntFrom_ = w_.hub_.Snapshot().ActiveKey;
    std::optional<indexed> found = w_.replacement(ctx_, huntFrom_);
    if (!found) {
      huntDone(false);
      return keep();
    }
    huntTo_ = found->key;
    return ask(Asked::HuntAttempt, verdict(Verdict::Act::Attempt, huntTo_, false));
  }
  void huntAttempted(bool ok) {
    // A move to a server other than the selected one has to be recorded, which takes a second
    // verdict. Landing on the selected server needs no record, and a failed attempt sends the
    // connection back to the server it left.
    if (ok && huntTo_ != huntSelected_) {
      queued_ = ask(Asked::HuntFallBack, verdict(Verdict::Act::FallBack));
      return;
    }
    if (ok || ctx_.done()) {
      huntDone(ok);
      return;
    }
    w_.hub_.log().Add(texts::watch::kHuntFailed);
    queued_ = ask(Asked::HuntRestore, verdict(Verdict::Act::Restore, huntFrom_));
  }
  void huntDone(bool moved) {
    if (moved) {
      nextCheck_ = clock_.now() + kCheckEvery;
      shaky_ = false;
    }
    huntAt_ = clock_.now() + kHuntEvery;
  }

  Verdict coreExited(const core::Process& proc) {
    const std::string reason = proc.FailureReason();
    w_.hub_.log().Add(texts::watch::kCoreExited + reason);
    w_.reports_.ReportError(reportKind::kCoreCrash, coreCrashTitle(false, reason));
    return recover();
  }

  Verdict tick() {
    const int64_t socks = w_.hub_.Snapshot().SocksPort;
    if (!core::PortOpen(static_cast<int>(socks))) {
      w_.control_.markTunDown(gen_);
      w_.hub_.log().Add(texts::watch::kTunSilent);
      return recover();
    }
    if (w_.routes_.routed(TunAdapterName(w_.guard_.get()))) {
      routeMisses_ = 0;
      return keep();
    }
    // The first miss is let pass and the second in a row starts a recovery; a tick that finds the
    // route clears the count.
    if (++routeMisses_ < kRouteMissLimit) return keep();
    w_.hub_.log().Add(texts::watch::kRouteLost);
    return recover();
  }

  Verdict tunnelDied(const std::string& why) {
    w_.control_.markTunDown(gen_);
    w_.hub_.log().Add(texts::watch::kTunExited + why);
    w_.reports_.ReportError(reportKind::kCoreCrash, coreCrashTitle(true, why));
    return recover();
  }

  // A recovery begins: spaced from the last one, on the server the connection had.
  Verdict recover() {
    // Spacing is measured from the start of the last recovery: one wanted 7 s after it waits 5 s
    // first, one wanted 12 s after it goes ahead at once. This keeps a core that dies soon after
    // its start from being restarted without a pause.
    if (lastRecovery_ && clock_.now() - *lastRecovery_ < kCloseRecoveries &&
        !clock_.sleep(ctx_, kRecoverySpacing))
      return stop();
    lastRecovery_ = clock_.now();
    key_ = w_.hub_.Snapshot().ActiveKey;
    if (!w_.hub_.update(gen_, edits::Reconnecting{stages::kRestoring})) return stop();
    w_.netMode_.refresh(true);
    phase_ = Phase::Recovering;
    step_ = Step::Begin;
    round_ = 1;
    return recoveryStep();
  }

  // The recovery's cycles: reconnect when the machine has internet, restore, fail over, pause.
  Verdict recoveryStep() {
    // step_ is moved on before a verdict for the session is returned, so after a failed outcome
    // the next call resumes at the following step. Steps that ask for nothing go round this loop
    // instead.
    for (;;) {
      if (ctx_.done()) return stop();
      switch (step_) {
        case Step::Begin:
          // The setting is read again in each cycle, so switching the kill switch on during a
          // recovery lifts the limit. Without it, rounds 1 to 15 run and round 16 gives up.
          if (!w_.hub_.Settings().KillSwitch && round_ > kCyclesWithoutKillSwitch) {
            phase_ = Phase::Over;
            return verdict(Verdict::Act::GiveUp);
          }
          w_.hub_.log().Add(texts::watch::recoveryCycle(round_));
          if (round_ > 1) w_.hub_.stage(gen_, stages::kRetrying);
          step_ = Step::Restore;
          if (w_.directInternet(ctx_))
            return ask(Asked::CycleAttempt, verdict(Verdict::Act::Attempt, key_, round_ == 1));
          break;
        case Step::Restore:
          step_ = Step::FailOver;
          return ask(Asked::CycleRestore, verdict(Verdict::Act::Restore, key_));
        case Step::FailOver:
          step_ = Step::Pause;
          if (w_.hub_.Settings().ReconnectPriority != "stay")
            return ask(Asked::CycleFailOver, verdict(Verdict::Act::FailOver, key_));
          break;
        case Step::Pause:
          w_.hub_.update(gen_, edits::Reconnecting{stages::kRetrying});
          // The pause is 5 s after the first round, 10 s after the second, 55 s after the eleventh
          // and 60 s from the twelfth on.
          if (!clock_.sleep(ctx_, std::min<Clock::duration>(5s * round_, 60s))) return stop();
          ++round_;
          step_ = Step::Begin;
          break;
      }
    }
  }

  // The connection runs again: back to watching, soon when it runs shaky.
  void recovered() {
    phase_ = Phase::Watching;
    nextCheck_ = clock_.now() + kCheckEvery;
    huntAt_.reset();
    // A restore connects without a check and may leave the state shaky, so the mark is taken from
    // the hub. If it is set, the next check comes after 15 s and a hunt is allowed after 30 s.
    shaky_ = w_.hub_.Snapshot().Shaky;
    if (shaky_) {
      nextCheck_ = clock_.now() + kShakyEvery;
      huntAt_ = clock_.now() + kHuntAfter;
    }
    routeMisses_ = 0;
  }

  Watchdog& w_;
  const Context ctx_;
  const uint64_t gen_;
  TimeSource& clock_;
  AnchorWatch anchor_;  // changed only by the return to the selected server
  Phase phase_ = Phase::Watching;
  Asked asked_ = Asked::Nothing;
  std::optional<Verdict> queued_;  // a verdict that follows an outcome at once
  Clock::time_point nextCheck_;
  bool shaky_ = false;
  std::optional<Clock::time_point> huntAt_;
  std::optional<Clock::time_point> lastRecovery_;
  int routeMisses_ = 0;
  // The hunt under way: the selected key at its start, the server it left and the one it tries.
  std::string huntSelected_, huntFrom_, huntTo_;
  // The recovery under way: its server, its cycle and the step the cycle goes on with.
  std::string key_;
  int round_ = 0;
  Step step_ = Step::Begin;
};

const RouteLookup& systemRoutes() {
  struct System final : RouteLookup {
    bool routed(std::string_view adapter) const override { return netinfo::Routed(adapter); }
  };
  static const System system;
  return system;
}

Watchdog::Watchdog(Hub& hub, Control& control, Pings& pings, Subscriptions& subs, NetMode& netMode,
                   Reports& reports, std::shared_ptr<Guard> guard,
                   const probe::Endpoints& endpoints, const RouteLookup& routes,
                   WatchOptions options)
    : hub_(hub),
      control_(control),
      pings_(pings),
      subs_(subs),
      netMode_(netMode),
      reports_(reports),
      guard_(std::move(guard)),
      endpoints_(endpoints),
      routes_(routes),
      options_(options) {}

std::unique_ptr<WatchRun> Watchdog::watch(const Context& ctx, uint64_t gen) {
  return std::make_unique<Run>(*this, ctx, gen);
}

bool Watchdog::alive(const Context& ctx) {
  const Snapshot snap = hub_.Snapshot();
  const store::Settings settings = hub_.Settings();
  const auto server = subs_.findServer(snap.ActiveKey);
  const bool xdns = server && server->server->UsesXdns();
  const int port = static_cast<int>(snap.SocksPort);
  for (int i = 0; i < kCheckTries; ++i) {
    auto latency = probe::Latency(ctx, settings.CheckURL, port, options_.checkTimeout, xdns ? 0 : 2,
                                  endpoints_);
    bool good = latency.ok();
    // The check through the SOCKS port can pass while ordinary connections of the machine do not,
    // so with the tunnel up a direct request must succeed as well. If it fails, the whole try
    // counts as failed.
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

std::optional<indexed> Watchdog::replacement(const Context& ctx, const std::string& current) {
  if (hub_.Settings().ReconnectPriority == "stay") return std::nullopt;
  if (!directInternet(ctx)) {
    hub_.log().Add(texts::watch::kNoInternet);
    return std::nullopt;
  }
  std::vector<indexed> others = subs_.indexedServers();
  std::erase_if(others, [&](const indexed& s) { return s.key == current; });
  if (others.empty()) return std::nullopt;
  hub_.log().Add(texts::watch::kHunting);

  // Guards found against answers that arrive at the same time. The first one wins and cancels the
  // sweep; a later one that still gets through before the cancel takes effect is ignored.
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
  // The caller's context is asked, since sweep is cancelled by now in any case. A server found
  // just before the connection ended is dropped.
  if (ctx.done()) return std::nullopt;
  if (!found) hub_.log().Add(texts::watch::kNoneAnswers);
  return found;
}

}  // namespace tw::engine
