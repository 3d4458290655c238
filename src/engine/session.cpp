/*
 * Runs a connection from the user's request to its end. Connect and ConnectBest each begin a new
 * generation at the hub and hand the slow work to a background task; ConnectBest first measures
 * the servers and then joins the same runSession. That tries the chosen server, then restores it
 * or fails over to others, and on success stays in the watch loop, carrying out the watcher's
 * verdicts. The context and generation from begin travel through every step, so a step checks the
 * context before it acts on a result that may belong to a replaced task.
 */
#include "engine/session.h"

#include "engine/rivalgate.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/attempt.h"
#include "engine/autopick.h"
#include "engine/connect_texts.h"
#include "engine/control.h"
#include "engine/mutex.h"
#include "engine/network.h"
#include "engine/observation.h"
#include "engine/options.h"
#include "engine/pings.h"
#include "engine/reports.h"
#include "engine/stages.h"
#include "engine/subscriptions.h"
#include "util/channel.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kDirectCheck = 4s;
// Failover only needs to know that a server answers, as it tries them in order of arrival; the
// automatic choice weighs the results and takes more samples.
constexpr int kFailoverSamples = 1;
constexpr int kPickSamples = 10;

}  // namespace

Session::Session(Hub& hub, store::Store& store, const Hooks& hooks, Attempts& attempts,
                 Control& control, Pings& pings, Subscriptions& subs, Reports& reports,
                 NetMode& netMode, Observation& observation, ConnectionEnder& ender,
                 Watcher& watcher, TrafficLoop& traffic, const probe::Endpoints& endpoints)
    : hub_(hub),
      store_(store),
      hooks_(hooks),
      attempts_(attempts),
      control_(control),
      pings_(pings),
      subs_(subs),
      reports_(reports),
      netMode_(netMode),
      observation_(observation),
      ender_(ender),
      watcher_(&watcher),
      traffic_(&traffic),
      endpoints_(endpoints) {}

void Session::shutdown() {
  tasks_.cancel();
  tasks_.wait();
}

// Returns at once; fn runs in the group's task. Its context is a child of the caller's and is also
// cancelled by the group, so either a newer connection or shutdown ends it.
void Session::spawnWithin(const Context& ctx, std::function<void(const Context&)> fn) {
  tasks_.spawn([ctx, fn = std::move(fn)](const Context& group) {
    const Context both = ctx.withCancel();
    auto link = group.onCancel([both] { both.cancel(); });
    fn(both);
  });
}

// Set once a connection stands, cleared by giveUp and Quit.
void Session::setWasConnected(bool on) {
  store_.UpdateSettings([on](store::Settings& s) { s.WasConnected = on; });
}

bool Session::rivalBlocks() {
  return refusedByRival(hub_, hooks_);
}

void Session::Connect(const std::string& requested) {
  // Asked before begin, so a refusal returns without replacing the task that is running.
  if (rivalBlocks()) return;
  observation_.hits().reset();
  std::string key = requested;
  if (key.empty()) {
    subs_.ensureSelection();
    key = hub_.Settings().SelectedKey;
  }
  auto [ctx, gen] = hub_.begin();
  if (key.empty()) {
    // The cancelled task may have left a core, the system proxy and the kill switch running;
    // "disconnected" must not sit over a blocked internet.
    control_.stopTunnel(gen, true);
    hub_.update(gen, edits::NoServer{});
    return;
  }
  hub_.update(gen, edits::Connecting{});
  netMode_.refresh(false);
  spawnWithin(ctx, [this, gen = gen, key](const Context& c) {
    control_.resetTunnel(gen);
    runSession(c, gen, key);
  });
}

// Blocks for the whole life of the connection, since connected returns only when the watch stops.
// A fatal error skips both restore and failover and gets its own message.
void Session::runSession(const Context& ctx, uint64_t gen, const std::string& key) {
  bool ok = attempts_.attempt(ctx, gen, key, true, false);
  if (!ok && !ctx.done() && !hub_.Snapshot().Fatal) {
    if (hub_.Settings().ReconnectPriority == "stay") {
      hub_.log().Add(texts::kStayLog);
      ok = restore(ctx, gen, key);
    } else {
      ok = failover(ctx, gen, {key}, false);
    }
  }
  // A cancelled task leaves without touching the tunnel or the shown state, as a newer task may
  // already own them.
  if (ctx.done()) return;
  if (ok) {
    connected(ctx, gen);
    return;
  }
  // Comes before noServerMessage, whose probe has to see the bare network and not a tunnel or a
  // kill switch.
  control_.stopTunnel(gen, true);
  if (hub_.Snapshot().Fatal) {
    fail(gen, texts::kTunStartShown);
    return;
  }
  const std::string message = noServerMessage(ctx);
  // A missing internet connection is not reported, as it says nothing about the servers.
  if (message != texts::kNoInternet) reports_.ReportError(reportKind::kConnectFailed, message);
  fail(gen, message);
}

