// The window under Xvfb with openbox, as the ui tests run it:
// - start-up: from the process's start to the page's first call answered, beside a bare WebKit
//   window of our own loading an empty page (its "ratio" counter: ours over the floor; goal 1.3);
// - the event round trip at 1,000 events a second: emit, the page's listener, its call back
//   (counters p50_ms, p99_ms; goals 2 and 10);
// - resident memory of the window's process and of each WebKit process it started.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "../common/peer.h"
#include "host/xsession.h"

namespace {

using tw::hosttest::ProbeWindow;
using tw::hosttest::Program;
using tw::hosttest::XSession;

XSession& session() {
  static XSession x(1366, 768);
  return x;
}

// Starts the program and waits for its line; false when it never came.
bool startUntil(const std::vector<std::string>& argv, const std::string& line) {
  Program p(argv, session().env());
  const bool seen = p.started() && p.next(line).has_value();
  p.kill(SIGKILL);
  p.wait();
  return seen;
}

void BM_StartToFirstCallAnswered(benchmark::State& state) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  const std::string data = session().dir().file("webview");
  bool ok = true;
  tw::bench::againstPeer(
      state, "bare_webkit",
      [&] {
        ok &= startUntil({TW_HOST_PROBE, "--data", data}, "answered");
      },
      [&] { ok &= startUntil({TW_BARE_WEBKIT}, "loaded"); }, 5);
  if (!ok) state.SkipWithError("an instance did not start");
}
BENCHMARK(BM_StartToFirstCallAnswered)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Mebibytes of resident memory of the process.
double residentMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The processes whose parent is pid, by their command name.
std::multimap<std::string, pid_t> childrenOf(pid_t pid) {
  std::multimap<std::string, pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t child = std::atoi(e->d_name);
    if (child <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string st;
    pid_t parent = 0;
    rest >> st >> parent;
    if (parent == pid) out.emplace(text.substr(open + 1, close - open - 1), child);
  }
  closedir(proc);
  return out;
}

void BM_EventRoundTripAndMemory(benchmark::State& state) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  ProbeWindow probe(session());
  if (!probe.ok()) return state.SkipWithError("the window did not open");
  std::string report;
  for (auto _ : state) report = probe.scenario("roundtrip", "[3000, 1000]");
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
  // Command names are cut at 15 bytes: "WebKitWebProces", "WebKitNetworkPr".
  for (const auto& [name, pid] : childrenOf(host)) {
    const std::string kind = name.rfind("WebKitWeb", 0) == 0       ? "web_process"
                             : name.rfind("WebKitNetwork", 0) == 0 ? "network_process"
                                                                   : name;
    state.counters[kind + "_rss_mb"] += residentMb(pid);
  }
}
BENCHMARK(BM_EventRoundTripAndMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
