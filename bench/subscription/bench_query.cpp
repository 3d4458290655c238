// Reading a share link whose query carries many distinct keys: the time must grow with the
// link's length, not with the square of its key count.
#include <benchmark/benchmark.h>

#include <string>

#include "subscription/subscription.h"

namespace {

std::string linkWithKeys(int64_t keys) {
  std::string link = "trojan://pass@example.com:443?security=tls";
  for (int64_t i = 0; i < keys; ++i) link += "&key" + std::to_string(i) + "=value";
  return link + "#many";
}

void BM_LinkWithManyKeys(benchmark::State& state) {
  const std::string link = linkWithKeys(state.range(0));
  for (auto _ : state) {
    auto server = tw::subscription::ParseServer(link);
    if (!server.ok()) state.SkipWithError("link refused");
    benchmark::DoNotOptimize(server);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(link.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LinkWithManyKeys)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
