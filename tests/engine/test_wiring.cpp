// The links between the engine's capabilities, each proven through the whole engine as the
// application holds it (Engine::New with the test core, the loopback stand-ins and the manual
// clock): the subscriptions ending a connection whose server they removed, the carried core's
// version in error and health reports, the catalogue sync reconnecting through the session, the
// watchdog's verdicts carried out by the session, and the operations that read the running
// configuration and test a user's rule set.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "engine/catalog_kit.h"
#include "engine/connect_texts.h"
#include "engine/internals.h"
#include "engine/session_fixture.h"
#include "ojson/ojson.h"
#include "signing/signing_kit.h"
#include "support/healthpanel.h"
#include "support/support.h"
#include "util/text.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using testing::coreServer;
using testing::EngineInternals;
using testing::SessionTest;

// The desktop's proxy settings in memory, whose next writes fail while the test asks for it.
class FlakyProxy final : public sysproxy::Settings {
 public:
  FlakyProxy() : state_(sysproxy::testing::UsersManualProxy()) {}
  Result<sysproxy::State> read() override {
    std::lock_guard l(mu_);
    return state_;
  }
  Status write(const sysproxy::State& s) override {
    for (int left = failWrites.load(); left > 0;)
      if (failWrites.compare_exchange_weak(left, left - 1))
        return Error("настройки прокси не записались");
    std::lock_guard l(mu_);
    state_ = s;
    return okStatus();
  }
  std::atomic<int> failWrites{0};

 private:
  std::mutex mu_;
  sysproxy::State state_;
};

class WiringTest : public SessionTest {
 protected:
  // Connects to the server and waits for "connected" on it.
  void connectTo(const std::string& key) {
    engine().Connect(key);
    ASSERT_TRUE(waitUntil([&] {
      Snapshot s = engine().Snapshot();
      return s.Conn == Conn::Connected && s.ActiveKey == key;
    })) << engine().log().Text();
  }
  // Kills the connection's own core, as a crash would, and waits until it is gone.
  void killCore() {
    auto proc = EngineInternals::control(engine()).currentProc();
    ASSERT_TRUE(proc);
    ::kill(proc->Pid(), SIGKILL);
    ASSERT_TRUE(proc->Done()->wait(testing::hangGuard(), 30s));
  }
  bool waitUntil(const std::function<bool()>& cond) { return testing::waitUntil(cond); }
  std::shared_ptr<FlakyProxy> flaky_ = std::make_shared<FlakyProxy>();
};

// ---- subscriptions and the session ---------------------------------------------------------

TEST_F(WiringTest, RemovingTheSubscriptionOfTheConnectedServerDisconnectsOthersDoNot) {
  auto mine = addServers({coreServer("Мой")}, "local:мои");
  addServers({coreServer("Чужой")}, "local:другие");
  connectTo(mine[0]);
  const int64_t socks = engine().Snapshot().SocksPort;
  ASSERT_TRUE(core::PortOpen(static_cast<int>(socks)));

  engine().RemoveSubscription("local:другие");
  EXPECT_EQ(engine().Snapshot().Conn, Conn::Connected) << "its server was not the connected one";

  engine().RemoveSubscription("local:мои");
  Snapshot s = engine().Snapshot();
  EXPECT_EQ(s.Conn, Conn::Disconnected);
  EXPECT_EQ(s.ActiveKey, "");
  EXPECT_EQ(s.SocksPort, 0);
  EXPECT_FALSE(EngineInternals::control(engine()).currentProc()) << "no core is left";
  EXPECT_FALSE(core::PortOpen(static_cast<int>(socks)));
  EXPECT_FALSE(proxyPointsAt(s.HTTPPort)) << "the proxy was put back";
  EXPECT_FALSE(store_->Settings().WasConnected);
  EXPECT_TRUE(logged(texts::kDisconnected));
}

// ---- the proxy's record on a full disk ------------------------------------------------------

