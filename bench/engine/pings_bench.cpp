// A sweep of 100 servers, each pinged once through a probe core of its own (the test core),
// against the ideal schedule of four at a time: 25 rounds of one core start and one probe, the
// round measured as one ping alone. Prints the ratio and what the sweep left behind. Then the
// same sweep beside its floor, 100 bare core starts four at a time (configuration written, core
// started, SOCKS port listening, core stopped), the two alternating; the goal is 1.1 or less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "../common/peer.h"
#include "core/process.h"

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
  tw::engine::KeyCache keys;
  tw::engine::Pings pings{
      hub, *store, keys, files, endpoints, tw::engine::PingPorts{}, data.file("pings.json")};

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

// n bare starts of the test core, four at a time; false when one did not come up.
bool bareStarts(tw::core::Files& files, int n) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (int i = next++; i < n; i = next++) {
        const int port = tw::testsupport::FreeLoopbackPort();
        const std::string name = "bare-" + std::to_string(port) + ".json";
        std::ofstream(files.Dir() + "/" + name)
            << R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)"
            << port << R"(}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})";
        tw::core::Process core(files);
        if (!core.Start(files.Dir() + "/" + name).ok() ||
            !core.AwaitReady(tw::Context::background(), port, 5s))
          ok = false;
        core.Stop();
        std::remove((files.Dir() + "/" + name).c_str());
      }
    });
  for (auto& t : workers) t.join();
  return ok;
}

void BM_SweepOf100AgainstBareStarts(benchmark::State& state) {
  Bench b;
  if (!b.files.EnsureExtracted().ok()) {
    state.SkipWithError("core files");
    return;
  }
  const auto list = b.servers(100);
  int failed = 0;
  bool bareOk = true;
  tw::bench::againstPeer(
      state, "bare_starts",
      [&] {
        b.pings.sweepExit(tw::Context::background(), list, 1, false,
                          [&](const tw::engine::candidate& c) { failed += !c.res.Error.empty(); });
      },
      [&] { bareOk &= bareStarts(b.files, 100); }, 3);
  if (failed > 0 || !bareOk) state.SkipWithError("a ping or a bare start failed");
}
BENCHMARK(BM_SweepOf100AgainstBareStarts)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
