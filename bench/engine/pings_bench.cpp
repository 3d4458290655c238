// A sweep of 100 servers, each pinged once through a probe core of its own (the test core),
// against the ideal schedule of four at a time: 25 rounds of one core start and one probe, the
// round measured as one ping alone. Prints the ratio and what the sweep left behind.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/hub.h"
#include "engine/pings.h"
#include "support/support.h"
#include "util/clock.h"

namespace {

using namespace std::chrono_literals;
using tw::engine::indexed;

struct Bench {
  tw::testsupport::TempDir data;
  tw::testsupport::ScopedEnv dataDir{"TARNWICK_DATA_DIR", data.path()};
  std::unique_ptr<tw::store::Store> store = tw::store::Store::Open();
  tw::testsupport::HttpStandIn page{[](httplib::Server& s) {
    s.Get("/check", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  }};
  tw::probe::Endpoints endpoints = [this] {
    tw::probe::Endpoints ep;
    ep.checkPage = page.url("/check");
    return ep;
  }();
  tw::core::MemoryBundle bundle = tw::testsupport::TestCoreBundle();
  tw::core::Files files{data.file("core"), bundle};
  tw::engine::Log log{""};
  tw::RealClock clock;
  tw::engine::Hub hub{*store, nullptr, log, clock};
  tw::engine::Pings pings{
      hub, *store, files, endpoints, tw::engine::PingPorts{}, data.file("pings.json")};

  std::vector<indexed> servers(int n) {
    tw::model::Subscription sub;
    sub.URL = "https://panel.test/bench";
    for (int i = 0; i < n; ++i) {
      auto s = tw::model::NewServerConfig();
      s.Protocol = "VLESS";
      s.Name = "server " + std::to_string(i);
      s.Address = "127.0.0.1";
      s.Port = 9;
      s.UUID = "0f3c9d4e-1111-4222-8333-444455556666";
      sub.Servers.push_back(s);
    }
    return tw::engine::indexServers({sub});
  }
};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The median of single pings: one core start and one probe.
double onePing(Bench& b, const indexed& it) {
  std::vector<double> runs;
  for (int i = 0; i < 9; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto c = b.pings.pingServer(tw::Context::background(), it, 1, false);
    runs.push_back(seconds(std::chrono::steady_clock::now() - start));
    if (!c.res.Error.empty()) return -1;
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void BM_SweepOf100AgainstTheIdealSchedule(benchmark::State& state) {
  Bench b;
  if (!b.files.EnsureExtracted().ok()) {
    state.SkipWithError("core files");
    return;
  }
  const auto list = b.servers(100);
  const double round = onePing(b, list.front());
  if (round < 0) {
    state.SkipWithError("a single ping failed");
    return;
  }
  const double ideal = 25 * round;
  double worst = 0;
  int failed = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    b.pings.sweepExit(tw::Context::background(), list, 1, false,
                      [&](const tw::engine::candidate& c) { failed += !c.res.Error.empty(); });
    double took = seconds(std::chrono::steady_clock::now() - start);
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  int portsLeft = 0;
  for (int port = 12080; port <= 12880; ++port) portsLeft += tw::core::PortOpen(port);
  state.counters["ideal_s"] = ideal;
  state.counters["worst_s"] = worst;
  state.counters["ratio"] = worst / ideal;
  state.counters["failed"] = failed;
  state.counters["cores_left"] = tw::testsupport::LiveChildren();
  state.counters["ports_left"] = portsLeft;
}

BENCHMARK(BM_SweepOf100AgainstTheIdealSchedule)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
