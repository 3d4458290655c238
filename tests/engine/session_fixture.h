// An engine of its own for the connecting tests: the test core as the carried core, servers
// given as whole configurations whose "testcore" member is the test core's faults, loopback
// stand-ins for the check page, the throughput file, the exit lookup, the direct-internet site
// and the report collector, the desktop's proxy settings in memory, and a manual clock that a
// pump moves to the next sleeper's time so that pauses between tries cost nothing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/hubkit.h"
#include "engine/internals.h"
#include "engine/session.h"
#include "store/store.h"
#include "support/collector.h"
#include "support/support.h"
#include "sysproxy/fixture.h"
#include "util/clock.h"

namespace tw::engine::testing {

// The session tests' watchdog and traffic loop: each runs the case's function on its task, or
// nothing when the case set none (the connection task then ends once connected).
class TestLoops final : public Watcher, public TrafficLoop {
 public:
  using Loop = std::function<void(const Context& ctx, uint64_t gen)>;
  Loop watchLoop, traffic;

  std::unique_ptr<WatchRun> watch(const Context& ctx, uint64_t gen) override {
    return std::make_unique<Run>(watchLoop, ctx, gen);
  }
  void trafficLoop(const Context& ctx, uint64_t gen) override {
    if (traffic) traffic(ctx, gen);
  }

 private:
  // Runs the loop on its first verdict, which is then Stop.
  class Run final : public WatchRun {
   public:
    Run(Loop loop, const Context& ctx, uint64_t gen)
        : loop_(std::move(loop)), ctx_(ctx), gen_(gen) {}
    Verdict next() override {
      if (loop_) std::exchange(loop_, nullptr)(ctx_, gen_);
      return Verdict{};
    }
    void outcome(bool) override {}
    AnchorWatch& anchor() override { return anchor_; }

   private:
    Loop loop_;
    Context ctx_;
    uint64_t gen_;
    AnchorWatch anchor_;
  };
};

// Moves the clock to the earliest sleeper's time whenever something sleeps on it.
class ClockPump {
 public:
  explicit ClockPump(ManualClock& clock)
      : clock_(clock), thread_([this] {
          while (!stop_.load()) {
            if (!clock_.waitForSleepers(
                    1, Context::background().withTimeout(std::chrono::milliseconds(20))))
              continue;
            auto wake = clock_.nextWake();
            if (wake && *wake > clock_.now()) clock_.advance(*wake - clock_.now());
            std::this_thread::yield();
          }
        }) {}
  ~ClockPump() {
    stop_ = true;
    thread_.join();
  }

 private:
  ManualClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The check page (scriptable, as the pings' tests do), a throughput file, the geolocation
// answer and a site that answers directly.
class Outside {
 public:
  ~Outside() { openBlobs(); }  // no handler may still wait when the server stops
  void failChecks(int status) { checkStatus_ = status; }
  // Throughput downloads wait until opened: pings make none, so this holds an attempt after
  // its server's ping answered.
  void holdBlobs() {
    std::lock_guard l(blobMu_);
    blobsOpen_ = false;
  }
  void openBlobs() {
    {
      std::lock_guard l(blobMu_);
      blobsOpen_ = true;
    }
    blobGate_.notify_all();
  }
  int blobs() const { return blobs_; }
  // The next n checks answer 500, whatever failChecks set.
  void failNext(int n) { failing_ = n; }
  // Every check answers this much later: a latency the choice can weigh (a loopback answer in
  // under a millisecond is none).
  void delay(int ms) { delayMs_ = ms; }
  int checks() const { return checks_; }
  probe::Endpoints endpoints() const {
    probe::Endpoints ep;
    ep.checkPage = url("/check");
    ep.throughput = {url("/blob")};
    ep.geo = url("/geo");
    ep.directSites = {url("/site")};
    return ep;
  }
  // By name, the probes' requests go through the server rather than straight to loopback.
  void byName() { host_ = "localhost"; }
  std::string url(std::string_view path) const {
    return "http://" + host_ + ":" + std::to_string(server_.port()) + std::string(path);
  }

 private:
  // Takes one of the failures failNext asked for; false when none is left.
  bool takeFailure() {
    int left = failing_.load();
    while (left > 0 && !failing_.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }

  std::atomic<int> checkStatus_{204}, checks_{0}, delayMs_{0}, failing_{0}, blobs_{0};
  std::mutex blobMu_;
  std::condition_variable blobGate_;
  bool blobsOpen_ = true;  // under blobMu_
  std::string host_ = "127.0.0.1";
  testsupport::HttpStandIn server_{[this](httplib::Server& s) {
    s.Get("/check", [this](const httplib::Request&, httplib::Response& r) {
      ++checks_;
      if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
      r.status = takeFailure() ? 500 : checkStatus_.load();
    });
    s.Get("/second", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    s.Get("/blob", [this](const httplib::Request&, httplib::Response& r) {
      ++blobs_;
      {
        std::unique_lock l(blobMu_);
        blobGate_.wait(l, [this] { return blobsOpen_; });
      }
      r.set_content(std::string(120000, 'x'), "application/octet-stream");
    });
    s.Get("/geo", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"success":true,"ip":"203.0.113.7","country_code":"de",)"
                    R"("country":"Германия","city":"Берлин"})",
                    "application/json");
    });
    s.Get("/site", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
  }};
};

// A server given as a whole configuration that the test core runs with these faults.
inline model::ServerConfig coreServer(const std::string& name, const std::string& faults = "{}",
                                      const std::string& protocol = "VLESS") {
  model::ServerConfig s = model::NewServerConfig();
  s.Protocol = protocol;
  s.Name = name;
  s.Address = "127.0.0.1";
  s.Port = 9;
  s.UUID = "0f3c9d4e-1111-4222-8333-444455556666";
  s.RawXrayConfig =
      R"({"outbounds":[{"protocol":"freedom","tag":"out"}],"testcore":)" + faults + "}";
  return s;
}

inline int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int64_t socks = testsupport::FreeLoopbackPort();
    store_->UpdateSettings([&](store::Settings& s) {
      s.Mode = "proxy";
      s.SocksPort = socks;
      s.HTTPPort = socks + 1;
    });
    proxy_->state = sysproxy::testing::UsersManualProxy();
  }
  void TearDown() override {
    if (engine_) engine_->Shutdown();
  }

