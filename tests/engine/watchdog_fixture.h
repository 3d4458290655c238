// The watchdog on a real hub, a real Control running the test core as the connection's core,
// real pings, network mode and error reports, loopback stand-ins for the check page, the
// direct sites and the report collector, and a fake connection session whose steps start the
// core through the Control as the real ones do. The test drives the watch on the manual clock:
// it waits until the watch sleeps and moves the clock to its wake time.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "engine/control.h"
#include "engine/control_fixture.h"
#include "engine/internals.h"
#include "engine/network.h"
#include "engine/pings.h"
#include "engine/reports.h"
#include "engine/subscriptions.h"
#include "engine/watchdog.h"
#include "probe/probe.h"
#include "support/collector.h"
#include "support/support.h"
#include "util/text.h"

namespace tw::engine::testing {

using namespace std::chrono_literals;

inline Context hangGuard() {
  return Context::background().withTimeout(60s);
}

// The check page: answers 204, or, for the next n requests, 500.
class CheckPage {
 public:
  void failNext(int n) { failing_ = n; }
  int requests() const { return server_.requests(); }
  std::string url() const { return server_.url("/check"); }
  int port() const { return server_.port(); }

 private:
  std::atomic<int> failing_{0};
  testsupport::HttpStandIn server_{[this](httplib::Server& s) {
    s.Get("/check", [this](const httplib::Request&, httplib::Response& res) {
      res.status = failing_.fetch_sub(1) > 0 ? 500 : 204;
    });
  }};
};

// Listens on a given loopback port while it lives; accepted connections are left unanswered.
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The Guard double whose tunnel core is a real test core on the SOCKS port it is given, as the
// service runs its own core; kill() ends that core without a notice.
class TunCoreGuard : public FakeGuard {
 public:
  explicit TunCoreGuard(core::Files& files) : files_(files) {}
  Status StartTun(const Context& ctx, const std::string& config, int64_t socksPort) override {
    if (auto st = FakeGuard::StartTun(ctx, config, socksPort); !st.ok()) return st;
    std::lock_guard l(mu_);
    core_ = std::make_unique<core::Process>(files_);
    if (auto ex = files_.EnsureExtracted(); !ex.ok()) return ex.error();
    {
      std::ofstream(files_.Dir() + "/tun-core.json") << TestCoreConfig(
          socksPort, testsupport::FreeLoopbackPort(), testsupport::FreeLoopbackPort());
    }
    if (auto st = core_->Start("tun-core.json"); !st.ok()) return st;
    if (!core_->AwaitReady(ctx, static_cast<int>(socksPort), 10s))
      return Error("тестовое ядро туннеля не запустилось");
    return okStatus();
  }
  Status StopTun() override {
    kill();
    return FakeGuard::StopTun();
  }
  void kill() {
    std::lock_guard l(mu_);
    if (core_) core_->Stop();
  }

