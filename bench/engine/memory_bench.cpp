// Resident memory of the engine over a store of 50 subscriptions of 200 servers: the program's
// floor (the store open, no engine), the engine at rest, and how far above rest a ping sweep, a
// health pass and a connect go. Goals: at rest 30 MB or less, each operation 2 MB or less
// above rest. The peak is the kernel's high-water mark, reset before each operation. Beside
// them: the heap the engine holds at rest above the floor (the rest of what is resident is
// code, stacks and freed memory the allocator keeps), the first sweep above the rest before it,
// and the worst of every later round, since work on the engine's own tasks (a save, a timer)
// lands in one round or another. What is resident, at the floor and at rest, falls into: the
// mapped files (the code and read-only data of the program and its libraries), the heap's
// blocks in use, the free memory the allocator keeps in its arenas, and the rest (stacks).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../common/self.h"
#include "appdir/appdir.h"
#include "core/files.h"
#include "engine/servers.h"
#include "loopback_engine.h"
#include "support/sample_records.h"

namespace {

using namespace std::chrono_literals;

// The program's entry caps the allocator's arenas before a second thread exists; the figures
// are the program's only with the same cap.
[[maybe_unused]] const bool kArenasCapped = mallopt(M_ARENA_MAX, 4) == 1;

// The field of a /proc/self file of "Name: n kB" lines in bytes ("VmRSS", "VmHWM").
double fieldBytes(const std::string& file, const std::string& field) {
  std::ifstream status(file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    return 1024.0 * std::stod(line.substr(field.size() + 1));
  }
  return 0;
}
double statusBytes(const std::string& field) {
  return fieldBytes("/proc/self/status", field);
}

// What is resident of the mapped files: all but the anonymous memory.
double fileBytes() {
  const std::string rollup = "/proc/self/smaps_rollup";
  return fieldBytes(rollup, "Rss") - fieldBytes(rollup, "Anonymous");
}

// The heap's blocks in use, in every arena.
double heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return double(m.uordblks + m.hblkhd);
}

// The free memory the allocator keeps in every arena, for the next blocks.
double heapKept() {
  return double(mallinfo2().fordblks);
}

struct Parts {
  double files = 0, heap = 0, kept = 0;
  static Parts now() { return {fileBytes(), heapInUse(), heapKept()}; }
  void count(benchmark::State& state, const std::string& prefix) const;
};

// What is resident now. Freed memory the allocator keeps is counted as held: an operation that
// reuses it needs no more from the system.
double residentBytes() {
  return statusBytes("VmRSS");
}

void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double mb(double bytes) {
  return bytes / (1024.0 * 1024.0);
}

void Parts::count(benchmark::State& state, const std::string& prefix) const {
  state.counters[prefix + "files_MB"] = mb(files);
  state.counters[prefix + "heap_MB"] = mb(heap);
  state.counters[prefix + "kept_MB"] = mb(kept);
}

constexpr const char* kPrepare = "--prepare-start";

// The names of the test core's carried files.
std::vector<std::string> carriedNames() {
  return {std::string(tw::core::kCarriedExe), "bin/" + std::string(tw::core::kGeoIP) + ".gz",
          "bin/" + std::string(tw::core::kGeoSite) + ".gz", std::string(tw::core::kCarriedVersion)};
}