void Session::connected(const Context& ctx, uint64_t gen) {
  setWasConnected(true);
  spawnWithin(ctx, [loop = traffic_, gen](const Context& c) { loop->trafficLoop(c, gen); });
  watch(ctx, gen);
}

void Session::watch(const Context& ctx, uint64_t gen) {
  std::unique_ptr<WatchRun> run = watcher_->watch(ctx, gen);
  // Strictly in turn: a verdict is carried out and its outcome told to the run before the next one
  // is asked for.
  for (Verdict v = run->next(); v.act != Verdict::Act::Stop; v = run->next())
    run->outcome(carryOut(ctx, gen, v, run->anchor()));
}

// The result is what the watcher learns as the outcome. Keep, FallBack and GiveUp count as done
// whatever happened inside; the attempts, restore, failover and return pass on their real result.
bool Session::carryOut(const Context& ctx, uint64_t gen, const Verdict& verdict,
                       AnchorWatch& anchor) {
  using Act = Verdict::Act;
  switch (verdict.act) {
    case Act::Stop:
      return false;
    case Act::Keep:
      return true;
    case Act::Attempt:
      return attempts_.attempt(ctx, gen, verdict.key, verdict.first, true);
    case Act::Restore:
      return restore(ctx, gen, verdict.key);
    case Act::FailOver:
      return failover(ctx, gen, {verdict.key}, true);
    case Act::FallBack:
      fallbackFrom(gen);
      return true;
    case Act::ReturnToSelected:
      return returnToSelected(ctx, gen, anchor);
    case Act::GiveUp:
      giveUp(gen);
      return true;
  }
  return false;
}

void Session::giveUp(uint64_t gen) {
  control_.stopTunnel(gen, true);
  setWasConnected(false);
  // The watch loop is not ended from here: giveUp counts as a successful outcome and the watcher
  // decides what follows.
  fail(gen, texts::kGaveUp);
  hub_.emit("alert", texts::kGaveUp);
}

// Tries servers as they answer, not after the whole sweep. With A, B and C, if B answers first it
// is attempted while C is still being measured; if B fails, C is next, and a silent A is never
// tried. With quiet, no stages are shown.
bool Session::failover(const Context& ctx, uint64_t gen, const std::set<std::string>& tried,
                       bool quiet) {
  std::vector<indexed> candidates;
  for (auto& it : subs_.indexedServers())
    if (!tried.count(it.key)) candidates.push_back(std::move(it));
  // Before the display changes, so nothing is marked as fallen back when there is no server to
  // fall back to.
  if (candidates.empty()) return false;
  if (!quiet) hub_.stage(gen, stages::kPickingOther);
  fallbackFrom(gen);

  // Room for every candidate, so the sweep never waits on the queue.
  auto answered = std::make_shared<Channel<indexed>>(candidates.size());
  // A context of its own, so that success can stop the remaining measurements without ending the
  // connection's context.
  const Context sweep = ctx.withCancel();
  // The channel is shared and the candidates are copied because the sweep may still be winding
  // down after failover has returned.
  spawnWithin(sweep, [this, answered, candidates](const Context& c) {
    pings_.sweepExit(c, candidates, kFailoverSamples, false, [&](const candidate& r) {
      if (r.res.Error.empty()) answered->trySend(r.it);
    });
    // Lets receive come back empty once the queue is drained; without it the loop would wait on
    // after the last candidate.
    answered->close();
  });
  // The channel hands out what is queued even after the context ends: a disconnect or a new
  // connect must stop the candidates already waiting, so the context is asked at each turn.
  while (!ctx.done()) {
    auto next = answered->receive(ctx);
    if (!next) break;
    if (!quiet) hub_.stage(gen, stages::kTryingPrefix + displayName(*next->server));
    if (attempts_.attempt(ctx, gen, next->key, false, quiet)) {
      sweep.cancel();
      return true;
    }
  }
  sweep.cancel();
  return false;
}

void Session::fallbackFrom(uint64_t gen) {
  // When the selected server is no longer in the list, nothing is marked.
  if (auto selected = subs_.findServer(hub_.Settings().SelectedKey))
    hub_.update(gen, edits::FellBack{displayName(*selected->server)});
}

std::string Session::noServerMessage(const Context& ctx) {
  // The most basic cause comes first: without internet, the network mode and the servers explain
  // nothing. The probe can hold the caller for about 4 s.
  if (!probe::DirectInternet(ctx, kDirectCheck, endpoints_)) return texts::kNoInternet;
  if (netMode_.mode() == "whitelist") return texts::kWhitelistNetwork;
  return texts::kNothingWorked;
}

