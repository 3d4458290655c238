// A benchmark's figure set beside its peers' (another library, or the least the job needs, doing
// the same work in this run). The machine is shared, so ours and the peers alternate inside
// each round, the order turning every round, and the figures are medians: a burst of load
// falls on both sides alike. Register these benchmarks with ->Iterations(1): the rounds are
// counted here.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tw::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The milliseconds since the moment.
inline double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The time of one call in milliseconds.
template <class Fn>
double timeMs(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return msSince(start);
}

// The median in milliseconds of runs calls of fn.
template <class Fn>
double medianMs(Fn&& fn, int runs = 7) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) ms.push_back(timeMs(fn));
  return median(std::move(ms));
}

struct Peer {
  std::string name;
  std::function<void()> run;
};

// A run that times itself and answers the milliseconds of the part that counts: a program's
// start until it is ready, say, without the stop after it, which differs between the programs
// compared.
using TimedRun = std::function<double()>;
struct TimedPeer {
  std::string name;
  TimedRun run;
};

// Runs ours and every peer once a round, for rounds rounds, and reports "ours_ms", "<peer>_ms"
// and "<peer>_ratio" (ours over the peer: the median of the rounds' ratios). The iteration
// time is ours.
inline void againstTimedPeers(benchmark::State& state, const TimedRun& ours,
                              const std::vector<TimedPeer>& peers, int rounds = 9) {
  std::vector<double> mine;
  std::vector<std::vector<double>> theirs(peers.size()), ratios(peers.size());
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> peerMs(peers.size());
      double oursMs = 0;
      // Ours first in even rounds, last in odd ones: neither side always runs on a warmed cache.
      if (r % 2 == 0) oursMs = ours();
      for (size_t p = 0; p < peers.size(); ++p) peerMs[p] = peers[p].run();
      if (r % 2 != 0) oursMs = ours();
      mine.push_back(oursMs);
      for (size_t p = 0; p < peers.size(); ++p) {
        theirs[p].push_back(peerMs[p]);
        ratios[p].push_back(peerMs[p] > 0 ? oursMs / peerMs[p] : 0);
      }
    }
    state.SetIterationTime(median(mine) / 1000);
  }
  state.counters["ours_ms"] = median(mine);
  for (size_t p = 0; p < peers.size(); ++p) {
    state.counters[peers[p].name + "_ms"] = median(theirs[p]);
    state.counters[peers[p].name + "_ratio"] = median(ratios[p]);
  }
}

// The same with every call timed whole.
inline void againstPeers(benchmark::State& state, const std::function<void()>& ours,
                         const std::vector<Peer>& peers, int rounds = 9) {
  std::vector<TimedPeer> timed;
  for (const auto& p : peers) timed.push_back({p.name, [run = p.run] { return timeMs(run); }});
  againstTimedPeers(
      state, [&ours] { return timeMs(ours); }, timed, rounds);
}

// One peer: its ratio is "ratio".
template <class Ours, class Theirs>
void againstPeer(benchmark::State& state, const std::string& peer, Ours&& ours, Theirs&& theirs,
                 int rounds = 9) {
  againstPeers(state, ours, {{peer, theirs}}, rounds);
  state.counters["ratio"] = state.counters[peer + "_ratio"];
}

}  // namespace tw::bench
