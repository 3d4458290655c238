// The program as a user starts it, under Xvfb with openbox as the ui tests run it, as root in a
// network namespace of its own (nothing it tries leaves the machine), every outside address it
// knows pointed at a loopback port where nothing listens:
// - start-up: from the process's start to the page's UIReady (the build's "update-ok" mark in
//   the data folder), beside the window-host benchmark's bare WebKit window loading an empty
//   page, in the same run (counter "ratio": ours over the bare window; goal 1.5); with
//   TW_BENCH_BEFORE naming another build of the program (one from before a change), that build
//   too, in the same rounds ("before_ratio": ours over it); beside it the processor time the own
//   process and the web process have spent by then ("start_{own,web}_cpu_ms",
//   "bare_webkit_start_{own,web}_cpu_ms"), which the machine's load moves less;
// - resident memory once started with a store of 50 subscriptions of 200 servers each: the
//   program's own process ("program_rss_mb", goal 40), beside it the bare window's process
//   ("bare_webkit_rss_mb", what GTK and WebKit alone hold in a window's process) and, apart,
//   the WebKit processes the program started;
// - idle processor time with 3 subscriptions of 40 servers, over the same fixed interval in each
//   state, beside the bare window: the program's own process and every process under it
//   (WebKit's, the core's), window shown and disconnected ("shown_*_cpu_pct"), shown and
//   connected in the proxy mode through a VMess server of v2ray on loopback
//   ("connected_*_cpu_pct"), started hidden in the tray as on autostart ("hidden_*_cpu_pct"),
//   shown on a desktop that asks for reduced motion, the backgrounds' case for software graphics
//   ("reduced_motion_*_cpu_pct"), and the bare window ("bare_webkit_*_cpu_pct"); percent of one
//   core (with TW_BENCH_BEFORE, "before_shown_*" for that build), from the processes' own
//   processor time, so a loaded machine slows the figures less than it would wall time
//   ("loadavg" says how loaded it was); goals 5 shown and 8 connected;
// - beside them, the resident memory at the end of each interval of the own process and of
//   WebKit's web process ("<state>_{own,web}_rss_mb"), against the bare window's: the web
//   process's ratio ("<state>_web_rss_ratio", goal 1.2) and the own process's excess
//   ("<state>_own_rss_over_mb", goal 35).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/peer.h"
#include "../common/procs.h"
#include "app/program_options.h"
#include "engine/connect_texts.h"
#include "engine/servers.h"
#include "host/xsession.h"
#include "model/model.h"
#include "ojson/ojson.h"
#include "store/store.h"
#include "support/loopback_vmess.h"
#include "support/panel.h"
#include "support/support.h"
#include "tw_paths.h"

namespace {

using namespace std::chrono_literals;
namespace ojson = tw::ojson;
using tw::bench::countChildrenMemory;
using tw::bench::residentMb;
using tw::hosttest::Env;
using tw::hosttest::Program;
using tw::hosttest::XSession;

// Before any thread: a namespace is a thread's own, and the children inherit it. Its loopback
// is up, for the servers the connected program reaches there.
const tw::testsupport::PrivateNetwork kOwnNetwork("nameserver 127.0.0.1\n");
const bool kLoopbackUp = kOwnNetwork.entered() && tw::testsupport::LoopbackUp();

XSession& session() {
  static XSession x(1366, 768);
  return x;
}

// A VMess server of the compatibility core on loopback and a check page that answers the
// connection check made through it: what the connected program goes through, nothing past
// loopback.
class Server {
 public:
  static constexpr const char* kName = "Петля";

  Server() : vmess_(dir_, "server") { tw::app::ServeCheckPages(check_); }
  bool up() const { return vmess_.up(60s); }
  int port() const { return vmess_.port(); }
  std::string checkPage() const { return check_.url("/generate_204"); }
  std::string throughputFile() const { return check_.url("/big"); }
  std::string output() const { return vmess_.output(); }

 private:
  tw::testsupport::TempDir dir_;
  tw::testsupport::LoopbackVmessProcess vmess_;
  tw::testsupport::PanelStandIn check_;
};

// A data folder with the store of subs × servers and the test options that point every outside
// address at a loopback port nobody listens on.
class Data {
 public:
  Data(int subs, int servers) {
    writeOptions(nowhere() + "/");
    tw::testsupport::ScopedEnv here("TARNWICK_DATA_DIR", dir_.path());
    auto store = tw::store::Store::Open();
    store->UpdateSettings([&](tw::store::Settings& s) {
      s.PingOnStart = "off";
      s.CheckURL = nowhere() + "/generate_204";
    });
    for (int i = 0; i < subs; ++i) {
      tw::model::Subscription sub;
      sub.URL = "local:" + std::to_string(i);
      sub.Title = "Подписка " + std::to_string(i);
      for (int k = 0; k < servers; ++k) {
        tw::model::ServerConfig s = tw::model::NewServerConfig();
        s.Name = "Сервер " + std::to_string(i) + "-" + std::to_string(k);
        s.Protocol = "VLESS";
        s.Address = "10.0." + std::to_string(i) + "." + std::to_string(k + 1);
        s.Port = 443;
        s.UUID = "11111111-2222-3333-4444-555555555555";
        sub.Servers.push_back(std::move(s));
      }
      (void)store->Upsert(sub, i + 1);
    }
  }