 private:
  core::Files& files_;
  std::mutex mu_;
  std::unique_ptr<core::Process> core_;
};

class WatchdogTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    endpoints_.checkPage = check_.url();
    endpoints_.directSites = {direct_.url("/")};
    endpoints_.foreignSites = {direct_.url("/")};
    reportTo_.collectors = {collector_.url("/report")};
  }
  void TearDown() override {
    disconnect();
    if (watchdog_) watchdog_->shutdown();
    if (pings_) pings_->shutdown();
    if (reports_) reports_->shutdown();
    if (netMode_) netMode_->shutdown();
    if (subs_) subs_->shutdown();
    ControlTest::TearDown();
  }

  // The servers of one subscription, each with the faults its probe core and its connection
  // core start with; the first is the selected one.
  void servers(const std::vector<std::pair<std::string, std::string>>& nameAndFaults) {
    std::vector<model::ServerConfig> list;
    for (const auto& [name, faults] : nameAndFaults) {
      model::ServerConfig s = model::NewServerConfig();
      s.Protocol = "VLESS";
      s.Name = name;
      s.Address = "127.0.0.1";
      s.Port = 9;
      s.UUID = "0f3c9d4e-1111-4222-8333-444455556666";
      s.RawXrayConfig =
          R"({"outbounds":[{"protocol":"freedom","tag":"out"}],"testcore":)" + faults + "}";
      list.push_back(s);
      setFaults(name, faults);
    }
    serverList(list);
  }
  // The servers as they are, in one subscription; the first is the selected one.
  void serverList(const std::vector<model::ServerConfig>& list) {
    model::Subscription sub;
    sub.URL = "https://panel.test/sub";
    sub.Title = "Тест";
    sub.Servers = list;
    ASSERT_TRUE(store_->Upsert(sub, clock_.unixMillis()).ok());
    for (const auto& it : indexServers(store_->Subscriptions())) keys_[it.server.Name] = it.key;
    hub_.UpdateSettings([&](store::Settings& s) {
      s.SelectedKey = keys_[list.front().Name];
      s.CheckURL = "";
    });
  }
  const std::string& key(const std::string& name) { return keys_.at(name); }
  // The faults the next connection core of the server starts with.
  void setFaults(const std::string& name, const std::string& faults) {
    std::lock_guard l(mu_);
    faults_[name] = faults;
  }

  void settings(const std::function<void(store::Settings&)>& edit) { hub_.UpdateSettings(edit); }
  // Tunnel mode, with the tunnel's core run by the Guard double.
  void tunnelMode() {
    tunGuard_ = std::make_shared<TunCoreGuard>(files_);
    guard_ = tunGuard_;
    mode("tun");
  }

  // Builds the capabilities (after the test has set the endpoints up).
  Watchdog& make() {
    control_ = std::make_unique<Control>(hub_, hooks_, coreFiles_, guard_, proxy_, nets_.nets(),
                                         data_.path(), coreSeams());
    subs_ = std::make_unique<Subscriptions>(hub_, *store_);
    netMode_ = std::make_unique<NetMode>(hub_, endpoints_);
    pings_ = std::make_unique<Pings>(hub_, *store_, *coreFiles_, endpoints_, pingPorts(),
                                     data_.file("pings.json"));
    reports_ = std::make_unique<Reports>(hub_, hooks_, reportTo_, endpoints_,
                                         data_.file("pending-reports.json"), ReportFacts{});
    watchdog_ = std::make_unique<Watchdog>(hub_, *store_, *control_, *pings_, *subs_, *netMode_,
                                           *reports_, guard_, endpoints_, sessionSeams(), opts_);
    return *watchdog_;
  }

  // Connects to the server as a session does, then runs the watch on a task of its own.
  void connect(const std::string& name) {
    if (!watchdog_) make();
    auto [ctx, gen] = hub_.begin();
    ctx_ = ctx;
    gen_ = gen;
    auto server = subs_->findServer(key(name));
    ASSERT_TRUE(server);
    auto socks = control_->startTunnel(ctx, gen, *server);
    ASSERT_TRUE(socks.ok()) << socks.error().text();
    connected(gen, *server, false);
    store_->UpdateSettings([](store::Settings& s) { s.WasConnected = true; });
    started_ = clock_.now();
    watching_ = std::async(std::launch::async,
                           [this, ctx = ctx, gen = gen] { watchdog_->watch(ctx, gen); });
  }
  void disconnect() {
    if (!watching_.valid()) return;
    hub_.end();
    watching_.get();
    control_->stopTunnel(0, true);
  }
  // Whether the watch returned by itself, waiting for it a while.
  bool watchEnded() { return watching_.wait_for(30s) == std::future_status::ready; }

  // Waits until the watch sleeps on the clock, moves the clock to its wake time, and gives the
  // time since the connect at which it woke.
  Clock::duration step() {
    EXPECT_TRUE(clock_.waitForSleepers(1, hangGuard())) << "the watch never slept";
    auto at = clock_.nextWake();
    if (at && *at > clock_.now()) clock_.advance(*at - clock_.now());
    return clock_.now() - started_;
  }
  std::vector<Clock::duration> steps(int n) {
    std::vector<Clock::duration> out;
    for (int i = 0; i < n; ++i) out.push_back(step());
    return out;
  }
  // Waits until the watch sleeps again after a step.
  void idle() { EXPECT_TRUE(clock_.waitForSleepers(1, hangGuard())) << "the watch never slept"; }
  // Steps until the condition holds, moving the clock only while the watch sleeps; false after
  // many steps or a minute of real time without a sleeper.
  bool stepUntil(const std::function<bool()>& cond, int most = 400) {
    auto guard = Clock::now() + 60s;
    for (int i = 0; i < most && Clock::now() < guard;) {
      if (cond()) return true;
      auto at = clock_.nextWake();
      if (!at) {
        std::this_thread::yield();
        continue;
      }
      if (*at > clock_.now()) clock_.advance(*at - clock_.now());
      guard = Clock::now() + 60s;
      ++i;
    }
    return cond();
  }
  Clock::duration elapsed() { return clock_.now() - started_; }

  // The fake session's calls, in order ("attempt NAME first", "restore NAME", ...).
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool called(const std::string& call) {
    auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }
  // The times since the connect at which the selected server was offered its return.
  std::vector<Clock::duration> offers() {
    std::lock_guard l(mu_);
    return offers_;
  }
  bool logged(const std::string& part) { return contains(log_.Text(), part); }
  size_t loggedTimes(const std::string& part) {
    size_t n = 0;
    for (const auto& line : split(log_.Text(), "\n")) n += contains(line, part);
    return n;
  }
  // The "state" events' payloads so far.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : sink_.events())
      if (e.name == "state") out.push_back(e.json);
    return out;
  }
  size_t statesWith(const std::string& part) {
    size_t n = 0;
    for (const auto& s : states()) n += contains(s, part);
    return n;
  }

  testsupport::HttpStandIn direct_{[](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
  }};
  testsupport::DeadPort deadPort_;
  CheckPage check_;
  testsupport::Collector collector_;
  probe::Endpoints endpoints_;
  ReportEndpoints reportTo_;
  std::unique_ptr<Subscriptions> subs_;
  std::unique_ptr<NetMode> netMode_;
  std::unique_ptr<Pings> pings_;
  std::unique_ptr<Reports> reports_;
  std::unique_ptr<Watchdog> watchdog_;
  std::shared_ptr<TunCoreGuard> tunGuard_;
  std::atomic<bool> routeLeadsIn_{true};
  std::atomic<int> routeAsked_{0};
  std::atomic<bool> failoverWorks_{true};
  // The core folder of the connection and the probes, and what a connection's core runs: the
  // test core with the server's faults unless set.
  core::Files* coreFiles_ = &files_;
  std::function<Result<std::string>(int64_t, int64_t, int64_t, const indexed&)> build_;
  // Short checks: a stalled core costs this much real time per try.
  WatchOptions opts_{.checkTimeout = 1s, .xdnsDirectTimeout = 1s};

  Context ctx_ = Context::background();
  uint64_t gen_ = 0;
  Clock::time_point started_{};
  std::future<void> watching_;

 private:
  static PingPorts pingPorts() {
    PingPorts p;
    p.first = 25000 + static_cast<int>(::getpid() % 150) * 40;
    p.count = 40;
    p.overflow = p.first + p.count;
    return p;
  }

  ControlSeams coreSeams() {
    ControlSeams s;
    s.buildConfig = [this](int64_t socks, int64_t http, int64_t metrics,
                           const indexed& server) -> Result<std::string> {
      if (build_) return build_(socks, http, metrics, server);
      std::lock_guard l(mu_);
      return TestCoreConfig(socks, http, metrics, faults_[server.server.Name]);
    };
    return s;
  }

  void record(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
  }
  // The forced network-mode detection of a recovery runs beside the session's steps; letting
  // it end first keeps it from taking the clock's wake-ups meant for the watch.
  void settle() { (void)netMode_->fresh(hangGuard()); }

  void connected(uint64_t gen, const indexed& server, bool shaky) {
    EngineInternals::update(hub_, gen, [&](Snapshot& s) {
      s.Conn = Conn::Connected;
      s.Stage.clear();
      s.Error.clear();
      s.ActiveKey = server.key;
      s.ActiveName = server.server.Name;
      s.Shaky = shaky;
    });
  }

  bool attempt(const Context& ctx, uint64_t gen, const std::string& k, bool first) {
    settle();
    auto server = subs_->findServer(k);
    record("attempt " + (server ? server->server.Name : k) + (first ? " first" : ""));
    if (!server) return false;
    auto socks = control_->startTunnel(ctx, gen, *server);
    if (!socks.ok()) return false;
    if (!probe::Latency(ctx, "", static_cast<int>(*socks), 1s, 0, endpoints_).ok()) return false;
    connected(gen, *server, false);
    return true;
  }

  WatchSeams sessionSeams() {
    WatchSeams s;
    s.attempt = [this](const Context& ctx, uint64_t gen, const std::string& k, bool first) {
      return attempt(ctx, gen, k, first);
    };
    s.restore = [this](const Context& ctx, uint64_t gen, const std::string& k) {
      settle();
      auto server = subs_->findServer(k);
      record("restore " + (server ? server->server.Name : k));
      if (!server || !control_->startTunnel(ctx, gen, *server).ok()) return false;
      connected(gen, *server, true);
      return true;
    };
    s.failover = [this](const Context& ctx, uint64_t gen, const std::string& tried) {
      settle();
      auto server = subs_->findServer(tried);
      record("failover " + (server ? server->server.Name : tried));
      if (!failoverWorks_) return false;
      for (const auto& it : subs_->indexedServers())
        if (it.key != tried && attempt(ctx, gen, it.key, false)) return true;
      return false;
    };
    s.fallbackFrom = [this](uint64_t) { record("fallbackFrom"); };
    s.fail = [this](uint64_t gen, const std::string& message) {
      record("fail " + message);
      EngineInternals::update(hub_, gen, [&](Snapshot& snap) {
        snap.Conn = Conn::Disconnected;
        snap.Error = message;
      });
    };
    s.returnToSelected = [this] {
      return [this](const Context&, uint64_t) {
        std::lock_guard l(mu_);
        offers_.push_back(clock_.now() - started_);
        return false;
      };
    };
    s.routed = [this](std::string_view adapter) {
      ++routeAsked_;
      EXPECT_EQ(adapter, guard_->TunAdapter());
      return routeLeadsIn_.load();
    };
    return s;
  }

  std::mutex mu_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, std::string> faults_;
  std::vector<std::string> calls_;
  std::vector<Clock::duration> offers_;
};

}  // namespace tw::engine::testing
