// Reading and writing a large stored subscription: the store rewrites its whole file after every
// change, so this is the cost of one change with many servers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../common/peer.h"
#include "model/model.h"
#include "ojson/ojson.h"
#include "support/sample_records.h"

#ifdef TW_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

const tw::ojson::EncodeOptions kStoreLayout{"", true};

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
  return *tw::ojson::Encode(tw::model::ToJson(sub), kStoreLayout);
}

// The subscriptions of a store file as the store writes them: 50 subscriptions of 200 REALITY
// servers each, about 7 MB.
std::vector<tw::model::Subscription> storeSubscriptions() {
  std::vector<tw::model::Subscription> subs;
  for (int n = 0; n < 50; ++n) subs.push_back(tw::testsupport::SampleSubscription(n));
  return subs;
}

std::string encodeStore(const std::vector<tw::model::Subscription>& subs) {
  tw::ojson::Array list;
  for (const auto& s : subs) list.push_back(tw::model::ToJson(s));
  tw::ojson::Ordered doc;
  doc.emplace_back("subscriptions", std::move(list));
  return *tw::ojson::Encode(doc, kStoreLayout);
}

const std::string& storeText() {
  static const std::string text = encodeStore(storeSubscriptions());
  return text;
}

// The same store where every third server checks its certificate by a name of its own, a member
// the others leave out: records of one kind that differ in a name.
const std::string& mixedStoreText() {
  static const std::string text = [] {
    std::vector<tw::model::Subscription> subs = storeSubscriptions();
    for (auto& sub : subs) {
      for (size_t i = 0; i < sub.Servers.size(); i += 3)
        sub.Servers[i].VerifyPeerCertByName = "cdn.example.org";
    }
    return encodeStore(subs);
  }();
  return text;
}

// A subscription of about 100 KB, the size a provider's panel typically sends.
const std::string& subscription100k() {
  static const std::string text = [] {
    constexpr size_t kBytes = 100 * 1024;
    const size_t per100 = subscriptionText(100).size();
    return subscriptionText(static_cast<int>(100 * kBytes / per100));
  }();
  return text;
}

const std::string& inputText(int which) {
  return which == 0 ? storeText() : which == 1 ? subscription100k() : mixedStoreText();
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

// The three steps of opening the store's file, apart: the tree, the records, the tree's end.
void BM_StoreFileDecode(benchmark::State& state) {
  const std::string& text = storeText();
  for (auto _ : state) {
    auto v = tw::ojson::Decode(text);
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    v = tw::ojson::Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StoreFileDecode)->Unit(benchmark::kMillisecond);

void BM_StoreFileRecords(benchmark::State& state) {
  const tw::ojson::Value v = *tw::ojson::Decode(storeText());
  const tw::ojson::Array& list = v.asObject().at("subscriptions").asArray();
  for (auto _ : state) {
    std::vector<tw::model::Subscription> subs;
    subs.reserve(list.size());
    for (const auto& item : list) subs.push_back(*tw::model::SubscriptionFromJson(item));
    benchmark::DoNotOptimize(subs);
    state.PauseTiming();
    subs.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreFileRecords)->Unit(benchmark::kMillisecond);

void BM_StoreFileFree(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto v = tw::ojson::Decode(storeText());
    state.ResumeTiming();
    v = tw::ojson::Value();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_StoreFileFree)->Unit(benchmark::kMillisecond);

// A save that encodes every subscription, as the first one after opening does.
void BM_StoreFileEncode(benchmark::State& state) {
  const std::vector<tw::model::Subscription> subs = storeSubscriptions();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& s : subs) {
      auto text = tw::ojson::Encode(tw::model::ToJson(s), kStoreLayout);
      bytes += text->size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StoreFileEncode)->Unit(benchmark::kMillisecond);

#ifdef TW_BENCH_RAPIDJSON
// The same texts beside RapidJSON's DOM: the whole tree made and freed on both sides, since
// freeing the tree is part of every read. Ours checks its text is UTF-8, so the peers are
// RapidJSON as it is and RapidJSON checking the encoding too. Argument 0 is the store file,
// 1 the 100 KB subscription, 2 the store file whose servers differ in a member.
void BM_DecodeVsRapidJson(benchmark::State& state) {
  const std::string& text = inputText(static_cast<int>(state.range(0)));
  state.counters["bytes"] = static_cast<double>(text.size());
  tw::bench::againstPeers(
      state, [&] { benchmark::DoNotOptimize(tw::ojson::Decode(text)); },
      {{"rapidjson",
        [&] {
          rapidjson::Document doc;
          doc.Parse(text.data(), text.size());
          benchmark::DoNotOptimize(doc.HasParseError());
        }},
       {"rapidjson_utf8",
        [&] {
          rapidjson::Document doc;
          doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
          benchmark::DoNotOptimize(doc.HasParseError());
        }}},
      state.range(0) == 1 ? 101 : 9);
}
BENCHMARK(BM_DecodeVsRapidJson)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Writing the decoded tree compactly, as the store writes it, beside RapidJSON's Writer over
// its own tree of the same text.
void BM_EncodeVsRapidJson(benchmark::State& state) {
  const std::string& text = inputText(static_cast<int>(state.range(0)));
  const tw::ojson::Value tree = *tw::ojson::Decode(text);
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  state.counters["bytes"] = static_cast<double>(text.size());
  tw::bench::againstPeer(
      state, "rapidjson", [&] { benchmark::DoNotOptimize(tw::ojson::Encode(tree, kStoreLayout)); },
      [&] {
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        doc.Accept(writer);
        benchmark::DoNotOptimize(out.GetSize());
      },
      state.range(0) == 0 ? 9 : 101);
}
BENCHMARK(BM_EncodeVsRapidJson)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
