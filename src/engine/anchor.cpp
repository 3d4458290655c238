/*
 * Brings a session back to the selected server once it has been running on another.
 * returnToSelected pings that server once per call, keeps the streak of usable answers in the
 * caller's AnchorWatch and makes a full attempt when the streak is long enough; if that fails, it
 * restores the server that was active before. ReturnToSelected needs no streak: one ping with an
 * answer leads straight to Connect.
 */
#include "engine/anchor.h"

#include <chrono>

#include "engine/attempt.h"
#include "engine/connect_texts.h"
#include "engine/pings.h"
#include "engine/session.h"
#include "engine/subscriptions.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kUsableMaxMs = 2000;
constexpr int64_t kUsableMaxJitter = 250;
constexpr int kAnchorSamples = 4;
constexpr auto kReturnPingLimit = 30s;

}  // namespace

bool anchorUsable(const PingResult& r) {
  return r.Error.empty() && r.Ms >= 1 && r.Ms <= kUsableMaxMs && r.Jitter <= kUsableMaxJitter;
}

std::string anchorWhy(const PingResult& r) {
  if (!r.Error.empty()) return r.Error;
  if (r.Ms > kUsableMaxMs) return texts::anchorSlow(r.Ms);
  // No error, a latency within the limit and an acceptable jitter leave only Ms below 1, which
  // means that no answer was measured.
  if (r.Jitter <= kUsableMaxJitter) return texts::kAnchorNoAnswer;
  return texts::anchorJitter(r.Jitter);
}

bool Session::returnToSelected(const Context& ctx, uint64_t gen, AnchorWatch& watch) {
  const store::Settings settings = hub_.Settings();
  const Snapshot snap = hub_.Snapshot();
  const std::string& selected = settings.SelectedKey;
  if (settings.ReconnectPriority != "server" || selected.empty() || snap.Conn != Conn::Connected ||
      snap.ActiveKey == selected) {
    watch.reset();
    return false;
  }
  auto server = subs_.findServer(selected);
  if (!server) {
    watch.reset();
    return false;
  }
  // A newly selected server starts its own streak; answers of the earlier one must not count
  // towards it.
  if (watch.key != selected) {
    watch.key = selected;
    watch.count = 0;
  }
  const std::string name = displayName(*server->server);
  const candidate ping = pings_.pingServer(ctx, *server, kAnchorSamples, false);
  // A cancelled ping says nothing about the server, so the streak is left as it was.
  if (ctx.done()) return false;
  if (!anchorUsable(ping.res)) {
    // Logged only when a streak breaks; a server that stays silent would otherwise add a line at
    // every call.
    if (watch.count > 0) hub_.log().Add(texts::anchorFailedAgain(name, anchorWhy(ping.res)));
    watch.count = 0;
    return false;
  }
  ++watch.count;
  hub_.log().Add(texts::anchorAnswers(name, ping.res.Ms, watch.count, kAnchorNeeded));
  if (watch.count < kAnchorNeeded) return false;

  // Cleared before the attempt, so after a failed one the server has to earn three new answers.
  watch.count = 0;
  hub_.log().Add(texts::anchorReturning(name));
  if (attempts_.attempt(ctx, gen, selected, false, true)) {
    hub_.emit("anchorRestored", name);
    return true;
  }
  if (ctx.done()) return false;
  hub_.log().Add(texts::kAnchorFullCheckFailed);
  // The failed attempt may have replaced the running tunnel, so the way back uses the key from the
  // snapshot taken before it.
  if (restore(ctx, gen, snap.ActiveKey))
    hub_.update(gen, edits::ShakyMark{false});
  else
    hub_.log().Add(texts::kAnchorPreviousDown);
  return false;
}

Result<std::string> Session::ReturnToSelected() {
  auto server = subs_.findServer(hub_.Settings().SelectedKey);
  if (!server) return Error(texts::kSelectedGone);
  const std::string name = displayName(*server->server);
  const candidate ping =
      pings_.pingServer(tasks_.context().withTimeout(kReturnPingLimit), *server, 1, false);
  pings_.setPing(server->key, ping.res);
  // Any answer is enough here: the latency and jitter limits of anchorUsable do not apply.
  if (!ping.res.Error.empty()) return Error(texts::stillSilent(name));
  Connect(server->key);
  return texts::returningTo(name);
}

}  // namespace tw::engine
