// Opening and saving a store of 50 subscriptions with 200 servers each, on a real temporary
// folder (a save includes the flush to disk of WriteAtomic).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using tw::store::Store;

tw::model::Subscription subscription(int n) {
  tw::model::Subscription s;
  s.URL = "https://panel.example/sub/" + std::to_string(n) + "/token-0123456789abcdef";
  s.Title = "Подписка " + std::to_string(n);
  s.DNS = "8.8.8.8";
  s.AddedAtMillis = 1700000000000 + n;
  s.UpdatedAtMillis = 1700000000000 + n;
  s.Info.Announce = "Добро пожаловать";
  s.Info.Total = 107374182400;
  for (int i = 0; i < 200; i++) {
    tw::model::ServerConfig c = tw::model::NewServerConfig();
    c.Protocol = "VLESS";
    c.Name = "🇩🇪 Германия " + std::to_string(i);
    c.Address = "de" + std::to_string(i) + ".example.net";
    c.Port = 443;
    c.UUID = "0f3c9d4e-1111-4222-8333-" + std::to_string(100000000000 + i);
    c.Flow = "xtls-rprx-vision";
    c.Security = "reality";
    c.SNI = "www.microsoft.com";
    c.Fingerprint = "chrome";
    c.PublicKey = "Q9d1sL0pB4yJmVt8nR2kXwZ7cH6gF3aE5uI0oP1qWs";
    c.ShortID = "6ba85179e30d4fc2";
    s.Servers.push_back(std::move(c));
  }
  return s;
}

struct Folder {
  fs::path dir;
  std::string path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "tw-bench-store-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    path = (dir / "state.json").string();
    tw::store::Options o;
    o.path = path;
    auto store = Store::Open(o);
    for (int n = 0; n < 50; n++) (void)store->Upsert(subscription(n), 1);
  }
  ~Folder() { fs::remove_all(dir); }
};

const Folder& folder() {
  static const Folder f;
  return f;
}

void BM_Open(benchmark::State& state) {
  tw::store::Options o;
  o.path = folder().path;
  state.counters["bytes"] = static_cast<double>(fs::file_size(folder().path));
  for (auto _ : state) {
    auto store = Store::Open(o);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  tw::store::Options o;
  o.path = folder().path;
  auto store = Store::Open(o);
  bool on = false;
  for (auto _ : state) {
    on = !on;
    tw::Status saved;
    store->UpdateSettings([&](tw::store::Settings& s) { s.ShowTech = on; }, &saved);
    if (!saved.ok()) state.SkipWithError(saved.error().text().c_str());
  }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

// The first save after opening also encodes every subscription once.
void BM_OpenAndFirstSave(benchmark::State& state) {
  tw::store::Options o;
  o.path = folder().path;
  for (auto _ : state) {
    auto store = Store::Open(o);
    (void)store->Remove("none");
  }
}
BENCHMARK(BM_OpenAndFirstSave)->Unit(benchmark::kMillisecond);

// The same save without the disk: what the lock is held for beyond the flush.
class NullFiles : public tw::store::Files {
 public:
  ReadResult Read(const std::string&) override { return {Outcome::Missing, {}, std::nullopt}; }
  tw::Status Write(const std::string&, std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
  tw::Status Rename(const std::string&, const std::string&) override { return {}; }
  void Pause(std::chrono::milliseconds) override {}
};

void BM_SaveEncodeOnly(benchmark::State& state) {
  tw::store::Options o;
  o.path = "/nonexistent/state.json";
  o.files = std::make_shared<NullFiles>();
  auto store = Store::Open(o);
  for (int n = 0; n < 50; n++) (void)store->Upsert(subscription(n), 1);
  for (auto _ : state) (void)store->Remove("none");
}
BENCHMARK(BM_SaveEncodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace
