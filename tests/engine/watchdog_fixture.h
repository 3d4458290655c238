// The watchdog wired to the connection session as the engine wires it (the session carries out
// the watch's verdicts), on a real hub, a real Control running the test core as the connection's
// core, the real attempts, session, pings, network mode and error reports, loopback stand-ins for
// the check page, the direct sites and the report collector. The connection's core runs each
// server's faults as the test sets them at the time of its start. The test drives the watch on a
// manual clock: it waits until the watch's own thread sleeps and moves the clock to its wake time,
// letting every other sleeper due before it wake first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "engine/attempt.h"
#include "engine/connect_texts.h"
#include "engine/control.h"
#include "engine/control_fixture.h"
#include "engine/doubles.h"
#include "engine/ender.h"
#include "engine/hub.h"
#include "engine/hubkit.h"
#include "engine/log.h"
#include "engine/network.h"
#include "engine/observation.h"
#include "engine/pings.h"
#include "engine/reports.h"
#include "engine/servers.h"
#include "engine/session.h"
#include "engine/session_fixture.h"
#include "engine/subscriptions.h"
#include "engine/traffic.h"
#include "engine/watchdog.h"
#include "probe/probe.h"
#include "store/store.h"
#include "support/collector.h"
#include "support/support.h"
#include "sysproxy/fixture.h"
#include "util/clock.h"
#include "util/text.h"

namespace tw::engine::testing {

using namespace std::chrono_literals;

// A manual clock that knows when the watch's thread sleeps and until when: the thread that runs
// the watch marks itself, and every sleep on it (the watch's own and those of the session's
// steps it runs) is numbered.
class WatchClock final : public TimeSource {
 public:
  Clock::time_point now() override { return manual_.now(); }
  int64_t unixMillis() override { return manual_.unixMillis(); }
  bool sleepUntil(const Context& ctx, Clock::time_point until) override {
    if (!onWatch_) return manual_.sleepUntil(ctx, until);
    {
      std::lock_guard l(mu_);
      wake_ = until;
      ++sleeps_;
    }
    const bool woke = manual_.sleepUntil(ctx, until);
    std::lock_guard l(mu_);
    wake_.reset();
    return woke;
  }

  // Marks the calling thread as the watch's for as long as the mark lives.
  struct Mark {
    Mark() { onWatch_ = true; }
    ~Mark() { onWatch_ = false; }
  };
  // The watch's wake time and the number of its sleep, while it sleeps.
  std::optional<std::pair<Clock::time_point, uint64_t>> watchSleep() const {
    std::lock_guard l(mu_);
    if (!wake_) return std::nullopt;
    return std::pair{*wake_, sleeps_};
  }
  ManualClock& manual() { return manual_; }

 private:
  static inline thread_local bool onWatch_ = false;
  ManualClock manual_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> wake_;
  uint64_t sleeps_ = 0;
};

// The Guard double whose tunnel core is a real test core on the SOCKS port it is given, as the
// service runs its own core; kill() ends that core without a notice.
class TunCoreGuard : public FakeGuard {
 public:
  explicit TunCoreGuard(core::Files& files) : files_(files) {}
  Status StartTun(const Context& ctx, const std::string& config, int64_t socksPort) override {
    if (auto st = FakeGuard::StartTun(ctx, config, socksPort); !st.ok()) return st;
    std::lock_guard l(mu_);
    if (core_) core_->Stop();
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

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int64_t socks = testsupport::FreeLoopbackPort();
    hub_.UpdateSettings([&](store::Settings& s) {
      s.Mode = "proxy";
      s.SocksPort = socks;
      s.HTTPPort = socks + 1;
      s.CheckURL = "";
    });
    proxy_.state = sysproxy::testing::UsersManualProxy();
    // The check page and the throughput file of the stand-in outside, no geolocation; the
    // second check asks the same page, so that failNext covers it too.
    endpoints_.checkPage = outside_.url("/check");
    endpoints_.throughput = {outside_.url("/blob")};
    endpoints_.directSites = {direct_.url("/")};
    endpoints_.foreignSites = {direct_.url("/")};
    reportTo_.collectors = {collector_.url("/report")};
    connect_.secondCheckPage = outside_.url("/check");
  }
  void TearDown() override {
    if (session_) session_->shutdown();
    if (control_) control_->stopTunnel(0, true);
    for (Capability* c : std::initializer_list<Capability*>{
             traffic_.get(), watchdog_.get(), attempts_.get(), reports_.get(), subs_.get(),
             pings_.get(), netMode_.get(), ender_.get(), &observation_, control_.get()})
      if (c) c->shutdown();
  }

