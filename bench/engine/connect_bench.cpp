// From the press of connect to "connected" on loopback with the test core, against the bare
// start of the same core (configuration written, process started, SOCKS port listening)
// measured in the same run. The ratio counter is the figure to watch; the goal is 3 or less.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "core/files.h"
#include "engine/control.h"
#include "engine/engine.h"
#include "support/support.h"
#include "sysproxy/fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wakes the bench when a "state" event says "connected".
class Waiter {
 public:
  // The returned callback holds a pointer to this Waiter, so the Waiter must outlive the engine
  // that is given it.
  tw::engine::EventSink sink() {
    return [this](std::string_view name, const tw::ojson::Value& payload) {
      if (name != "state") return;
      auto text = tw::ojson::Encode(payload);
      // The match is on the encoded text, so a payload that fails to encode is passed over like a
      // state other than connected. Such states leave the flag as it is; only reset() clears it.
      if (!text || text->find(R"("conn":"connected")") == std::string::npos) return;
      std::lock_guard l(mu_);
      connected_ = true;
      cv_.notify_all();
    };
  }
  void reset() {
    std::lock_guard l(mu_);
    connected_ = false;
  }
  // The predicate is tested before sleeping, so a "connected" that arrived between Connect and
  // this call is not lost. The result is false when 60 seconds pass without one.
  bool wait() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return connected_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
};

struct Bench {
  tw::testsupport::TempDir data;
  tw::testsupport::ScopedEnv dataDir{"TARNWICK_DATA_DIR", data.path()};
  std::unique_ptr<tw::store::Store> store = tw::store::Store::Open();
  tw::testsupport::HttpStandIn page{[](httplib::Server& s) {
    s.Get("/check", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    s.Get("/blob", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(120000, 'x'), "application/octet-stream");
    });
    s.Get("/geo", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"success":true,"ip":"203.0.113.7","country_code":"de"})",
                    "application/json");
    });
  }};
  tw::core::MemoryBundle bundle = tw::testsupport::TestCoreBundle();
  std::shared_ptr<tw::core::Files> files =
      std::make_shared<tw::core::Files>(data.file("core"), bundle);
  std::shared_ptr<tw::sysproxy::testing::MemorySettings> proxy =
      std::make_shared<tw::sysproxy::testing::MemorySettings>();
  tw::sysproxy::testing::CountingNets nets;
  Waiter waiter;
  std::unique_ptr<tw::engine::Engine> engine;
  std::string key;

  Bench() {
    tw::model::Subscription sub;
    sub.URL = "local:bench";
    auto s = tw::model::NewServerConfig();
    s.Protocol = "VLESS";
    s.Name = "bench";
    s.Address = "127.0.0.1";
    s.Port = 9;
    s.UUID = "0f3c9d4e-1111-4222-8333-444455556666";
    // A freedom outbound sends traffic straight to its destination, so requests through it can
    // reach the loopback page with no server listening on port 9.
    s.RawXrayConfig = R"({"outbounds":[{"protocol":"freedom","tag":"out"}]})";
    sub.Servers = {s};
    (void)store->Upsert(sub, 1);
    // front() needs a non-empty list; the one server set above provides it.
    key = tw::engine::serverKeys(sub).front();
    tw::engine::Options o;
    o.logPath = data.file("logs/tarnwick.log");
    o.endpoints.checkPage = page.url("/check");
    o.endpoints.throughput = {page.url("/blob")};
    o.endpoints.geo = page.url("/geo");
    o.coreFiles = files;
    o.proxySettings = proxy;
    o.proxyNets = nets.nets();
    engine = tw::engine::Engine::New(*store, waiter.sink(), nullptr, o).value();
  }

  // The bare start: what the connect must do at the least.
  Clock::duration bareStart() {
    const int socks = tw::testsupport::FreeLoopbackPort();
    const std::string config =
        R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)" +
        std::to_string(socks) + R"(}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})";
    const auto began = Clock::now();
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // fully written before the core is told to read it.
    std::ofstream(files->Dir() + "/bare.json") << config;
    auto core = tw::engine::StartCore(tw::Context::background(), *files,
                                      files->Dir() + "/bare.json", socks, nullptr);
    // Read before Stop, so that shutting the core down is not counted.
    const auto took = Clock::now() - began;
    if (core.ok()) (*core)->Stop();
    return took;
  }

  Clock::duration connect() {
    // Clears the flag left by the previous run, which Disconnect does not touch; otherwise wait()
    // would return at once.
    waiter.reset();
    const auto began = Clock::now();
    engine->Connect(key);
    waiter.wait();
    const auto took = Clock::now() - began;
    engine->Disconnect();
    return took;
  }
};

void BM_ConnectAgainstBareCoreStart(benchmark::State& state) {
  Bench b;
  (void)b.files->EnsureExtracted();
  (void)b.connect();  // the first run unpacks and opens what later runs reuse
  double bare = 0, connect = 0;
  for (auto _ : state) {
    const double c = std::chrono::duration<double>(b.connect()).count();
    const double s = std::chrono::duration<double>(b.bareStart()).count();
    state.SetIterationTime(c);
    connect += c;
    bare += s;
  }
  // Mean per round in milliseconds: 0.2 s over 4 rounds gives 1000 * 0.2 / 4 = 50.
  state.counters["bare_ms"] = 1000 * bare / double(state.iterations());
  state.counters["connect_ms"] = 1000 * connect / double(state.iterations());
  // A ratio of totals, not a mean of each round's ratio: 0.9 s against 0.3 s gives 3. A zero total
  // gives 0 instead of a division by zero.
  state.counters["ratio"] = bare > 0 ? connect / bare : 0;
}
// Manual time makes the reported figure the connect alone; the bare start in the same loop body
// shows only in the counters.
BENCHMARK(BM_ConnectAgainstBareCoreStart)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