  Env env() const {
    Env e = session().env();
    e.emplace_back("TARNWICK_DATA_DIR", dir_.path());
    e.emplace_back("TARNWICK_TEST_OPTIONS", dir_.file("test-options.json"));
    // The system proxy is set only where the desktop's settings are kept: in a file of the
    // folder's own then.
    tw::hosttest::SetVar(e, "GSETTINGS_BACKEND", proxyKept_ ? "keyfile" : "memory");
    if (ownDesktop_) tw::hosttest::SetVar(e, "XDG_CONFIG_HOME", dir_.file("desktop"));
    return e;
  }
  // From here on the program runs on a desktop whose GTK animations are off, which WebKit tells
  // the page as the system's wish for reduced motion.
  void stillDesktop() {
    dir_.write("desktop/gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=0\n");
    ownDesktop_ = true;
  }
  // From here on the program connects on start, in the proxy mode, to the server of a
  // subscription of its own, whose check page answers the connection check.
  void connectOnStart(const Server& server) {
    writeOptions(server.checkPage(), server.throughputFile());
    ownDesktop_ = proxyKept_ = true;
    tw::testsupport::ScopedEnv here("TARNWICK_DATA_DIR", dir_.path());
    auto store = tw::store::Store::Open();
    tw::model::Subscription sub;
    sub.URL = "local:loopback";
    sub.Title = "Петля";
    sub.Servers = {tw::testsupport::LoopbackVmessServer(Server::kName, server.port())};
    (void)store->Upsert(sub, 1);
    const std::string key = tw::engine::serverKeys(sub).at(0);
    store->UpdateSettings([&](tw::store::Settings& s) {
      s.SelectedKey = key;
      s.AutoConnect = true;
      s.CheckURL = server.checkPage();
      s.SocksPort = tw::testsupport::FreeLoopbackPort();
      s.HTTPPort = tw::testsupport::FreeLoopbackPort();
      s.Routes.Packs.clear();  // every request takes the server
    });
  }
  std::string ready() const { return dir_.file("update-ok"); }
  std::string log() const { return dir_.read("logs/tarnwick.log"); }
  // Whether the program has said in its log that it is connected; waits up to the bound.
  bool connectedWithin(std::chrono::seconds bound) const {
    const std::string said = tw::engine::texts::connected(Server::kName, 0);
    const std::string mark = said.substr(0, said.find(Server::kName));
    return tw::testsupport::WaitUntil([&] { return log().find(mark) != std::string::npos; }, bound,
                                      50ms);
  }

 private:
  std::string nowhere() const { return "http://127.0.0.1:" + std::to_string(dead_.port()); }
  // The test options: the check page and the connection check's file as given, every other
  // outside address nowhere.
  void writeOptions(const std::string& checkPage, const std::string& throughput = "") const {
    ojson::Object endpoints;
    for (const char* text : {"geo", "speedUpload", "usageCollector"})
      endpoints[text] = nowhere() + "/";
    endpoints["checkPage"] = checkPage;
    for (const char* list : {"throughput", "directSites", "directResolvers", "foreignSites",
                             "domesticSites", "ipEcho", "speedSources"})
      endpoints[list] = ojson::Array{};
    if (!throughput.empty()) endpoints["throughput"] = ojson::Array{ojson::Value(throughput)};
    ojson::Object doc;
    doc["endpoints"] = std::move(endpoints);
    doc["collectors"] = ojson::Array{ojson::Value(nowhere() + "/report")};
    doc["fallback"] = "";
    doc["mirrors"] = "";
    dir_.write("test-options.json", ojson::Encode(ojson::Value(std::move(doc))).value());
  }