  // The servers of one local subscription, each with the faults its probe core and its
  // connection core start with; the first is the selected one.
  void servers(const std::vector<std::pair<std::string, std::string>>& nameAndFaults) {
    std::vector<model::ServerConfig> list;
    for (const auto& [name, faults] : nameAndFaults) {
      list.push_back(coreServer(name, faults));
      setFaults(name, faults);
    }
    serverList(list);
  }
  // The servers as they are, in one local subscription (nothing is fetched for it); the first
  // is the selected one.
  void serverList(const std::vector<model::ServerConfig>& list) {
    model::Subscription sub;
    sub.URL = "local:тест";
    sub.Title = "Тест";
    sub.Servers = list;
    ASSERT_TRUE(store_->Upsert(sub, clock_.unixMillis()).ok());
    for (const auto& it : indexServers(store_->Subscriptions())) keys_[it.server->Name] = it.key;
    hub_.UpdateSettings([&](store::Settings& s) { s.SelectedKey = keys_[list.front().Name]; });
  }
  const std::string& key(const std::string& name) { return keys_.at(name); }
  // The faults the next connection core of the server starts with.
  void setFaults(const std::string& name, const std::string& faults) {
    std::lock_guard l(mu_);
    faults_[name] = faults;
  }

  void settings(const std::function<void(store::Settings&)>& edit) { hub_.UpdateSettings(edit); }
  // From now on the checks ask for the check page by the name "localhost".
  void checkByName() {
    outside_.byName();
    settings([&](store::Settings& s) { s.CheckURL = outside_.url("/check"); });
  }
  // Tunnel mode, with the tunnel's core run by the Guard double. Its adapter is the one that
  // holds this machine's default route, so the attempts' route check passes as it does once
  // the service's adapter is up; false when there is no default route to borrow.
  bool tunnelMode() {
    tunGuard_ = std::make_shared<TunCoreGuard>(files_);
    tunGuard_->adapter = defaultRouteAdapter();
    guard_ = tunGuard_;
    settings([](store::Settings& s) { s.Mode = "tun"; });
    return !tunGuard_->adapter.empty();
  }
  static std::string defaultRouteAdapter() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);
    while (std::getline(routes, line)) {
      auto fields = split(line, "\t");
      if (fields.size() > 1 && fields[1] == "00000000") return fields[0];
    }
    return "";
  }

  // Builds the capabilities (after the test has set the endpoints up), in the engine's order.
  void make() {
    control_ = std::make_unique<Control>(hub_, hooks_, coreFiles_, guard_, proxy_, nets_.nets(),
                                         data_.path(), configs_, quiet_);
    ender_ = std::make_unique<Ender>(hub_, *store_, *control_);
    netMode_ = std::make_unique<NetMode>(hub_, endpoints_);
    pings_ = std::make_unique<Pings>(hub_, *store_, keyCache_, *coreFiles_, endpoints_,
                                     ownPingPorts(), data_.file("pings.json"));
    subs_ = std::make_unique<Subscriptions>(hub_, *store_, keyCache_, facts_, *pings_, *ender_);
    reports_ = std::make_unique<Reports>(hub_, hooks_, facts_, reportTo_, endpoints_,
                                         data_.file("pending-reports.json"));
    // No core files: the geo refresh after a connect would ask for addresses outside.
    attempts_ = std::make_unique<Attempts>(hub_, *control_, *pings_, *subs_, *reports_, nullptr,
                                           guard_, endpoints_, connect_);
    watchdog_ = std::make_unique<Watchdog>(hub_, *control_, *pings_, *subs_, *netMode_, *reports_,
                                           guard_, endpoints_, routes_, opts_);
    traffic_ = std::make_unique<Traffic>(hub_, *control_, observation_, guard_);
    session_ = std::make_unique<Session>(
        hub_, *store_, hooks_, *attempts_, *control_, *pings_, *subs_, *reports_, *netMode_,
        observation_, *ender_, watcher_,
        withTraffic_ ? static_cast<TrafficLoop&>(*traffic_) : static_cast<TrafficLoop&>(noTraffic_),
        endpoints_);
  }

  // Connects to the server through the session and waits until its watch runs.
  void connect(const std::string& name) {
    if (!session_) make();
    const int runs = watchRuns_;
    session_->Connect(key(name));
    ASSERT_TRUE(waitUntil([&] { return watchRuns_ > runs && clock_.watchSleep(); })) << log_.Text();
    ASSERT_EQ(hub_.Snapshot().Conn, Conn::Connected);
    ASSERT_EQ(hub_.Snapshot().ActiveKey, key(name));
    gen_ = hub_.generation();
  }
  void disconnect() {
    if (session_) session_->Disconnect();
  }
  // Whether the watch returned by itself, waiting for it a while.
  bool watchEnded() {
    return waitUntil([&] { return watchEnds_ == watchRuns_; });
  }
  // Kills the connection's own core, as a crash would.
  void killCore() {
    auto proc = control_->currentProc();
    ASSERT_TRUE(proc);
    ::kill(proc->Pid(), SIGKILL);
    ASSERT_TRUE(proc->Done()->wait(hangGuard(), 30s));
  }

  // Waits until the watch sleeps, moves the clock to its wake time (every sleeper due before it
  // wakes on the way), and gives the time since the watch started at which it woke.
  Clock::duration step() {
    std::optional<std::pair<Clock::time_point, uint64_t>> sleep;
    EXPECT_TRUE(waitUntil([&] { return (sleep = clock_.watchSleep()) && sleep->second > seen_; }))
        << "the watch never slept";
    if (!sleep) return {};
    seen_ = sleep->second;
    ManualClock& m = clock_.manual();
    for (;;) {
      auto next = m.nextWake();
      const Clock::time_point to = next ? std::min(*next, sleep->first) : sleep->first;
      if (to > m.now()) m.advance(to - m.now());
      if (to >= sleep->first) break;
      std::this_thread::yield();
    }
    return clock_.now() - started_;
  }
  std::vector<Clock::duration> steps(int n) {
    std::vector<Clock::duration> out;
    for (int i = 0; i < n; ++i) out.push_back(step());
    return out;
  }
  // Waits until the watch sleeps again after a step.
  void idle() {
    EXPECT_TRUE(waitUntil([&] {
      auto sleep = clock_.watchSleep();
      return sleep && sleep->second > seen_;
    })) << "the watch never slept";
  }
  // Steps the watch until the condition holds; false after many steps or when the watch ended.
  bool stepUntil(const std::function<bool()>& cond, int most = 2000) {
    for (int i = 0; i < most; ++i) {
      if (cond()) return true;
      if (!waitUntil([&] {
            auto sleep = clock_.watchSleep();
            return cond() || watchEnds_ == watchRuns_ || (sleep && sleep->second > seen_);
          }))
        return false;
      if (cond() || watchEnds_ == watchRuns_) break;
      step();
    }
    return cond();
  }
  Clock::duration elapsed() { return clock_.now() - started_; }

  // The session's steps the watch took, in order ("attempt NAME first", "restore NAME",
  // "failover NAME", "fallbackFrom", "fail TEXT").
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Forgets the steps recorded so far (a long run keeps none it does not read).
  void clearCalls() {
    std::lock_guard l(mu_);
    calls_.clear();
    calls_.shrink_to_fit();
  }
  bool called(const std::string& call) {
    auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }
  // The times since the watch started at which the selected server was offered its return.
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
  // The "traffic" events so far.
  size_t trafficEvents() {
    size_t n = 0;
    for (const auto& e : sink_.events()) n += e.name == "traffic";
    return n;
  }
  // Moves the clock on a second at a time, each once the traffic loop and the watch both sleep,
  // until the loop has sent n "traffic" events (at most 30 seconds), and waits for the n-th;
  // false when it does not come.
  bool trafficSeconds(size_t n) {
    for (int i = 0; i < 30 && trafficEvents() < n; ++i) {
      if (!clock_.manual().waitForSleepers(2, hangGuard())) {
        ADD_FAILURE() << "the traffic loop and the watch never both slept";
        return false;
      }
      clock_.manual().advance(1s);
    }
    return waitUntil([&] { return trafficEvents() >= n; });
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

  testsupport::TempDir data_;
  testsupport::ScopedEnv dataDir_{"TARNWICK_DATA_DIR", data_.path()};
  std::unique_ptr<store::Store> store_ = store::Store::Open();
  RecordingSink sink_;
  Log log_{""};
  WatchClock clock_;
  Hub hub_{*store_, sink_.sink(), log_, clock_};
  KeyCache keyCache_;
  Hooks hooks_;
  core::MemoryBundle bundle_ = testsupport::TestCoreBundle();
  core::Files files_{data_.path() + "/core", bundle_};
  std::shared_ptr<FakeGuard> guard_ = std::make_shared<FakeGuard>();
  sysproxy::testing::MemorySettings proxy_;
  sysproxy::testing::CountingNets nets_;

  testsupport::HttpStandIn direct_{[](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
  }};
  testsupport::DeadPort deadPort_;
  Outside outside_;
  testsupport::Collector collector_;
  probe::Endpoints endpoints_;
  ReportEndpoints reportTo_;
  ConnectOptions connect_{.tryLimit = 3s, .probeTimeout = 2s};
  std::unique_ptr<Control> control_;
  std::unique_ptr<Ender> ender_;
  std::unique_ptr<NetMode> netMode_;
  std::unique_ptr<Pings> pings_;
  std::unique_ptr<Subscriptions> subs_;
  std::unique_ptr<Reports> reports_;
  Observation observation_{hub_};
  std::unique_ptr<Attempts> attempts_;
  std::unique_ptr<Watchdog> watchdog_;
  std::unique_ptr<Traffic> traffic_;
  bool withTraffic_ = false;  // the session also runs the traffic loop
  std::unique_ptr<Session> session_;
  std::shared_ptr<TunCoreGuard> tunGuard_;
  std::atomic<bool> routeLeadsIn_{true};
  std::atomic<int> routeAsked_{0};
  // The core folder of the connection and the probes, and what a connection's core runs: the
  // test core with the server's faults unless set.
  core::Files* coreFiles_ = &files_;
  std::function<Result<std::string>(int64_t, int64_t, int64_t, const indexed&)> build_;
  // Short checks: a slow or stalled core costs this much real time per try.
  WatchOptions opts_{.checkTimeout = 1s, .xdnsDirectTimeout = 1s};

  uint64_t gen_ = 0;
  Clock::time_point started_{};
  std::atomic<int> watchRuns_{0}, watchEnds_{0};

 private:
  // What the connection's core runs: the test's build when set, else the test core with the
  // server's faults.
  TestConfigs configs_{[this](int64_t socks, int64_t http, int64_t metrics,
                              const indexed& server) -> Result<std::string> {
    if (build_) return build_(socks, http, metrics, server);
    std::lock_guard l(mu_);
    return TestCoreConfig(socks, http, metrics, faults_[server.server->Name]);
  }};
  QuietObserver quiet_;
  FixedFacts facts_;

  // The traffic loop when the test does not ask for it.
  struct NoTraffic final : TrafficLoop {
    void trafficLoop(const Context&, uint64_t) override {}
  } noTraffic_;

  // The default route as the test sets it, checked to be asked about the Guard's adapter.
  struct TestRoutes final : RouteLookup {
    explicit TestRoutes(WatchdogTest& t) : test(t) {}
    bool routed(std::string_view adapter) const override {
      ++test.routeAsked_;
      EXPECT_EQ(adapter, test.guard_->TunAdapter());
      return test.routeLeadsIn_.load();
    }
    WatchdogTest& test;
  } routes_{*this};

  void record(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
  }
  std::string nameOf(const std::string& k) {
    auto server = subs_->findServer(k);
    return server ? server->server->Name : k;
  }
  // The session's steps the verdicts ask for, as the call log names them.
  void recordVerdict(const Verdict& v) {
    using Act = Verdict::Act;
    switch (v.act) {
      case Act::Attempt:
        return record("attempt " + nameOf(v.key) + (v.first ? " first" : ""));
      case Act::Restore:
        return record("restore " + nameOf(v.key));
      case Act::FailOver:
        return record("failover " + nameOf(v.key));
      case Act::FallBack:
        return record("fallbackFrom");
      case Act::GiveUp:
        return record(std::string("fail ") + texts::kGaveUp);
      case Act::ReturnToSelected: {
        std::lock_guard l(mu_);
        offers_.push_back(clock_.now() - started_);
        return;
      }
      case Act::Stop:
      case Act::Keep:
        return;
    }
  }

  // The engine's watchdog, each watch run on the watch's marked thread, counted, and every
  // verdict recorded on its way to the session.
  class RecordingRun final : public WatchRun {
   public:
    RecordingRun(WatchdogTest& t, std::unique_ptr<WatchRun> inner)
        : t_(t), inner_(std::move(inner)) {
      t_.started_ = t_.clock_.now();
      ++t_.watchRuns_;
    }
    ~RecordingRun() override { ++t_.watchEnds_; }
    Verdict next() override {
      Verdict v = inner_->next();
      t_.recordVerdict(v);
      return v;
    }
    void outcome(bool ok) override { inner_->outcome(ok); }
    AnchorWatch& anchor() override { return inner_->anchor(); }

   private:
    WatchClock::Mark mark_;
    WatchdogTest& t_;
    std::unique_ptr<WatchRun> inner_;
  };
  struct RecordingWatcher final : Watcher {
    explicit RecordingWatcher(WatchdogTest& t) : test(t) {}
    std::unique_ptr<WatchRun> watch(const Context& ctx, uint64_t gen) override {
      return std::make_unique<RecordingRun>(test, test.watchdog_->watch(ctx, gen));
    }
    WatchdogTest& test;
  } watcher_{*this};

  std::mutex mu_;
  uint64_t seen_ = 0;  // the watch's last sleep that step() took
  std::map<std::string, std::string> keys_;
  std::map<std::string, std::string> faults_;
  std::vector<std::string> calls_;
  std::vector<Clock::duration> offers_;
};

}  // namespace tw::engine::testing