  // A local subscription (no web address, so nothing is fetched) with the servers.
  std::vector<std::string> addServers(std::vector<model::ServerConfig> servers,
                                      const std::string& url = "local:мои") {
    model::Subscription sub;
    sub.URL = url;
    sub.Title = url;
    sub.Servers = std::move(servers);
    EXPECT_TRUE(store_->Upsert(sub, 1).ok());
    return serverKeys(sub);
  }

  Engine& engine() {
    if (!engine_) {
      Options o;
      o.logPath = data_.file("logs/tarnwick.log");
      o.clock = clock_;
      o.endpoints = outside_.endpoints();
      o.coreFiles = std::make_shared<core::Files>(data_.file("core"), bundle_);
      o.pingPorts = ownPingPorts();
      o.proxySettings = desktop_;
      o.proxyNets = nets_.nets();
      o.reports.collectors = {collector_.url("/report")};
      o.connect.probeTimeout = std::chrono::seconds(2);
      o.connect.tryLimit = std::chrono::seconds(3);
      o.connect.secondCheckPage = outside_.url("/second");
      if (!direct_) o.endpoints.directSites.clear();
      if (moreOptions_) moreOptions_(o);
      engine_ = Engine::New(*store_, events_.sink(), guard_, o, hooks_).value();
      events_.recording.attach(engine_.get());
      if (!engineLoops_)
        SessionInternals::setLoops(EngineInternals::session(*engine_), loops_, loops_);
    }
    return *engine_;
  }
  // A new engine on the same store for the next case of a table.
  void restart() {
    engine_.reset();
    events_.recording.clear();
  }

  // Waits for a "state" event whose payload holds the part.
  bool waitState(const std::string& part) { return events_.waitForEvent("state", part); }
  bool waitConn(const std::string& conn) { return waitState(R"("conn":")" + conn + R"(")"); }
  bool logged(const std::string& part) {
    return engine().log().Text().find(part) != std::string::npos;
  }
  // The stages in the order the log shows them: the lines whose text (after the time of day)
  // begins with "· ".
  std::vector<std::string> stagesLogged() {
    std::vector<std::string> out;
    std::istringstream lines(engine().log().Text());
    const std::string mark = "· ";
    for (std::string line; std::getline(lines, line);) {
      auto text = line.find(' ');
      if (text != std::string::npos && line.compare(text + 1, mark.size(), mark) == 0)
        out.push_back(line.substr(text + 1 + mark.size()));
    }
    return out;
  }
  bool proxyPointsAt(int64_t port) const {
    return proxy_->state.mode == "manual" && proxy_->state.http.port == port;
  }

  testsupport::TempDir data_;
  testsupport::ScopedEnv dataDir_{"TARNWICK_DATA_DIR", data_.path()};
  std::unique_ptr<store::Store> store_ = store::Store::Open();
  Outside outside_;
  testsupport::Collector collector_;
  core::MemoryBundle bundle_ = testsupport::TestCoreBundle();  // replace before engine()
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ClockPump pump_{*clock_};
  std::shared_ptr<sysproxy::testing::MemorySettings> proxy_ =
      std::make_shared<sysproxy::testing::MemorySettings>();
  std::shared_ptr<sysproxy::Settings> desktop_ = proxy_;  // the settings the engine changes
  sysproxy::testing::CountingNets nets_;
  std::shared_ptr<FakeGuard> guard_ = std::make_shared<FakeGuard>();
  Hooks hooks_;
  TestLoops loops_;
  bool engineLoops_ = false;  // the engine's own watchdog and traffic loop instead of loops_
  std::function<void(Options&)> moreOptions_;  // the case's own changes to the options
  Events events_;
  bool direct_ = true;  // the internet answers directly
  std::unique_ptr<Engine> engine_;
};

}  // namespace tw::engine::testing
