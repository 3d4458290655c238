// Start-up of a core to its SOCKS port accepting connections, through Process as the engine
// runs it: the test core and the compatibility core (our launcher, then v2ray).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "core/child.h"

#include "core/process.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;

// fine: try the port over and over with no pause, which gives the moment the port accepts (the
// peer figure), instead of AwaitReady (what a caller waits).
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
      const auto until = started + 20s;
      while (!ready && std::chrono::steady_clock::now() < until) ready = tw::core::PortOpen(port);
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

// Argument 0: as AwaitReady sees it; 1: the port tried without a pause.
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

// Start() of a child while this program holds a large, touched heap (argument: MiB), against a
// plain fork and exec of the same program (the peer: its cost grows with the parent's page
// tables). Only the start is timed; the child's end is not.
std::unique_ptr<char[]> touched(int64_t mib) {
  const size_t size = size_t(mib) << 20;
  auto heap = std::make_unique_for_overwrite<char[]>(size);
  std::memset(heap.get(), 1, size);
  return heap;
}

void BM_ChildStart(benchmark::State& state) {
  auto heap = touched(state.range(0));
  benchmark::DoNotOptimize(heap.get());
  tw::core::SpawnSpec spec;
  spec.exe = "/bin/true";
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto child = tw::core::Child::spawn(spec);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!child.ok()) {
      state.SkipWithError(child.error().text().c_str());
      return;
    }
    (*child)->pump([](std::string_view) {});
  }
}
BENCHMARK(BM_ChildStart)->Arg(0)->Arg(512)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PeerForkStart(benchmark::State& state) {
  auto heap = touched(state.range(0));
  benchmark::DoNotOptimize(heap.get());
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/true", "true", nullptr);
      _exit(127);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PeerForkStart)->Arg(0)->Arg(512)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
