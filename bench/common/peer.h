// A benchmark's figure set beside a peer's (another library doing the same job in this run):
// both as medians of a few timed runs, and their ratio, as counters of the benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tw::bench {

// The median in milliseconds of runs calls of fn.
template <class Fn>
double medianMs(Fn&& fn, int runs = 7) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::nth_element(ms.begin(), ms.begin() + runs / 2, ms.end());
  return ms[size_t(runs / 2)];
}

// Times ours and the peer, each as a median, and reports "ours_ms", "<peer>_ms" and
// "ratio" (ours over the peer); the benchmark's own loop times ours again.
template <class Ours, class Peer>
void againstPeer(benchmark::State& state, const std::string& peer, Ours&& ours, Peer&& theirs) {
  double peerMs = medianMs(theirs);
  double oursMs = medianMs(ours);
  for (auto _ : state) ours();
  state.counters["ours_ms"] = oursMs;
  state.counters[peer + "_ms"] = peerMs;
  state.counters["ratio"] = oursMs / peerMs;
}

}  // namespace tw::bench
