// Opening and saving a store of 50 subscriptions with 200 servers each, on a real temporary
// folder (a save includes the flush to disk of WriteAtomic).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "../common/peer.h"
#include "store/contents.h"
#include "store/store.h"
#include "store/store_fixture.h"
#include "support/sample_records.h"

#ifdef TW_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

namespace fs = std::filesystem;
using tw::store::Store;

using tw::testsupport::SampleSubscription;

// Owns a temporary directory with a store file filled through the store's own Upsert, so the
// benchmarks read what the store itself writes.
struct Folder {
  fs::path dir;
  std::string path;
  Folder() {
    // mkdtemp replaces the XXXXXX in place, which is why the template is a writable local string.
    std::string tmpl = (fs::temp_directory_path() / "tw-bench-store-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    path = (dir / "state.json").string();
    tw::store::Options o;
    o.path = path;
    auto store = Store::Open(o);
    for (int n = 0; n < 50; n++) (void)store->Upsert(SampleSubscription(n), 1);
  }
  // Removes the directory with the file in it. Hand Folder around by reference: a copy would
  // delete the directory when it ends, while the original still points to it.
  ~Folder() { fs::remove_all(dir); }
};

// Built on the first call and kept until the process exits, since the library may run a benchmark
// function several times to settle its iteration count. Callers ask for it before their timed
// loop, so filling the store isn't measured. The file is shared: settings saved by BM_Save are
// still there for whatever runs later.
const Folder& folder() {
  static const Folder f;
  return f;
}

// The store is destroyed at the end of each iteration, so the time covers closing as well as
// opening.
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

// The file's text into the records, both ways, without the file system.
void BM_ReadDirect(benchmark::State& state) {
  const std::string text = tw::store::testing::slurp(folder().path);
  for (auto _ : state) {
    auto read = tw::store::ReadDirect(text);
    // A text that ReadDirect doesn't take is reported as an error, so a quick refusal can't pass
    // for a fast read.
    if (!read) state.SkipWithError("not taken");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadDirect)->Unit(benchmark::kMillisecond);

// Takes the same text as BM_ReadDirect, which makes the two figures directly comparable.
void BM_ReadTree(benchmark::State& state) {
  const std::string text = tw::store::testing::slurp(folder().path);
  for (auto _ : state) benchmark::DoNotOptimize(tw::store::ReadTree(text));
}
BENCHMARK(BM_ReadTree)->Unit(benchmark::kMillisecond);

// The records into the file's text, both ways.
void BM_WriteDirect(benchmark::State& state) {
  const auto read = tw::store::ReadDirect(tw::store::testing::slurp(folder().path));
  for (auto _ : state) {
    // Starts empty in each iteration, so the growth of the buffer is part of the time.
    std::string text;
    for (const auto& sub : read->subs) tw::store::WriteDirect(sub, text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteDirect)->Unit(benchmark::kMillisecond);

void BM_WriteTree(benchmark::State& state) {
  const auto read = tw::store::ReadDirect(tw::store::testing::slurp(folder().path));
  for (auto _ : state) {
    // Unlike BM_WriteDirect, which hands one string to each call, this gets a separate result per
    // subscription and drops it at once.
    for (const auto& sub : read->subs) benchmark::DoNotOptimize(tw::store::WriteTree(sub));
  }
}
BENCHMARK(BM_WriteTree)->Unit(benchmark::kMillisecond);

#ifdef TW_BENCH_SIMDJSON
// Opening beside simdjson's read and parse of the same file (its whole tree, no records).
void BM_OpenVsSimdjsonParse(benchmark::State& state) {
  tw::store::Options o;
  o.path = folder().path;
  // Lives outside the timed lambda, so the parser's buffers are reused from one parse to the next.
  simdjson::dom::parser parser;
  tw::bench::againstPeer(
      state, "simdjson", [&] { benchmark::DoNotOptimize(Store::Open(o)); },
      [&] {
        // The file is loaded inside the lambda because Store::Open on the other side also has to
        // read it. simdjson needs the padding, as it reads past the end of the text.
        auto text = simdjson::padded_string::load(folder().path);
        benchmark::DoNotOptimize(parser.parse(text.value()).error());
      });
}
BENCHMARK(BM_OpenVsSimdjsonParse)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

void BM_Save(benchmark::State& state) {
  tw::store::Options o;
  o.path = folder().path;
  auto store = Store::Open(o);
  bool on = false;
  for (auto _ : state) {
    // Alternates true, false, true, so each save in the loop carries a setting different from the
    // one before it.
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
  // Opening has to be inside the loop, because only the first save after it encodes every
  // subscription. Compare with BM_Open to see the save's share.
  for (auto _ : state) {
    auto store = Store::Open(o);
    (void)store->Remove("none");
  }
}
BENCHMARK(BM_OpenAndFirstSave)->Unit(benchmark::kMillisecond);

// The same save without the disk: what the lock is held for beyond the flush.
class NullFiles : public tw::store::Files {
 public:
  // Reports the file as missing, so a store opened on this class gets no contents from it.
  ReadResult Read(const std::string&) override { return {Outcome::Missing, {}, std::nullopt}; }
  tw::Status Write(const std::string&, std::string_view bytes) override {
    // Nothing is written, so this marks the encoded bytes as used and keeps the compiler from
    // dropping the work that made them.
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
  tw::Status Rename(const std::string&, const std::string&) override { return {}; }
  // Returns at once, so a requested wait adds nothing to the time.
  void Pause(std::chrono::milliseconds) override {}
};

void BM_SaveEncodeOnly(benchmark::State& state) {
  tw::store::Options o;
  // Needs no real directory, because reads and writes go to NullFiles.
  o.path = "/nonexistent/state.json";
  o.files = std::make_shared<NullFiles>();
  auto store = Store::Open(o);
  // Fills the store before the loop, so adding the subscriptions stays out of the time.
  for (int n = 0; n < 50; n++) (void)store->Upsert(SampleSubscription(n), 1);
  for (auto _ : state) (void)store->Remove("none");
}
BENCHMARK(BM_SaveEncodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace
