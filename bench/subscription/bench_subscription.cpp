// Parsing speed of share links and whole subscription bodies, and the bodies beside their floor:
// splitting the body into lines and making one empty record a line, the least a parse does.
// Goals: the 10,000-link body 4 times its floor or less; the time a link the same from 10,000
// to 200,000 links; the first parse in a fresh process 2 times a warm one or less.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../common/peer.h"
#include "../common/self.h"
#include "subscription/codec.h"
#include "subscription/subscription.h"
#include "util/base64.h"
#include "util/text.h"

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

// The floor: the body's filled lines, and an empty record for each.
size_t floorOf(std::string_view body) {
  std::vector<std::string_view> lines;
  tw::subscription::forEachLine(body, [&](std::string_view line) {
    std::string_view trimmed = tw::trimView(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
  });
  std::vector<tw::model::ServerConfig> records;
  records.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) records.push_back(tw::model::NewServerConfig());
  benchmark::DoNotOptimize(records.data());
  return records.size();
}

const std::string& bodyOf(int links) {
  static std::map<int, std::string> made;
  auto it = made.find(links);
  if (it == made.end()) it = made.emplace(links, mixedBody(links)).first;
  return it->second;
}

void BM_BodyFloor(benchmark::State& state) {
  const std::string& body = bodyOf(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(floorOf(body));
}
BENCHMARK(BM_BodyFloor)->Arg(10000)->Arg(40000)->Arg(200000)->Unit(benchmark::kMillisecond);

// Ours and the floor alternating; "us_per_link" is ours over the links, the figure that must
// stay level as the body grows.
void BM_BodyAgainstFloor(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const std::string& body = bodyOf(links);
  bool wrong = false;
  tw::bench::againstPeer(
      state, "floor",
      [&] {
        auto sub = Parse(body, "https://panel.example/sub");
        wrong |= sub.Servers.size() != size_t(links);
        benchmark::DoNotOptimize(sub);
      },
      [&] { benchmark::DoNotOptimize(floorOf(body)); }, links > 40000 ? 5 : 9);
  if (wrong) state.SkipWithError("wrong server count");
  state.counters["us_per_link"] = 1000 * state.counters["ours_ms"] / links;
}
BENCHMARK(BM_BodyAgainstFloor)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(200000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

constexpr const char* kFirstParse = "--first-parse";

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// In a process of its own, started for it: the first parse of the body, then the median of
// warm ones, in milliseconds, and the page faults of the first parse and of one warm parse,
// which tell fresh memory from slow reading.
int firstParse(int links) {
  const std::string body = mixedBody(links);
  const long before = minorFaults();
  const double first = tw::bench::timeMs([&] { benchmark::DoNotOptimize(Parse(body, "x")); });
  const long afterFirst = minorFaults();
  const double warm = tw::bench::medianMs([&] { benchmark::DoNotOptimize(Parse(body, "x")); }, 5);
  const long beforeWarm = minorFaults();
  benchmark::DoNotOptimize(Parse(body, "x"));
  const long afterWarm = minorFaults();
  std::printf("%f %f %ld %ld\n", first, warm, afterFirst - before, afterWarm - beforeWarm);
  return 0;
}

// The first and warm figures of fresh processes, as their medians.
void BM_FirstParseInFreshProcess(benchmark::State& state) {
  std::vector<double> first, warm, firstFaults, warmFaults;
  const std::string links = std::to_string(state.range(0));
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      const auto text = tw::bench::runSelf({kFirstParse, links});
      double f = 0, w = 0;
      long ff = 0, wf = 0;
      if (!text || std::sscanf(text->c_str(), "%lf %lf %ld %ld", &f, &w, &ff, &wf) != 4)
        return state.SkipWithError("the fresh process did not answer");
      first.push_back(f);
      warm.push_back(w);
      firstFaults.push_back(double(ff));
      warmFaults.push_back(double(wf));
    }
  }
  state.counters["first_ms"] = tw::bench::median(first);
  state.counters["warm_ms"] = tw::bench::median(warm);
  state.counters["ratio"] = tw::bench::median(first) / tw::bench::median(warm);
  state.counters["first_faults"] = tw::bench::median(firstFaults);
  state.counters["warm_faults"] = tw::bench::median(warmFaults);
}
BENCHMARK(BM_FirstParseInFreshProcess)
    ->Arg(10000)
    ->Arg(40000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kFirstParse) == 0) return firstParse(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