  tw::testsupport::DeadPort dead_;
  tw::testsupport::TempDir dir_;
  bool ownDesktop_ = false;
  bool proxyKept_ = false;
};

// The program started and waited for until its page said it is ready; false when it never did.
// The mark is looked for every few milliseconds: a benchmark's poll, not a test's wait. With ms,
// the time from the start to the mark: the program's stop after it is left out, as the bare
// window's is.
bool startUntilReady(const Data& data, const std::function<void(pid_t)>& once = nullptr,
                     const std::string& program = TW_PROGRAM, double* ms = nullptr) {
  std::filesystem::remove(data.ready());
  const auto start = std::chrono::steady_clock::now();
  Program p({program}, data.env());
  bool ready = false;
  const auto bound = start + 120s;
  while (p.started() && !ready && std::chrono::steady_clock::now() < bound) {
    ready = std::filesystem::exists(data.ready());
    if (!ready) std::this_thread::sleep_for(2ms);
  }
  if (ms) *ms = tw::bench::msSince(start);
  if (ready && once) once(p.pid());
  p.kill(SIGTERM);
  // A program that does not stop fails the round, as one that never got ready does.
  return p.waitWithin(60s).has_value() && ready;
}

// The process and every process under it, by kind: "own" for the process itself, "web" and
// "network" for WebKit's, else the command name.
std::multimap<std::string, pid_t> processesByKind(pid_t pid, const std::string& kind = "own") {
  std::multimap<std::string, pid_t> out{{kind, pid}};
  for (const auto& [name, child] : tw::bench::childrenOf(pid)) {
    const std::string sub = name.rfind("WebKitWeb", 0) == 0       ? "web"
                            : name.rfind("WebKitNetwork", 0) == 0 ? "network"
                                                                  : name;
    out.merge(processesByKind(child, sub));
  }
  return out;
}

// The figure of every process under pid, summed by kind.
template <class Figure>
auto byKind(pid_t pid, Figure figure) {
  std::map<std::string, decltype(figure(pid))> out;
  for (const auto& [kind, process] : processesByKind(pid)) out[kind] += figure(process);
  return out;
}

// The processor time, in milliseconds, the program's own process and its web process have spent
// since their start, one sample a round: taken at the moment each is ready, so what the machine's
// load does to the wall time counts less.
struct StartCpu {
  std::vector<double> own, web;
  void take(pid_t pid) {
    const auto ticks = byKind(pid, tw::bench::cpuTicks);
    const double ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    own.push_back(static_cast<double>(ticks.count("own") ? ticks.at("own") : 0) * ms);
    web.push_back(static_cast<double>(ticks.count("web") ? ticks.at("web") : 0) * ms);
  }
  // Counters "<name>_own_cpu_ms" and "<name>_web_cpu_ms", the medians.
  void count(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_own_cpu_ms"] = tw::bench::median(own);
    state.counters[name + "_web_cpu_ms"] = tw::bench::median(web);
  }
};

void BM_StartToUIReady(benchmark::State& state) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  const Data data(1, 3);
  bool ok = true;
  StartCpu ours, bare, earlier;
  auto program = [&](const std::string& path, StartCpu& cpu) {
    return [&ok, &data, &cpu, path] {
      double ms = 0;
      ok &= startUntilReady(
          data, [&](pid_t pid) { cpu.take(pid); }, path, &ms);
      return ms;
    };
  };
  std::vector<tw::bench::TimedPeer> peers{{"bare_webkit", [&] {
                                             double ms = 0;
                                             ok &= tw::bench::startUntil(
                                                 {TW_BARE_WEBKIT}, session().env(), "loaded", &ms,
                                                 [&](pid_t pid) { bare.take(pid); });
                                             return ms;
                                           }}};
  const char* before = std::getenv("TW_BENCH_BEFORE");
  if (before && *before) peers.push_back({"before", program(before, earlier)});
  tw::bench::againstTimedPeers(state, program(TW_PROGRAM, ours), peers);
  state.counters["ratio"] = state.counters["bare_webkit_ratio"];
  ours.count(state, "start");
  bare.count(state, "bare_webkit_start");
  if (before && *before) earlier.count(state, "before_start");
  if (!ok) state.SkipWithError("an instance did not start or did not stop");
  state.counters["own_network"] = kOwnNetwork.entered();
}
BENCHMARK(BM_StartToUIReady)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MemoryWithALargeStore(benchmark::State& state) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  const Data data(50, 200);
  bool ok = true;
  for (auto _ : state) {
    ok &= startUntilReady(data, [&](pid_t program) {
      // Start-up's first moves settle before the figure is read.
      std::this_thread::sleep_for(2s);
      state.counters["program_rss_mb"] = residentMb(program);
      countChildrenMemory(state, program);
    });
  }
  // The floor that GTK and WebKit's own side of a window cost in a process, whatever it shows.
  Program bare({TW_BARE_WEBKIT}, session().env());
  if (bare.started() && bare.next("loaded")) {
    std::this_thread::sleep_for(2s);
    state.counters["bare_webkit_rss_mb"] = residentMb(bare.pid());
  }
  bare.kill(SIGKILL);
  bare.wait();
  if (!ok) state.SkipWithError("the program did not start or did not stop");
}
BENCHMARK(BM_MemoryWithALargeStore)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr auto kSettle = 5s;
constexpr auto kIdle = 30s;