void Session::fail(uint64_t gen, const std::string& message) {
  // Read before the update below. An error already on show is logged in place of the general
  // message.
  const std::string shown = hub_.Snapshot().Error;
  hub_.log().Add(texts::kErrorLog + (shown.empty() ? message : shown));
  hub_.update(gen, edits::Failed{message});
}

// Brings the same server back without testing that traffic passes. The tunnel must be up before
// protect is called, and the hub hears of the restart only when both succeeded.
bool Session::restore(const Context& ctx, uint64_t gen, const std::string& key) {
  auto server = subs_.findServer(key);
  if (!server) return false;
  if (auto started = control_.startTunnel(ctx, gen, *server); !started) {
    hub_.log().Add(texts::kRestoreCoreFailed + started.error().text());
    return false;
  }
  if (Status st = control_.protect(ctx, gen, true); !st) {
    hub_.log().Add(texts::kWatchdogPrefix + st.error().text());
    return false;
  }
  return hub_.update(gen, edits::RestartedWithoutCheck{server->key, displayName(*server->server),
                                                       hub_.clock().unixMillis()});
}

void Session::Disconnect() {
  ender_.disconnect();
}

void Session::Quit() {
  setWasConnected(false);
}

// Stores the choice and leaves a running connection as it is; a Connect without a key uses it
// next. An unknown key leaves the old selection in place.
Status Session::SelectServer(const std::string& key) {
  if (!subs_.findServer(key)) return Error(texts::kServerNotFound);
  hub_.UpdateSettings([&](store::Settings& s) { s.SelectedKey = key; });
  return okStatus();
}

// ---- The automatic choice.

void Session::ConnectBest() {
  if (rivalBlocks()) return;
  observation_.hits().reset();
  auto [ctx, gen] = hub_.begin();
  std::vector<indexed> list = subs_.indexedServers();
  if (list.empty()) {
    // As for Connect: no core, proxy or kill switch of the cancelled task outlives it here.
    control_.stopTunnel(gen, true);
    hub_.update(gen, edits::NoServerAuto{});
    return;
  }
  // Read before the edit below, so it describes what the previous task left.
  const bool killSwitchHeld = hub_.Snapshot().KillSwitchOn;
  hub_.update(gen, edits::ConnectingAuto{});
  spawnWithin(ctx, [this, gen = gen, list = std::move(list), killSwitchHeld](const Context& c) {
    chooseAndConnect(c, gen, list, killSwitchHeld);
  });
}

void Session::chooseAndConnect(const Context& ctx, uint64_t gen, const std::vector<indexed>& list,
                               bool killSwitchHeld) {
  // The full stop would also take down a kill switch that is on, so in that case only the reset is
  // used.
  if (killSwitchHeld)
    control_.resetTunnel(gen);
  else
    control_.stopTunnel(gen, true);
  const std::optional<std::string> key = pickBest(ctx, gen, list);
  if (ctx.done()) return;
  if (!key) {
    fail(gen, noServerMessage(ctx));
    return;
  }
  // Stored before the session starts, because fallbackFrom names the selected server if this one
  // fails and another takes over.
  hub_.UpdateSettings([&](store::Settings& s) { s.SelectedKey = *key; });
  if (auto picked = subs_.findServer(*key)) hub_.emit("picked", displayName(*picked->server));
  runSession(ctx, gen, *key);
}

// Measures tier by tier and stops at the first with a good answer. With tiers of 3, 0 and 5
// servers, the empty one is skipped and the five are measured only if none of the three was good;
// if they fail as well, the fallback chooses among up to 8 answers.
std::optional<std::string> Session::pickBest(const Context& ctx, uint64_t gen,
                                             const std::vector<indexed>& list) {
  const bool whitelist = netMode_.mode() == "whitelist";
  const std::string home = homeAddress(hub_.Settings().SelectedKey, subs_.indexedServers(), list);
  const auto tiers = pickTiers(list, home, whitelist);
  std::vector<candidate> all;
  for (size_t i = 0; i < tiers.size(); ++i) {
    if (tiers[i].empty()) continue;
    if (i > 0) hub_.stage(gen, stages::kCheckingRest);
    pings_.markPending(tiers[i]);
    Mutex mu;
    std::vector<candidate> answers;  // under mu, in arrival order
    pings_.sweepExit(ctx, tiers[i], kPickSamples, false, [&](const candidate& c) {
      // Failures are recorded too, which replaces the pending mark set above; only answers without
      // an error go on to the choice.
      pings_.setPing(c.it.key, c.res);
      if (!c.res.Error.empty()) return;
      std::lock_guard l(mu);
      answers.push_back(c);
    });
    // A sweep cut short has measured only part of the tier, so no choice is made from it.
    if (ctx.done()) return std::nullopt;
    all.insert(all.end(), answers.begin(), answers.end());
    if (auto key = pickGood(answers, whitelist)) return key;
  }
  return pickFallback(all);
}

}  // namespace tw::engine
