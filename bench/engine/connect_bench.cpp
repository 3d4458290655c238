// From the press of connect to "connected" on loopback with the test core, against the bare
// start of the same core (configuration written, process started, SOCKS port listening), the
// two alternating in each round. The ratio counter is the figure to watch; the goal is 3 or
// less. A connect that ends otherwise than connected fails the benchmark: it is no slow time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "../common/peer.h"
#include "engine/control.h"
#include "loopback_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Bench : tw::bench::LoopbackEngine {
  std::string key;

  Bench() {
    tw::model::Subscription sub;
    sub.URL = "local:bench";
    sub.Servers = {tw::bench::loopbackServer("bench")};
    (void)store->Upsert(sub, 1);
    key = tw::engine::serverKeys(sub).front();
    make();
  }

  // The bare start: what the connect must do at the least. False when the core did not start.
  bool bareStart(double* ms) {
    const int socks = tw::testsupport::FreeLoopbackPort();
    const std::string config =
        R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)" +
        std::to_string(socks) + R"(}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})";
    const auto began = Clock::now();
    std::ofstream(files->Dir() + "/bare.json") << config;
    auto core = tw::engine::StartCore(tw::Context::background(), *files,
                                      files->Dir() + "/bare.json", socks, nullptr);
    *ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (!core.ok()) return false;
    (*core)->Stop();
    return true;
  }
};

void BM_ConnectAgainstBareCoreStart(benchmark::State& state) {
  Bench b;
  (void)b.files->EnsureExtracted();
  // The first run unpacks and opens what later runs reuse.
  if (b.connect(b.key) != tw::bench::Outcome::Connected) {
    state.SkipWithError(("the first connect failed: " + b.waiter.lastEnd()).c_str());
    return;
  }
  std::vector<double> connects, bares, ratios;
  std::string failure;
  for (auto _ : state) {
    Clock::duration took{};
    const auto outcome = b.connect(b.key, &took);
    if (outcome != tw::bench::Outcome::Connected) {
      failure = outcome == tw::bench::Outcome::TimedOut ? "a connect did not end within 60 s"
                                                        : "a connect failed: " + b.waiter.lastEnd();
      break;
    }
    double bare = 0;
    if (!b.bareStart(&bare)) {
      failure = "a bare core start failed";
      break;
    }
    const double c = std::chrono::duration<double, std::milli>(took).count();
    state.SetIterationTime(c / 1000);
    connects.push_back(c);
    bares.push_back(bare);
    ratios.push_back(c / bare);
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["connect_ms"] = tw::bench::median(connects);
  state.counters["bare_ms"] = tw::bench::median(bares);
  state.counters["ratio"] = tw::bench::median(ratios);
}
BENCHMARK(BM_ConnectAgainstBareCoreStart)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace
