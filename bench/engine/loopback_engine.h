// A whole engine for the benchmarks, every address it may reach on loopback: the check page,
// the throughput file, the exit lookup, the direct sites, the geo mirror and the report
// collector are one stand-in, the system proxy is kept in memory and its safety nets only count.
// Nothing it does leaves the machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "engine/engine.h"
#include "support/support.h"
#include "sysproxy/fixture.h"

namespace tw::bench {

// What a connect came to, as the "state" events tell it.
enum class Outcome { Connected, Ended, TimedOut };

// Follows the "state" and "ping" events: a connect ends in "connected", or in "disconnected"
// after it began; pings are counted.
class StateWaiter {
 public:
  engine::EventSink sink() {
    return [this](std::string_view name, const ojson::Value& payload) {
      if (name == "ping") {
        std::lock_guard l(mu_);
        ++pings_;
        cv_.notify_all();
        return;
      }
      if (name != "state") return;
      auto text = ojson::Encode(payload);
      if (!text) return;
      std::lock_guard l(mu_);
      if (text->find(R"("conn":"connected")") != std::string::npos) connected_ = true;
      if (text->find(R"("conn":"connecting")") != std::string::npos) began_ = true;
      if (began_ && text->find(R"("conn":"disconnected")") != std::string::npos) {
        ended_ = true;
        error_ = *text;
      }
      cv_.notify_all();
    };
  }
  void reset() {
    std::lock_guard l(mu_);
    connected_ = began_ = ended_ = false;
    pings_ = 0;
    error_.clear();
  }
  Outcome wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return connected_ || ended_; })) return Outcome::TimedOut;
    return connected_ ? Outcome::Connected : Outcome::Ended;
  }
  bool waitPings(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return pings_ >= n; });
  }
  // The last "state" that ended a connect, for the benchmark's error.
  std::string lastEnd() {
    std::lock_guard l(mu_);
    return error_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false, began_ = false, ended_ = false;
  int pings_ = 0;
  std::string error_;
};

// The data folder, the store and the stand-in; the engine is made by make(), after the caller
// has filled the store (the program opens its store before the engine too).
struct LoopbackEngine {
  testsupport::TempDir data;
  testsupport::ScopedEnv dataDir{"TARNWICK_DATA_DIR", data.path()};
  std::unique_ptr<store::Store> store = store::Store::Open();
  testsupport::HttpStandIn page{[](httplib::Server& s) {
    s.Get("/check", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    s.Get("/site", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
    s.Get("/blob", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(120000, 'x'), "application/octet-stream");
    });
    s.Get("/geo", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"success":true,"ip":"203.0.113.7","country_code":"de"})",
                    "application/json");
    });
    s.Post("/report", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    s.Get("/sub", [](const httplib::Request&, httplib::Response& r) { r.status = 503; });
  }};
  // The test core's carried files, or those a benchmark gives by carry(), and the core folder.
  std::shared_ptr<const core::Bundle> bundle;
  std::shared_ptr<core::Files> files;
  std::shared_ptr<sysproxy::testing::MemorySettings> proxy =
      std::make_shared<sysproxy::testing::MemorySettings>();
  sysproxy::testing::CountingNets nets;
  StateWaiter waiter;
  std::unique_ptr<engine::Engine> engine;

  explicit LoopbackEngine(std::shared_ptr<const core::Bundle> carried =
                              std::make_shared<core::MemoryBundle>(testsupport::TestCoreBundle())) {
    if (carried) carry(std::move(carried));
  }
  void carry(std::shared_ptr<const core::Bundle> carried) {
    bundle = std::move(carried);
    // A connection through a whole core configuration refreshes the geo files: from here.
    files = std::make_shared<core::Files>(data.file("core"), *bundle,
                                          std::vector<std::string>{page.url("/mirror")});
  }

  engine::Options options() {
    engine::Options o;
    o.logPath = data.file("logs/tarnwick.log");
    o.endpoints = probe::Endpoints{};
    o.endpoints.checkPage = page.url("/check");
    o.endpoints.throughput = {page.url("/blob")};
    o.endpoints.geo = page.url("/geo");
    o.endpoints.directSites = {page.url("/site")};
    o.endpoints.foreignSites = {page.url("/site")};
    o.endpoints.domesticSites = {page.url("/site")};
    o.reports = engine::ReportEndpoints{};
    o.reports.collectors = {page.url("/report")};
    o.mirrors = "";
    o.coreFiles = files;
    o.proxySettings = proxy;
    o.proxyNets = nets.nets();
    return o;
  }
  void make() { engine = engine::Engine::New(*store, waiter.sink(), nullptr, options()).value(); }

  // From the press of connect to its outcome; the connection is ended after.
  Outcome connect(const std::string& key, std::chrono::steady_clock::duration* took = nullptr) {
    waiter.reset();
    const auto began = std::chrono::steady_clock::now();
    engine->Connect(key);
    const Outcome got = waiter.wait();
    if (took) *took = std::chrono::steady_clock::now() - began;
    engine->Disconnect();
    return got;
  }
};

// A server the test core runs straight to the internet's stand-in.
inline model::ServerConfig loopbackServer(const std::string& name) {
  auto s = model::NewServerConfig();
  s.Protocol = "VLESS";
  s.Name = name;
  s.Address = "127.0.0.1";
  s.Port = 9;
  s.UUID = "0f3c9d4e-1111-4222-8333-444455556666";
  s.RawXrayConfig = R"({"outbounds":[{"protocol":"freedom","tag":"out"}]})";
  return s;
}

}  // namespace tw::bench
