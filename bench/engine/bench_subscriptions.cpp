// Subscriptions where the user waits: a refresh of a large subscription from fetch to the "subs"
// event, and the "subs" payload of many subscriptions. Targets, on one core (taskset -c 0):
// a 10,000-server refresh under 60 ms; the payload of 50 subscriptions of 200 servers under 10 ms.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/peer.h"
#include "engine/device.h"
#include "engine/facts.h"
#include "engine/hub.h"
#include "engine/links.h"
#include "engine/log.h"
#include "engine/subscriptions.h"
#include "ojson/ojson.h"
#include "store/store.h"
#include "support/panel.h"
#include "support/sample_records.h"
#include "support/support.h"
#include "util/clock.h"
#include "util/gzip.h"
#include "util/http.h"

namespace tw::engine {
namespace {

// What the application's sink does with a payload: it writes it out as JSON for the page.
EventSink encodingSink() {
  return [](std::string_view, const ojson::Value& payload) {
    auto text = ojson::Encode(payload);
    benchmark::DoNotOptimize(text);
  };
}

// The subscriptions' links as a refresh alone needs them: the system's device facts, and a ping
// table and a connection that are not there.
struct Links final : Facts, PingMoves, ConnectionEnder {
  std::string coreVersion() override { return ""; }
  std::string osVersion() override { return OSVersion(); }
  std::string deviceModel() override { return engine::deviceModel(); }
  std::string deviceId() override { return ""; }
  std::string netMode() override { return ""; }
  std::string netType() override { return ""; }
  bool foreignVpn() override { return false; }
  void movePings(const std::map<std::string, std::string>&) override {}
  void disconnect() override {}
};

struct Bench {
  testsupport::TempDir data;
  testsupport::ScopedEnv dir{"TARNWICK_DATA_DIR", data.path()};
  std::unique_ptr<store::Store> store = store::Store::Open();
  Log log{""};
  ManualClock clock;
  Hub hub{*store, encodingSink(), log, clock};
  Links links;
  KeyCache keys;
  Subscriptions subs{hub, *store, keys, links, links, links};
};

// Refreshes a subscription whose panel gives the answer, again and again.
void refreshes(benchmark::State& state, testsupport::PanelStandIn::Reply answer) {
  Bench b;
  testsupport::PanelStandIn panel;
  panel.serve("/sub", std::move(answer));
  const std::string url = panel.url("/sub");
  if (!b.subs.Add(url).ok()) state.SkipWithError("the first load failed");
  for (auto _ : state) {
    Status st = b.subs.Refresh(url);
    if (!st.ok()) state.SkipWithError(st.error().text().c_str());
  }
  b.subs.shutdown();
}

std::string body10000() {
  return testsupport::Base64Body(testsupport::ShareLinks(10000));
}

void BM_Refresh10000Servers(benchmark::State& state) {
  refreshes(state, {200, body10000(), {}});
}
BENCHMARK(BM_Refresh10000Servers)->Unit(benchmark::kMillisecond);

// The same with the body compressed once beforehand, as a panel's cache or front server keeps
// it: the stand-in, on the measured core too, no longer compresses every answer (about a fifth
// of the figure above), while the client still unpacks it.
void BM_Refresh10000ServersPrecompressed(benchmark::State& state) {
  refreshes(state, {200, gzip::compress(body10000(), 6), {{"Content-Encoding", "gzip"}}});
}
BENCHMARK(BM_Refresh10000ServersPrecompressed)->Unit(benchmark::kMillisecond);

// The refresh beside its floor, the fetch alone (the same request, the body read whole), the two
// alternating in each round. Goal: the refresh 2.5 times the fetch or less.
void BM_Refresh10000AgainstTheFetch(benchmark::State& state) {
  Bench b;
  testsupport::PanelStandIn panel;
  panel.serve("/sub", {200, body10000(), {}});
  const std::string url = panel.url("/sub");
  if (!b.subs.Add(url).ok()) state.SkipWithError("the first load failed");
  bool failed = false;
  tw::bench::againstPeer(
      state, "fetch", [&] { failed |= !b.subs.Refresh(url).ok(); },
      [&] {
        http::Client client(http::Options{});
        http::Request req;
        req.url = url;
        auto resp = client.send(Context::background(), req);
        failed |= !resp.ok() || resp->body.empty();
      });
  if (failed) state.SkipWithError("a refresh or a fetch failed");
  b.subs.shutdown();
}
BENCHMARK(BM_Refresh10000AgainstTheFetch)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SubsPayload50x200(benchmark::State& state) {
  Bench b;
  for (int n = 0; n < 50; ++n) (void)b.store->Upsert(testsupport::SampleSubscription(n), 1);
  // The "subs" event as the engine makes it and the application's sink writes it out.
  for (auto _ : state) b.subs.emitSubs();
  b.subs.shutdown();
}
BENCHMARK(BM_SubsPayload50x200)->Unit(benchmark::kMillisecond);

// The parts of a refresh, for seeing where its time goes.
void BM_Parts10000(benchmark::State& state) {
  const std::string body = testsupport::Base64Body(testsupport::ShareLinks(10000));
  const auto sub = subscription::Parse(body, "https://panel.example/sub");
  Bench b;
  (void)b.store->Upsert(sub, 1);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(subscription::Parse(body, "https://panel.example/sub"));
        break;
      case 1:
        benchmark::DoNotOptimize(serverKeys(sub));
        break;
      case 2:
        benchmark::DoNotOptimize(ToJson(b.subs.Views()));
        break;
      case 3:
        b.subs.emitSubs();
        break;
      case 4: {
        // A refresh hands its fresh record over; the copy made here is not part of it.
        state.PauseTiming();
        auto fresh = sub;
        state.ResumeTiming();
        (void)b.store->Upsert(std::move(fresh), 1);
        break;
      }
    }
  }
  b.subs.shutdown();
  state.SetLabel(
      std::vector<const char*>{"parse", "keys", "views", "subs event", "store"}[state.range(0)]);
}
BENCHMARK(BM_Parts10000)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::engine
