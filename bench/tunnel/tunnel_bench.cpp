// The tunnel against v2ray's SOCKS inbound directly, over the same VMess server in a namespace of
// its own: a download (goal: at least half the SOCKS rate), short connections a second (goal: at
// least 0.8 of SOCKS), and the adapter's memory with 500 connections open (goal: at most 8 MB).
// Each figure is reported with its goal as counters of one run. The machine is shared, so the
// tunnel and SOCKS alternate inside each round and the ratios are medians of the rounds' own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/peer.h"
#include "tunadapter/tunnel_kit.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using tw::tunadapter::test::kFar;
using tw::tunadapter::test::Protocol;
using tw::tunadapter::test::TunnelNet;

constexpr size_t kChunk = 1 << 20;
constexpr int kDownloadMiB = 256;

struct Setup {
  std::unique_ptr<TunnelNet> net;
  std::unique_ptr<tw::testsupport::HttpStandIn> web;
  bool ok = false;
};

Setup& setup() {
  static Setup s = [] {
    Setup x;
    x.net = TunnelNet::Make();
    if (!x.net) return x;
    const std::string chunk(kChunk, 'x');
    (void)x.net->server().run([&] {
      x.web = std::make_unique<tw::testsupport::HttpStandIn>([chunk](httplib::Server& srv) {
        srv.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
          res.set_content("hello", "text/plain");
        });
        srv.Get("/big", [chunk](const httplib::Request&, httplib::Response& res) {
          res.set_content_provider(kDownloadMiB * kChunk, "application/octet-stream",
                                   [chunk](size_t, size_t, httplib::DataSink& sink) {
                                     return sink.write(chunk.data(), chunk.size());
                                   });
        });
      });
    });
    const int port = x.net->startServer(Protocol::VMess, x.web->port());
    x.ok = port > 0 && x.net->startTunnel(Protocol::VMess, port);
    return x;
  }();
  return s;
}

std::string url(const std::string& path) {
  return std::string("http://") + kFar + ":" + std::to_string(setup().web->port()) + path;
}

// A curl run in the client namespace; socks: through the core's SOCKS inbound.
void curl(const std::string& path, bool socks) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "120"};
  if (socks) argv.insert(argv.end(), {"--socks5", "127.0.0.1:10808"});
  argv.push_back(url(path));
  tw::tunadapter::test::OutputIn(setup().net->client(), argv);
}

// The tunnel's rate over the SOCKS inbound's: peer.h's ratio is of times, tunnel over SOCKS.
void rateCounters(benchmark::State& state, const std::string& unit, double work) {
  state.counters["tunnel_" + unit] = work / (state.counters["ours_ms"] / 1000);
  state.counters["socks_" + unit] = work / (state.counters["socks_ms"] / 1000);
  const double timeRatio = state.counters["ratio"];
  state.counters["ratio"] = timeRatio > 0 ? 1 / timeRatio : 0;
}

void BM_DownloadTunnelAgainstSocks(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("root and the namespaces are needed");
  tw::bench::againstPeer(
      state, "socks", [] { curl("/big", false); }, [] { curl("/big", true); }, 5);
  rateCounters(state, "MiB_s", kDownloadMiB);
  state.counters["goal_ratio_min"] = 0.5;
}
BENCHMARK(BM_DownloadTunnelAgainstSocks)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Short connections one after another from the client namespace, each a whole request; how
// many came back whole.
int connections(int n, bool socks) {
  int done = 0;
  (void)setup().net->client().run([&] {
    for (int i = 0; i < n; ++i) {
      tw::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      if (socks) {
        a.sin_port = htons(10808);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      } else {
        a.sin_port = htons(uint16_t(setup().web->port()));
        ::inet_pton(AF_INET, kFar, &a.sin_addr);
      }
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      std::string req;
      if (socks) {
        req = std::string("\x05\x01\x00\x05\x01\x00\x01", 7);
        in_addr far{};
        ::inet_pton(AF_INET, kFar, &far);
        req.append(reinterpret_cast<char*>(&far), 4);
        const uint16_t port = htons(uint16_t(setup().web->port()));
        req.append(reinterpret_cast<const char*>(&port), 2);
      }
      req += std::string("GET /hello HTTP/1.1\r\nHost: ") + kFar + "\r\nConnection: close\r\n\r\n";
      (void)!::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
      std::string resp;
      char buf[4096];
      ssize_t got;
      while (!resp.ends_with("hello") && (got = ::read(fd.get(), buf, sizeof buf)) > 0)
        resp.append(buf, size_t(got));
      if (resp.ends_with("hello")) ++done;
    }
  });
  return done;
}

void BM_ConnectionsTunnelAgainstSocks(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("root and the namespaces are needed");
  constexpr int kRound = 100;
  int lostTunnel = 0, lostSocks = 0;
  tw::bench::againstPeer(
      state, "socks", [&] { lostTunnel += kRound - connections(kRound, false); },
      [&] { lostSocks += kRound - connections(kRound, true); }, 9);
  rateCounters(state, "per_s", kRound);
  state.counters["tunnel_lost"] = lostTunnel;
  state.counters["socks_lost"] = lostSocks;
  state.counters["goal_ratio_min"] = 0.8;
}
BENCHMARK(BM_ConnectionsTunnelAgainstSocks)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_AdapterMemoryWith500Connections(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("root and the namespaces are needed");
  double rssMb = 0;
  for (auto _ : state) {
    std::vector<tw::UniqueFd> open;
    (void)setup().net->client().run([&] {
      for (int i = 0; i < 500; ++i) {
        tw::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(setup().web->port()));
        ::inet_pton(AF_INET, kFar, &a.sin_addr);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
          open.push_back(std::move(fd));
      }
    });
    std::this_thread::sleep_for(1s);  // a measurement, not a test: let the relays settle
    const std::string status =
        tw::tryReadFile("/proc/" + std::to_string(setup().net->core()->pid()) + "/status")
            .value_or("");
    const auto at = status.find("VmRSS:");
    if (at != std::string::npos) rssMb = std::stod(status.substr(at + 6)) / 1024.0;
    state.counters["open"] = double(open.size());
  }
  state.counters["adapter_rss_MB"] = rssMb;
  state.counters["goal_rss_MB_max"] = 8;
}
BENCHMARK(BM_AdapterMemoryWith500Connections)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
