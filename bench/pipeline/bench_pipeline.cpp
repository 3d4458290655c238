// Time of a connection's whole configuration build (generator and every rewrite, tunnel mode
// with the routing packs and split rules) on one thread: one heavy delivered configuration of
// 200 outbounds and 500 rules, and one share-link server. Each should stay under 1 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/pipeline/pipeline.h"
#include "model/model.h"
#include "ojson/ojson.h"
#include "routes/catalog.h"
#include "xrayconf/generate.h"

namespace {

using namespace tw;
using engine::pipeline::buildConfig;

// Assembles the JSON as text, so the commas and closing brackets are kept right by hand. The tags
// run from proxy-0 to proxy-199, and the rules below refer to them by number.
std::string heavyRaw() {
  std::string out = R"({"log":{"loglevel":"warning"},"outbounds":[)";
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    // The comma goes before an element, so i = 0 gets none and no trailing comma is left. The
    // std::string wrapper is needed because two C strings can't be joined with +.
    out += (i ? "," : "") + std::string(R"({"tag":"proxy-)") + n +
           R"(","protocol":"vless","settings":{"vnext":[{"address":"node)" + n +
           R"(.example.net","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
           R"("encryption":"none"}]}]},"streamSettings":{"network":"ws","security":"tls",)"
           R"("tlsSettings":{"serverName":"node.example.net"},"wsSettings":{"path":"/ws"}}})";
  }
  // Balancer selectors match tags by prefix, so "proxy-" takes in the 200 outbounds above.
  out += R"(],"routing":{"balancers":[{"tag":"auto","selector":["proxy-"]}],"rules":[)";
  // The remainder keeps each rule on an existing outbound: rule 199 names proxy-199, rule 200
  // starts again at proxy-0 and rule 499 ends at proxy-99. Change 200 here together with the
  // outbound loop.
  for (int i = 0; i < 500; ++i)
    out += (i ? "," : "") + std::string(R"({"type":"field","domain":["domain:site)") +
           std::to_string(i) + R"(.example"],"outboundTag":"proxy-)" + std::to_string(i % 200) +
           R"("})";
  // Closes the rules array, the routing object and the root, in that order.
  return out + "]}}";
}

// Shared through run by the raw and the share-link benchmark, so their figures differ by the
// server record alone.
store::Settings heavySettings() {
  store::Settings s;
  s.Mode = "tun";
  s.SplitMode = "bypass";
  s.SplitApps = {"firefox", "telegram"};
  s.Routes.Packs = {"ru", "lan", "ads"};
  s.Routes.Sites = {{"blocked.example", "block"}, {"direct.example", "direct"}};
  // Comes after the packs and sites are filled in, so that it works on the final lists.
  s.Routes.Normalize();
  return s;
}

engine::pipeline::Sources sources() {
  engine::pipeline::Sources src;
  src.dns = {"9.9.9.9"};
  src.packs = std::make_shared<const routes::PackList>(routes::BuiltinPacks());
  src.ownExeName = "tarnwick";
  // Stored as a callable, not as a value: the options are built anew on each call, and calls made
  // during a build count towards its time.
  src.tun = [] {
    engine::pipeline::TunOptions o;
    o.ownApps = {"/opt/core/xray", "/usr/bin/tarnwick", "tarnwick"};
    o.serverHosts = {"panel.example.com", "node1.example.net"};
    o.checkHost = "check.example.com";
    o.adapterName = "tarnwick0";
    // Answers from a fixed table whatever names it is given, so no DNS delay enters the figures.
    // Only panel.example.com has an address; node1.example.net gets no entry.
    o.resolve = [](const std::vector<std::string>&) {
      return std::map<std::string, std::vector<std::string>>{
          {"panel.example.com", {"203.0.113.1"}}};
    };
    return o;
  };
  return src;
}

// Settings and sources are made before the loop and reused. An iteration covers buildConfig and
// the destruction of its result, since built ends inside the loop.
void run(benchmark::State& state, const model::ServerConfig& server) {
  const store::Settings settings = heavySettings();
  const engine::pipeline::Sources src = sources();
  for (auto _ : state) {
    auto built = buildConfig(server, settings, {10808, 10809, 10810}, src);
    if (!built.ok()) state.SkipWithError(built.error().text().c_str());
    benchmark::DoNotOptimize(built);
  }
}

void BM_HeavyRawConfiguration(benchmark::State& state) {
  model::ServerConfig s = model::NewServerConfig();
  s.Name = "heavy";
  s.RawXrayConfig = heavyRaw();
  run(state, s);
}
BENCHMARK(BM_HeavyRawConfiguration)->Unit(benchmark::kMicrosecond);

// The generator's part of the heavy build, for comparison.
void BM_HeavyRawGeneratorAlone(benchmark::State& state) {
  // The same text as in BM_HeavyRawConfiguration, but passed straight to Generate without settings
  // or sources; the gap between the two figures is roughly the cost of the rewrites.
  model::ServerConfig s = model::NewServerConfig();
  s.RawXrayConfig = heavyRaw();
  xrayconf::Options o;
  o.SocksPort = 10808;
  o.HTTPPort = 10809;
  for (auto _ : state) benchmark::DoNotOptimize(xrayconf::Generate(s, o));
}
BENCHMARK(BM_HeavyRawGeneratorAlone)->Unit(benchmark::kMicrosecond);

// Fills the record's fields directly, so no link parsing is timed, then takes the same path
// through run as the heavy configuration.
void BM_ShareLinkServer(benchmark::State& state) {
  model::ServerConfig s = model::NewServerConfig();
  s.Protocol = "VLESS";
  s.Name = "vless ws tls";
  s.Address = "ws.example.net";
  s.Port = 8443;
  s.UUID = "11111111-2222-4333-8444-555555555555";
  s.Encryption = "none";
  s.Network = "ws";
  s.Security = "tls";
  s.SNI = "ws.example.net";
  s.Path = "/ray";
  run(state, s);
}
BENCHMARK(BM_ShareLinkServer)->Unit(benchmark::kMicrosecond);

}  // namespace
