// Start-up of a core to its SOCKS port accepting connections, through Process as the engine
// runs it: the test core and the compatibility core (our launcher, then v2ray).
#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "core/process.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;

// fine: poll the port every millisecond (the core's own start-up) instead of AwaitReady's
// 50 ms steps (what a caller waits).
void startToReady(benchmark::State& state, const tw::core::MemoryBundle& bundle, bool fine) {
  tw::testsupport::TempDir tmp;
  tw::core::Files files(tmp.file("core"), bundle);
  if (!files.EnsureExtracted().ok()) {
    state.SkipWithError("core files");
    return;
  }
  const int port = tw::testsupport::FreeLoopbackPort();
  std::ofstream(files.Dir() + "/config.json")
      << R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)" << port
      << R"(,"settings":{"udp":true}}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})";
  for (auto _ : state) {
    tw::core::Process core(files);
    auto started = std::chrono::steady_clock::now();
    bool ready = core.Start("config.json").ok();
    if (ready && fine) {
      ready = false;
      for (int i = 0; i < 20000 && !ready; ++i) {
        ready = tw::core::PortOpen(port);
        if (!ready) std::this_thread::sleep_for(1ms);
      }
    } else if (ready) {
      ready = core.AwaitReady(tw::Context::background(), port, 20s);
    }
    if (!ready) {
      state.SkipWithError(core.FailureReason().c_str());
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    core.Stop();
  }
}

void BM_TestCoreStartToSocksReady(benchmark::State& state) {
  startToReady(state, tw::testsupport::TestCoreBundle(), state.range(0) != 0);
}
void BM_CompatCoreStartToSocksReady(benchmark::State& state) {
  startToReady(state, tw::testsupport::CompatCoreBundle(), state.range(0) != 0);
}

// Argument 0: as AwaitReady sees it; 1: polled every millisecond.
BENCHMARK(BM_TestCoreStartToSocksReady)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_CompatCoreStartToSocksReady)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