// The carried files as the program has them, read-only pages of its file that are resident only
// once read: a bundle kept in memory would be megabytes of heap the program never holds.
class MappedBundle : public tw::core::Bundle {
 public:
  MappedBundle(const std::string& dir, std::vector<std::string> passedOn)
      : passedOn_(std::move(passedOn)) {
    for (const std::string& name : carriedNames()) {
      const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void* at = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED)
          maps_.emplace(name, std::string_view(static_cast<char*>(at), size_t(st.st_size)));
      }
      ::close(fd);
    }
  }
  MappedBundle(const MappedBundle&) = delete;
  MappedBundle& operator=(const MappedBundle&) = delete;
  ~MappedBundle() override {
    for (const auto& [name, bytes] : maps_) munmap(const_cast<char*>(bytes.data()), bytes.size());
  }
  std::optional<std::string_view> file(std::string_view name) const override {
    auto it = maps_.find(name);
    if (it == maps_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> passedOn() const override { return passedOn_; }

 private:
  std::map<std::string, std::string_view, std::less<>> maps_;
  std::vector<std::string> passedOn_;
};

// What the program finds when it starts, made by a process of its own: the store's
// subscriptions, the core unpacked in the data folder by an earlier start, and the core's
// carried files in the folder carried. Prints the variables the bundle passes on, a line each.
// Each panel asks for reports; the health pass asks it for its lists, on the panel's address,
// and is refused.
int prepareStart(const std::string& dataDir, const std::string& carried, const std::string& panel) {
  setenv("TARNWICK_DATA_DIR", dataDir.c_str(), 1);
  auto store = tw::store::Store::Open();
  for (int n = 0; n < 50; ++n) {
    auto sub = tw::testsupport::SampleSubscription(n);
    sub.URL = panel + "?n=" + std::to_string(n);
    sub.Info.HealthEvery = 3600;
    // Refreshed just now: a connect refreshes none of them first.
    sub.UpdatedAtMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    if (n == 0) sub.Servers.front() = tw::bench::loopbackServer("bench");
    if (!store->Upsert(sub, 1).ok()) return 1;
  }
  if (!store->Flush().ok()) return 1;
  const auto bundle = tw::testsupport::TestCoreBundle();
  if (!tw::core::Files(dataDir + "/core", bundle).EnsureExtracted().ok()) return 1;
  if (!tw::appdir::EnsureDir(carried + "/bin").ok()) return 1;
  for (const std::string& name : carriedNames()) {
    const auto bytes = bundle.file(name);
    if (!bytes || !tw::appdir::WriteAtomic(carried + "/" + name, *bytes).ok()) return 1;
  }
  for (const std::string& variable : bundle.passedOn()) std::printf("%s\n", variable.c_str());
  return 0;
}

// Started as the program starts: the store and the core files are found, not made.
struct Bench : tw::bench::LoopbackEngine {
  tw::testsupport::TempDir carried;
  std::string key;
  bool made = false;

  Bench() : LoopbackEngine(nullptr) {
    store.reset();
    const auto passedOn =
        tw::bench::runSelf({kPrepare, data.path(), carried.path(), page.url("/sub")});
    made = passedOn.has_value();
    std::vector<std::string> variables;
    std::istringstream lines(passedOn.value_or(""));
    for (std::string line; std::getline(lines, line);) variables.push_back(line);
    carry(std::make_shared<MappedBundle>(carried.path(), std::move(variables)));
    store = tw::store::Store::Open();
    if (auto first = store->RecordOf(page.url("/sub") + "?n=0"))
      key = tw::engine::serverKeys(*first).front();
  }
};

// The operation's peak above the resident memory before it, in MB.
template <class Fn>
double above(Fn&& operation) {
  const double rest = residentBytes();
  resetPeak();
  operation();
  return mb(statusBytes("VmHWM") - rest);
}

void BM_EngineMemory50x200(benchmark::State& state) {
  Bench b;
  if (!b.made || b.key.empty()) {
    state.SkipWithError("the store was not written");
    return;
  }
  if (!b.files->EnsureExtracted().ok()) {
    state.SkipWithError("core files");
    return;
  }
  const double floor = residentBytes();
  const double floorHeap = heapInUse();
  const Parts floorParts = Parts::now();
  b.make();
  state.counters["made_MB"] = mb(residentBytes());
  // The first connect unpacks and loads what every later one reuses.
  if (b.connect(b.key) != tw::bench::Outcome::Connected) {
    state.SkipWithError(("the first connect failed: " + b.waiter.lastEnd()).c_str());
    return;
  }
  // The figures of the last round: the first loads the code and fills the caches that every
  // later operation reuses, as the program's first sweep and first health pass do.
  double rest = 0, held = 0, sweep = 0, health = 0, connect = 0, firstSweep = 0;
  double worstSweep = 0, worstHealth = 0, worstConnect = 0;
  Parts restParts;
  bool failed = false;
  for (int round = 0; auto _ : state) {
    rest = mb(residentBytes());
    held = mb(heapInUse() - floorHeap);
    restParts = Parts::now();
    sweep = above([&] {
      b.waiter.reset();
      b.engine->PingAll("");
      failed |= !b.waiter.waitPings(8);
      b.engine->CancelPing();
    });
    health = above([&] { b.engine->SendHealthNow(); });
    connect = above([&] { failed |= b.connect(b.key) != tw::bench::Outcome::Connected; });
    if (round++ == 0) {
      firstSweep = sweep;
      continue;
    }
    worstSweep = std::max(worstSweep, sweep);
    worstHealth = std::max(worstHealth, health);
    worstConnect = std::max(worstConnect, connect);
  }
  if (failed) state.SkipWithError("a sweep or a connect did not finish");
  state.counters["floor_MB"] = mb(floor);
  floorParts.count(state, "floor_");
  restParts.count(state, "rest_");
  state.counters["rest_MB"] = rest;
  state.counters["held_MB"] = held;
  state.counters["sweep_MB"] = sweep;
  state.counters["health_MB"] = health;
  state.counters["connect_MB"] = connect;
  state.counters["first_sweep_MB"] = firstSweep;
  state.counters["worst_sweep_MB"] = worstSweep;
  state.counters["worst_health_MB"] = worstHealth;
  state.counters["worst_connect_MB"] = worstConnect;
}
BENCHMARK(BM_EngineMemory50x200)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], kPrepare) == 0)
    return prepareStart(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
