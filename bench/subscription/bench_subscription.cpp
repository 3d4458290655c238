// Parsing speed of share links and whole subscription bodies.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "subscription/codec.h"
#include "subscription/subscription.h"
#include "util/base64.h"

namespace {

using tw::subscription::Parse;
using tw::subscription::ParseServer;

std::string b64(std::string_view s) {
  return tw::base64::encode(s);
}

std::string vlessLink(int i) {
  return "vless://0c1e4a52-7f3b-4c1d-9a8e-" + std::to_string(100000000000 + i) + "@de" +
         std::to_string(i) +
         ".example.com:443?encryption=none&flow=xtls-rprx-vision&type=tcp&security=reality"
         "&sni=www.example.org&fp=chrome&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"
         "&sid=6ba85179e30d4fc2#%F0%9F%87%A9%F0%9F%87%AA%20Germany%20" +
         std::to_string(i);
}

std::string vmessLink(int i) {
  return "vmess://" +
         b64(R"({"v":"2","ps":"Нидерланды )" + std::to_string(i) +
             R"(","add":"nl.example.com","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","scy":"auto","net":"ws","type":"none","host":"nl.example.com","path":"/vm","tls":"tls","sni":"nl.example.com"})");
}

std::string trojanLink(int i) {
  return "trojan://s3cr3t%2Bpass@fi.example.com:443?security=tls&type=grpc&serviceName=tr"
         "&sni=fi.example.com#Finland%20" +
         std::to_string(i);
}

std::string ssLink(int i) {
  return "ss://" + b64("2022-blake3-aes-128-gcm:Wk6T+9nf3s1VQ8aWVDr0WQ==") +
         "@se.example.com:8388#Sweden%20" + std::to_string(i);
}

std::string hy2Link(int i) {
  return "hy2://pa55word@pl.example.com:443?sni=pl.example.com&obfs=salamander"
         "&obfs-password=mask&up=100&down=500&mport=20000-30000#Poland%20" +
         std::to_string(i);
}

std::string mixedBody(int count) {
  std::string body = "#profile-title: base64:" + b64("Мой VPN") +
                     "\n#subscription-userinfo: upload=1; download=2; total=3; expire=4\n";
  using Make = std::string (*)(int);
  const Make makers[] = {vlessLink, vmessLink, trojanLink, ssLink, hy2Link};
  for (int i = 0; i < count; ++i) body += makers[i % 5](i) + "\n";
  return body;
}

void parseBody(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto sub = Parse(body, "https://panel.example/sub");
    if (sub.Servers.size() != 10000) state.SkipWithError("wrong server count");
    benchmark::DoNotOptimize(sub);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_Body10kLinks(benchmark::State& state) {
  parseBody(state, mixedBody(10000));
}
BENCHMARK(BM_Body10kLinks)->Unit(benchmark::kMillisecond);

void BM_Body10kLinksBase64(benchmark::State& state) {
  parseBody(state, b64(mixedBody(10000)));
}
BENCHMARK(BM_Body10kLinksBase64)->Unit(benchmark::kMillisecond);

// The Base64 layer of the Base64 body alone: its share of BM_Body10kLinksBase64.
void BM_DecodeBase64Body(benchmark::State& state) {
  std::string body = b64(mixedBody(10000));
  for (auto _ : state) benchmark::DoNotOptimize(tw::subscription::decodeBase64Lenient(body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeBase64Body)->Unit(benchmark::kMillisecond);

void BM_Links10k(benchmark::State& state) {
  std::string body = mixedBody(10000);
  for (auto _ : state) benchmark::DoNotOptimize(tw::subscription::Links(body));
}
BENCHMARK(BM_Links10k)->Unit(benchmark::kMillisecond);

template <std::string (*Make)(int)>
void BM_Link(benchmark::State& state) {
  std::string link = Make(7);
  for (auto _ : state) {
    auto server = ParseServer(link);
    if (!server.ok()) state.SkipWithError("link refused");
    benchmark::DoNotOptimize(server);
  }
}
BENCHMARK(BM_Link<vlessLink>)->Name("BM_Link/vless");
BENCHMARK(BM_Link<vmessLink>)->Name("BM_Link/vmess");
BENCHMARK(BM_Link<trojanLink>)->Name("BM_Link/trojan");
BENCHMARK(BM_Link<ssLink>)->Name("BM_Link/shadowsocks");
BENCHMARK(BM_Link<hy2Link>)->Name("BM_Link/hysteria2");

}  // namespace