// The data folder is a small file system of the test's own that is full: the record of the
// user's settings cannot be written, so the proxy is not pointed and the connection says why.
TEST_F(WiringTest, AFullDataFolderLeavesTheUsersProxyAndSaysWhyTheConnectFailed) {
  TW_REQUIRE_ROOT();
  auto keys = addServers({coreServer("Мой")});
  testsupport::TempDir elsewhere;  // the core and the log need room of their own
  moreOptions_ = [&](Options& o) {
    o.coreFiles = std::make_shared<core::Files>(elsewhere.file("core"), bundle_);
    o.logPath = elsewhere.file("tarnwick.log");
  };
  // A namespace is a thread's own: the engine is made here, so its tasks inherit the mount.
  std::thread([&] {
    ASSERT_TRUE(testsupport::PrivateMounts().ok());
    ASSERT_EQ(::mount("tmpfs", data_.path().c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << errno;
    {
      std::ofstream fill(data_.file("fill"), std::ios::binary);
      const std::string block(4096, 'x');
      while (fill.write(block.data(), block.size()) && fill.flush()) {
      }
    }
    engine().Connect(keys[0]);
    ASSERT_TRUE(waitUntil([&] {
      Snapshot s = engine().Snapshot();
      return s.Conn == Conn::Disconnected && !s.Error.empty();
    })) << engine().log().Text();
    Snapshot s = engine().Snapshot();
    EXPECT_TRUE(contains(s.Error,
                         "Не удалось включить системный прокси: прежние настройки прокси "
                         "не сохранились на диске"))
        << s.Error;
    EXPECT_EQ(proxy_->state, sysproxy::testing::UsersManualProxy());
    EXPECT_EQ(proxy_->writes, 0) << "the proxy was pointed without a record";
    EXPECT_FALSE(data_.exists(sysproxy::kRecordName));
    engine_->Shutdown();
    engine_.reset();
    ::umount(data_.path().c_str());
  }).join();
}

// ---- the carried core's version --------------------------------------------------------------

TEST_F(WiringTest, AQueuedErrorReportNamesTheCarriedCore) {
  testsupport::DeadPort dead;
  moreOptions_ = [&](Options& o) {
    o.reports.collectors = {"http://127.0.0.1:" + std::to_string(dead.port()) + "/report"};
    o.reports.fallback = "http://127.0.0.1:" + std::to_string(dead.port()) + "/fallback";
  };
  engine().ReportError(reportKind::kOther, "Ядро не подготовилось");
  ASSERT_TRUE(waitUntil([&] { return data_.exists("pending-reports.json"); }));
  std::string text;
  ASSERT_TRUE(waitUntil([&] { return contains(text = data_.read("pending-reports.json"), "}"); }));
  auto doc = ojson::Decode(text);
  ASSERT_TRUE(doc.ok()) << text;
  ASSERT_TRUE(contains(text, R"("core":"testcore-1")")) << text;
}

TEST_F(WiringTest, AHealthReportNamesTheCarriedCore) {
  testsupport::HealthPanel panel;
  const std::string server =
      "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@203.0.113.10:443"
      "?security=none#Первый";
  panel.lists(server, server);
  model::Subscription sub;
  sub.URL = panel.url();
  sub.Title = "Панель";
  sub.Info.HealthEvery = 3600;
  sub.Servers = {coreServer("Первый")};
  ASSERT_TRUE(store_->Upsert(sub, 1).ok());

  engine().SendHealthNow();
  auto log = engine().HealthLog();
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(log[0].Status, "sent") << log[0].Note;
  auto reports = panel.reports();
  ASSERT_EQ(reports.size(), 1u);
  auto doc = ojson::DecodeObject(reports[0]);
  ASSERT_TRUE(doc.ok()) << reports[0];
  EXPECT_EQ(ojson::String(*doc, "core"), "testcore-1");
  EXPECT_FALSE(panel.deliveries()[0].header("x-hwid").empty())
      << "the subscriptions' device headers go with it";
}

// ---- the catalogue sync and the session ------------------------------------------------------

TEST_F(WiringTest, AUsersCatalogueCheckThatChangesTheRulesInForceReconnects) {
  signing::KeyPair key = signing::NewKeyPair();
  testing::Mirror mirror;
  moreOptions_ = [&](Options& o) {
    o.mirrors = mirror.base();
    o.routesKey = routes::VerifyKey{key.publicKeyBase64(), std::string(routes::CatalogPrefix())};
  };
  auto keys = addServers({coreServer("Первый")});
  connectTo(keys[0]);
  mirror.answer(200, signing::Envelope(testing::payloadOf(testing::catalog(9)),
                                       routes::CatalogPrefix(), key.privateKey)
                         .value());

  routes::SyncState st = engine().SyncRoutes(testing::hangGuard(), true);
  EXPECT_TRUE(st.Reconnected) << st.Error;
  EXPECT_EQ(st.Version, 9);
  EXPECT_EQ(engine().RoutePacks()[0].Name, "Сайты РФ v9");
  // The reconnect is a second connect to the same server.
  auto connects = [&] {
    size_t n = 0;
    for (const auto& line : split(engine().log().Text(), "\n"))
      n += contains(line, "Подключено: Первый");
    return n;
  };
  ASSERT_TRUE(waitUntil([&] {
    Snapshot s = engine().Snapshot();
    return connects() == 2 && s.Conn == Conn::Connected && s.ActiveKey == keys[0];
  })) << engine().log().Text();
  EXPECT_TRUE(contains(engine().ActiveConfig(), "v9.example.ru"))
      << "the new connection runs the adopted rules";
}

// ---- the watchdog's verdicts and the session ---------------------------------------------------

// With no internet of its own the recovery restores the same server: a restore that cannot point
// the proxy leaves the failover, which takes the next server.
TEST_F(WiringTest, AWatchdogFailoverReachesTheSessionsState) {
  engineLoops_ = true;
  direct_ = false;
  desktop_ = flaky_;
  auto keys = addServers({coreServer("Первый"), coreServer("Второй")});
  ASSERT_TRUE(engine().SelectServer(keys[0]).ok());
  connectTo(keys[0]);
  flaky_->failWrites = 1;
  (void)engine().Snapshot();  // the failure is set before the recovery reads the settings
  killCore();
  ASSERT_TRUE(waitUntil([&] {
    Snapshot s = engine().Snapshot();
    return s.Conn == Conn::Connected && s.ActiveKey == keys[1];
  })) << engine().log().Text();
  EXPECT_EQ(engine().Snapshot().FellBackFrom, "Первый");
  EXPECT_TRUE(logged("Сторож: ядро завершилось само"));
  EXPECT_TRUE(logged("Сторож: попытка восстановления 1"));
  EXPECT_EQ(flaky_->failWrites.load(), 0) << "the restore tried and failed";
}

// A recovery that never works gives up after its fifteenth cycle without the kill switch: the
// session stops everything and ends the connection.
TEST_F(WiringTest, AWatchdogGiveUpReachesTheSessionsState) {
  engineLoops_ = true;
  direct_ = false;
  desktop_ = flaky_;
  auto keys = addServers({coreServer("Единственный")});
  connectTo(keys[0]);
  flaky_->failWrites = 1000;
  (void)engine().Snapshot();
  killCore();
  ASSERT_TRUE(waitUntil([&] { return engine().Snapshot().Conn == Conn::Disconnected; }))
      << engine().log().Text();
  Snapshot s = engine().Snapshot();
  EXPECT_EQ(s.Error, texts::kGaveUp);
  EXPECT_EQ(s.SocksPort, 0);
  EXPECT_FALSE(EngineInternals::control(engine()).currentProc());
  EXPECT_FALSE(store_->Settings().WasConnected);
  EXPECT_TRUE(logged("Сторож: попытка восстановления 15"));
  EXPECT_FALSE(logged("Сторож: попытка восстановления 16"));
  EXPECT_TRUE(events_.waitForEvent("alert", texts::kGaveUp));
}

// ---- operations that read the connection and test rules -------------------------------------

TEST_F(WiringTest, TheActiveConfigIsTheRunningOneIndentedAndEmptyWhileDisconnected) {
  auto keys = addServers({coreServer("Первый")});
  EXPECT_EQ(engine().ActiveConfig(), "");
  connectTo(keys[0]);
  const std::string shown = engine().ActiveConfig();
  const std::string running = EngineInternals::control(engine()).activeConfig();
  ASSERT_FALSE(running.empty());
  EXPECT_EQ(shown, ojson::Reindent(running, "  ").value());
  EXPECT_TRUE(startsWith(shown, "{\n  \""));
  engine().Disconnect();
  EXPECT_EQ(engine().ActiveConfig(), "") << "a configuration is still stored, but none runs";
}

TEST_F(WiringTest, ARouteSetIsCheckedByItsOwnRulesThenByTheCore) {
  routes::Set set;
  set.ID = "u1";
  set.Name = "Мои сайты";
  set.Act = "direct";
  set.Lines = "example.com\nexample.org\n";
  auto counted = engine().CheckRouteSet(testing::hangGuard(), set);
  ASSERT_TRUE(counted.ok()) << counted.error().Text;
  EXPECT_EQ(counted.value(), 2);

  routes::Set odd = set;
  odd.Act = "сквозь";
  auto refused = engine().CheckRouteSet(testing::hangGuard(), odd);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().Text.empty());

  // The core's test run of the rules rejects them.
  testsupport::ScopedEnv faults{"TESTCORE_FAULTS", R"({"rejectTest":true})"};
  auto rejected = engine().CheckRouteSet(testing::hangGuard(), set);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().Text, "Ядро не приняло правила");
}

}  // namespace
}  // namespace tw::engine
