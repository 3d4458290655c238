// Reading and writing a large stored subscription: the store rewrites its whole file after every
// change, so this is the cost of one change with many servers.
#include <benchmark/benchmark.h>

#include <string>

#include "model/model.h"
#include "ojson/ojson.h"

namespace {

std::string subscriptionText(int servers) {
  tw::model::Subscription sub;
  sub.URL = "https://panel.example/sub/0123456789abcdef";
  sub.Title = "Подписка";
  for (int i = 0; i < servers; ++i) {
    tw::model::ServerConfig s = tw::model::NewServerConfig();
    s.Protocol = "VLESS";
    s.Name = "Сервер " + std::to_string(i) + " <быстрый> & надёжный";
    s.Address = "s" + std::to_string(i) + ".example.com";
    s.Port = 443;
    s.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
    s.Security = "reality";
    s.Network = "xhttp";
    s.Extra = R"({"xmux":{"maxConcurrency":"16-32","cMaxReuseTimes":0}})";
    sub.Servers.push_back(std::move(s));
  }
  return *tw::ojson::Encode(tw::model::ToJson(sub), tw::ojson::EncodeOptions{"", true});
}

void BM_Decode(benchmark::State& state) {
  std::string text = subscriptionText(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tw::ojson::Decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->Arg(1000);

void BM_Encode(benchmark::State& state) {
  std::string text = subscriptionText(static_cast<int>(state.range(0)));
  tw::ojson::Value v = *tw::ojson::Decode(text);
  for (auto _ : state) benchmark::DoNotOptimize(tw::ojson::Encode(v, "  "));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Encode)->Arg(1000);

void BM_ReadSubscription(benchmark::State& state) {
  std::string text = subscriptionText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tw::ojson::Value v = *tw::ojson::Decode(text);
    benchmark::DoNotOptimize(tw::model::SubscriptionFromJson(v));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSubscription)->Arg(1000);

}  // namespace
