// The window under Xvfb with openbox, as the ui tests run it:
// - start-up: from the process's start to the page's first call answered, beside a bare WebKit
//   window of our own loading an empty page (its "ratio" counter: ours over the floor; goal 1.3);
// - the event round trip at 1,000 events a second: emit, the page's listener, its call back
//   (counters p50_ms, p99_ms; goals 2 and 10), after half a second of the same events that
//   let the page compile its handlers;
// - resident memory of the window's process and of each WebKit process it started.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "../common/peer.h"
#include "../common/procs.h"
#include "host/xsession.h"
#include "tw_paths.h"

namespace {

using tw::bench::countChildrenMemory;
using tw::bench::residentMb;
using tw::bench::startUntil;
using tw::hosttest::ProbeWindow;
using tw::hosttest::Program;
using tw::hosttest::XSession;

XSession& session() {
  static XSession x(1366, 768);
  return x;
}

void BM_StartToFirstCallAnswered(benchmark::State& state) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  const std::string data = session().dir().file("webview");
  bool ok = true;
  tw::bench::againstPeer(
      state, "bare_webkit",
      [&] {
        ok &= startUntil({TW_HOST_PROBE, "--data", data}, session().env(), "answered");
      },
      [&] { ok &= startUntil({TW_BARE_WEBKIT}, session().env(), "loaded"); }, 5);
  if (!ok) state.SkipWithError("an instance did not start");
}
BENCHMARK(BM_StartToFirstCallAnswered)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_EventRoundTripAndMemory(benchmark::State& state) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  ProbeWindow probe(session());
  if (!probe.ok()) return state.SkipWithError("the window did not open");
  std::string report;
  for (auto _ : state) report = probe.scenario("roundtrip", "[3000, 1000, 500]");
  // report: roundtrip {"p50":..,"p99":..,"count":..}
  auto number = [&](const std::string& key) {
    const auto at = report.find("\"" + key + "\":");
    return at == std::string::npos ? -1.0 : std::stod(report.substr(at + key.size() + 3));
  };
  if (number("count") != 3000) return state.SkipWithError(report.c_str());
  state.counters["p50_ms"] = number("p50");
  state.counters["p99_ms"] = number("p99");
  const pid_t host = probe.program().pid();
  state.counters["host_rss_mb"] = residentMb(host);
  countChildrenMemory(state, host);
}
BENCHMARK(BM_EventRoundTripAndMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