// Percent of one core each kind of process under pid spent over the idle interval, in counters
// "<state>_<kind>_cpu_pct" and their sum "<state>_cpu_pct"; then the resident memory of the
// program's own process and of WebKit's web process at rest, "<state>_{own,web}_rss_mb".
void countIdle(benchmark::State& state, const std::string& name, pid_t pid) {
  std::this_thread::sleep_for(kSettle);
  const auto before = byKind(pid, tw::bench::cpuTicks);
  std::this_thread::sleep_for(kIdle);
  const auto after = byKind(pid, tw::bench::cpuTicks);
  const double scale = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                       std::chrono::duration<double>(kIdle).count();
  double total = 0;
  for (const auto& [kind, ticks] : after) {
    const auto was = before.find(kind);
    const double pct = static_cast<double>(ticks - (was == before.end() ? 0 : was->second)) * scale;
    state.counters[name + "_" + kind + "_cpu_pct"] = pct;
    total += pct;
  }
  state.counters[name + "_cpu_pct"] = total;
  const auto resident = byKind(pid, residentMb);
  for (const char* kind : {"own", "web"}) {
    const auto it = resident.find(kind);
    state.counters[name + "_" + kind + "_rss_mb"] = it == resident.end() ? 0 : it->second;
  }
}

// Beside the bare window's: the web process's resident memory over its
// ("<state>_web_rss_ratio", goal 1.2) and the own process's above its ("<state>_own_rss_over_mb",
// goal 35), for each state measured.
void countMemoryAgainstBare(benchmark::State& state, const std::vector<std::string>& states) {
  const double bareWeb = state.counters["bare_webkit_web_rss_mb"];
  const double bareOwn = state.counters["bare_webkit_own_rss_mb"];
  for (const auto& name : states) {
    if (bareWeb > 0)
      state.counters[name + "_web_rss_ratio"] = state.counters[name + "_web_rss_mb"] / bareWeb;
    state.counters[name + "_own_rss_over_mb"] = state.counters[name + "_own_rss_mb"] - bareOwn;
  }
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void BM_IdleCpu(benchmark::State& state) {
  if (!session().ok()) return state.SkipWithError(session().error().c_str());
  Data data(3, 40);
  bool ok = true;
  std::string notConnected = "the program did not connect to the loopback server: ";
  state.counters["loadavg"] = loadAverage();
  for (auto _ : state) {
    ok &= startUntilReady(data, [&](pid_t program) { countIdle(state, "shown", program); });
    if (const char* before = std::getenv("TW_BENCH_BEFORE"); before && *before) {
      ok &= startUntilReady(
          data, [&](pid_t program) { countIdle(state, "before_shown", program); }, before);
    }
    {
      // Connected on start through the server, its figures taken once the log says so.
      const Server server;
      Data wired(3, 40);
      wired.connectOnStart(server);
      if (!kLoopbackUp) {
        notConnected += "no loopback of its own (not root?)";
      } else if (!server.up()) {
        notConnected += server.output();
      } else {
        ok &= startUntilReady(wired, [&](pid_t program) {
          if (!wired.connectedWithin(120s)) {
            notConnected += wired.log();
            return;
          }
          notConnected.clear();
          countIdle(state, "connected", program);
        });
      }
    }
    {
      // Started as on autostart, the window stays in the tray; its page comes up all the same.
      Program hidden({TW_PROGRAM, "--autostart"}, data.env());
      const auto bound = std::chrono::steady_clock::now() + 120s;
      auto up = [&] {
        if (std::filesystem::exists(data.ready())) return true;
        for (const auto& [name, child] : tw::bench::childrenOf(hidden.pid()))
          if (name.rfind("WebKitWeb", 0) == 0) return true;
        return false;
      };
      while (hidden.started() && !up() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(10ms);
      ok &= hidden.started();
      countIdle(state, "hidden", hidden.pid());
      hidden.kill(SIGTERM);
      ok &= hidden.waitWithin(60s).has_value();
    }
    // The backgrounds' reduced-motion case, the one a software renderer gets.
    data.stillDesktop();
    ok &=
        startUntilReady(data, [&](pid_t program) { countIdle(state, "reduced_motion", program); });
    Program bare({TW_BARE_WEBKIT}, session().env());
    ok &= bare.started() && bare.next("loaded").has_value();
    countIdle(state, "bare_webkit", bare.pid());
    bare.kill(SIGKILL);
    bare.wait();
  }
  std::vector<std::string> states{"shown", "connected", "hidden", "reduced_motion"};
  if (const char* before = std::getenv("TW_BENCH_BEFORE"); before && *before)
    states.emplace_back("before_shown");
  countMemoryAgainstBare(state, states);
  if (!notConnected.empty()) return state.SkipWithError(notConnected.c_str());
  if (!ok) state.SkipWithError("an instance did not start or did not stop");
}
BENCHMARK(BM_IdleCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
