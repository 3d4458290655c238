// Time to build the core configuration of one server and of a subscription's worth of servers,
// on one thread.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "model/model.h"
#include "xrayconf/generate.h"

namespace {

using tw::model::ServerConfig;
using tw::xrayconf::Generate;
using tw::xrayconf::Options;

Options benchOptions() {
  Options o;
  o.SocksPort = 10808;
  o.HTTPPort = 10809;
  o.DNS = {"1.1.1.1", "8.8.8.8"};
  // A fixed answer keeps the host's own resolver settings out of the timing; it holds one IPv4 and
  // one IPv6 address.
  o.SystemDNS = [] { return std::vector<std::string>{"192.168.1.1", "fd00::1"}; };
  return o;
}

// A heavy share-link server: REALITY over XHTTP with extra settings and an xdns finalmask.
ServerConfig heavyServer(int i) {
  ServerConfig s = tw::model::NewServerConfig();
  s.Protocol = "VLESS";
  s.Name = "Сервер " + std::to_string(i);
  s.Address = "node" + std::to_string(i) + ".example.net";
  s.Port = 443;
  s.UUID = "0b9a4c6e-5f1d-4c2a-9d3e-7a1b2c3d4e5f";
  s.Network = "xhttp";
  s.Security = "reality";
  s.SNI = "www.microsoft.com";
  s.Fingerprint = "chrome";
  s.PublicKey = "Jx7u2M0cQm1eQ0pX1kq3Hq5yJc8ZfR9sT4vW6xY2zA0";
  s.ShortID = "6ba85179e30d4fc2";
  s.Path = "/xh";
  // Copies the address, so it has to come after Address is set.
  s.Host = s.Address;
  s.Mode = "packet-up";
  s.Extra =
      R"({"xPaddingBytes":"100-1000","xmux":{"maxConcurrency":"16-32","cMaxReuseTimes":1.50}})";
  s.Finalmask =
      R"({"udp":[{"type":"xdns","settings":{"domain":"t.example.net","resolvers":["dot+udp://8.8.8.8:53"]}}]})";
  return s;
}

// A subscription's mix of protocols and transports.
std::vector<ServerConfig> mixedServers(int n) {
  // The moduli 7 and 5 below must match the lengths of these two lists: a longer list would leave
  // its tail unused, a shorter one would be read past its end.
  const char* networks[] = {"tcp", "ws", "grpc", "xhttp", "kcp", "httpupgrade", "h2"};
  const char* protocols[] = {"VLESS", "VMESS", "TROJAN", "SHADOWSOCKS", "HYSTERIA2"};
  std::vector<ServerConfig> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Every fourth server is heavy, 250 of 1000. The rest take each field from a different
    // remainder of i, so the combinations vary: i = 3 gives SHADOWSOCKS over xhttp, security none,
    // port 446.
    ServerConfig s = i % 4 == 0 ? heavyServer(i) : tw::model::NewServerConfig();
    if (i % 4 != 0) {
      s.Protocol = protocols[i % 5];
      s.Address = "host" + std::to_string(i) + ".example.org";
      s.Port = 443 + i % 100;
      // The credentials and transport fields are filled in whatever the protocol or network, so no
      // branch is needed per kind.
      s.UUID = "11111111-2222-4333-8444-555555555555";
      s.Password = "secret-" + std::to_string(i);
      s.Method = "chacha20-ietf-poly1305";
      s.Network = networks[i % 7];
      s.Security = i % 3 == 0 ? "none" : "tls";
      s.SNI = s.Address;
      s.ALPN = "h2,http/1.1";
      s.Path = "/p";
      s.Host = s.Address;
      s.ServiceName = "grpc";
    }
    out.push_back(std::move(s));
  }
  return out;
}

void BM_GenerateOneServer(benchmark::State& state) {
  // Server and options are built before the loop, so only Generate is timed.
  ServerConfig s = heavyServer(1);
  Options o = benchOptions();
  for (auto _ : state) {
    auto text = Generate(s, o);
    // Keeps the compiler from dropping a result nobody reads.
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateOneServer);

void BM_Generate1000Servers(benchmark::State& state) {
  std::vector<ServerConfig> servers = mixedServers(1000);
  Options o = benchOptions();
  for (auto _ : state) {
    for (const auto& s : servers) {
      auto text = Generate(s, o);
      benchmark::DoNotOptimize(text);
    }
  }
  // One iteration is a pass over the whole list, so 10 iterations count 10000 servers and the rate
  // compares with the single-server run.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(servers.size()));
}
BENCHMARK(BM_Generate1000Servers)->Unit(benchmark::kMillisecond);

}  // namespace
