// Connecting through the whole engine with the test core: the stages of a connect, the proxy
// it points and the disconnect that restores it, failover in the order pings answer, the "stay"
// restart, the failures that end a connect, the refusals, the automatic choice, the return to
// the selected server and the connection check; each branch driven by the test core's faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/texts.h"
#include "engine/connect_texts.h"
#include "engine/session_fixture.h"
#include "engine/stages.h"
#include "util/text.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using testing::coreServer;
using testing::SessionTest;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The watchdog and the traffic loop stand-ins: they record their generation and run until the
// session's context ends.
struct Loops {
  std::atomic<uint64_t> watchGen{0}, trafficGen{0};
  std::atomic<int> watchEnded{0}, trafficEnded{0};
  void into(testing::TestLoops& loops) {
    loops.watchLoop = [this](const Context& ctx, uint64_t gen) {
      watchGen = gen;
      while (ctx.sleep(1h)) {
      }
      ++watchEnded;
    };
    loops.traffic = [this](const Context& ctx, uint64_t gen) {
      trafficGen = gen;
      while (ctx.sleep(1h)) {
      }
      ++trafficEnded;
    };
  }
};

TEST_F(SessionTest, ConnectGoesThroughItsStagesPointsTheProxyAndDisconnectUndoesIt) {
  Loops loops;
  loops.into(loops_);
  auto keys = addServers({coreServer("Первый")});
  Engine& e = engine();
  e.Connect("");
  ASSERT_TRUE(waitConn("connected"));
  Snapshot s = e.Snapshot();
  EXPECT_EQ(s.ActiveKey, keys[0]);
  EXPECT_EQ(s.ActiveName, "Первый");
  EXPECT_GT(s.ConnectedAt, 0);
  EXPECT_TRUE(proxyPointsAt(s.HTTPPort)) << "the desktop proxy names our port";
  EXPECT_EQ(e.Settings().SelectedKey, keys[0]) << "an empty key selects the first server";
  EXPECT_TRUE(testing::waitUntil([&] { return store_->Settings().WasConnected; }));
  EXPECT_EQ(stagesLogged(), (std::vector<std::string>{stages::kRefreshing, stages::kStarting,
                                                      stages::kCheckingInternet}));
  EXPECT_EQ(e.Pings().at(keys[0]).Error, "");
  EXPECT_TRUE(logged("Подключено: Первый, "));
  ASSERT_TRUE(testing::waitUntil([&] { return loops.watchGen.load() != 0; }));
  ASSERT_TRUE(testing::waitUntil([&] { return loops.trafficGen.load() != 0; }));
  EXPECT_EQ(loops.watchGen.load(), e.generation());
  EXPECT_EQ(loops.trafficGen.load(), e.generation());
  ASSERT_TRUE(waitState("203.0.113.7")) << "the exit lookup publishes the exit";
  EXPECT_EQ(testsupport::LiveChildren(), 1);

  e.Disconnect();
  s = e.Snapshot();
  Snapshot cleared;
  cleared.Mode = "proxy";
  EXPECT_EQ(s, cleared) << "everything cleared but the mode";
  EXPECT_EQ(proxy_->state, sysproxy::testing::UsersManualProxy());
  EXPECT_FALSE(store_->Settings().WasConnected);
  EXPECT_TRUE(logged(texts::kDisconnected));
  EXPECT_TRUE(testing::waitUntil([&] { return loops.watchEnded == 1 && loops.trafficEnded == 1; }))
      << "the disconnect ends the watchdog and the traffic loop";
  EXPECT_EQ(testsupport::LiveChildren(), 0);
  EXPECT_TRUE(events_.waitForEvent("state", R"("conn":"disconnecting","stage":"","error":"",)"
                                            R"("activeKey":")" +
                                                keys[0] + R"(","activeName":"Первый")"))
      << "the server being left stays shown while disconnecting";
}

// Each fault of the first server is a different failure of its attempt; failover then tries
// the servers whose pings answered, quickest first, never one whose ping failed. The slower
// server answers only once the test opens its gate, after the connect: the order is the
// test's, not a race between two servers on a busy machine.
TEST_F(SessionTest, EveryFailureOfTheFirstServerFailsOverToTheQuickestAnsweringServer) {
  struct Case {
    const char* name;
    const char* faults;
    bool pingEntry;  // the check through it failed, so the table says so
  };
  const std::vector<Case> cases = {
      {"refuses to start", R"({"refuseStart":true})", false},
      {"exits before its check ends", R"({"exitAfterMs":300,"connectDelayMs":1000})", true},
      {"stalls", R"({"stall":true})", true},
      {"cannot reach the check page", R"({"failTargets":["127.0.0.1"]})", true},
  };
  const std::string gate = data_.file("slow-answers");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(gate);
    auto keys = addServers(
        {coreServer("Плохой", c.faults), coreServer("Мёртвый", R"({"refuseStart":true})"),
         coreServer("Медленный", R"({"holdUntil":")" + gate + R"("})"), coreServer("Быстрый")});
    Engine& e = engine();
    ASSERT_TRUE(e.SelectServer(keys[0]).ok());
    e.Connect(keys[0]);
    ASSERT_TRUE(waitConn("connected"));
    Snapshot s = e.Snapshot();
    EXPECT_EQ(s.ActiveName, "Быстрый") << "the quickest ping is tried first, not the list's order";
    EXPECT_EQ(s.FellBackFrom, "Плохой");
    auto st = stagesLogged();
    EXPECT_TRUE(contains(st, stages::kPickingOther));
    EXPECT_TRUE(contains(st, "Пробуем Быстрый"));
    EXPECT_FALSE(contains(st, "Пробуем Мёртвый")) << "a server whose ping failed is never tried";
    EXPECT_FALSE(contains(st, "Пробуем Медленный"));
    auto pings = e.Pings();
    EXPECT_EQ(pings.count(keys[0]) && pings.at(keys[0]).Error == texts::kNoAnswerOnConnect,
              c.pingEntry);
    EXPECT_TRUE(proxyPointsAt(s.HTTPPort));
    data_.write("slow-answers", "");
    EXPECT_TRUE(testing::waitUntil([] { return testsupport::LiveChildren() == 1; }))
        << "only the connection's core is left once the sweep's cores end";
    e.Disconnect();
    EXPECT_EQ(testsupport::LiveChildren(), 0);
    restart();
  }
}

TEST_F(SessionTest, WhenNothingWorksTheMessageSaysWhetherTheInternetWorksDirectly) {
  struct Case {
    const char* name;
    bool direct;
    const char* message;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"internet works directly", true, texts::kNothingWorked, true},
      {"no internet at all", false, texts::kNoInternet, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    direct_ = c.direct;
    addServers({coreServer("Единственный", R"({"failTargets":["127.0.0.1"]})")});
    const size_t reportsBefore = collector_.received().size();
    Engine& e = engine();
    e.Connect("");
    ASSERT_TRUE(waitState(c.message));
    Snapshot s = e.Snapshot();
    EXPECT_EQ(s.Conn, Conn::Disconnected);
    EXPECT_EQ(s.Error, c.message);
    EXPECT_EQ(s.SocksPort, 0);
    EXPECT_FALSE(contains(stagesLogged(), stages::kPickingOther))
        << "with one server failover has no candidate and shows no stage";
    EXPECT_TRUE(logged(texts::kErrorLog + std::string(c.message)));
    EXPECT_EQ(proxy_->state, sysproxy::testing::UsersManualProxy());
    EXPECT_EQ(testsupport::LiveChildren(), 0) << "the tunnel is stopped fully";
    if (c.reported) {
      ASSERT_TRUE(collector_.waitFor(reportsBefore + 1));
      EXPECT_NE(collector_.received().back().body.find("connect_failed"), std::string::npos);
    }
    e.Shutdown();
    EXPECT_EQ(collector_.received().size(), reportsBefore + (c.reported ? 1 : 0));
    restart();
  }
}

TEST_F(SessionTest, StayRestartsTheSameServerWithoutTheCheckAndMarksItShaky) {
  store_->UpdateSettings([](store::Settings& s) { s.ReconnectPriority = "stay"; });
  auto keys =
      addServers({coreServer("Свой", R"({"failTargets":["127.0.0.1"]})"), coreServer("Другой")});
  Engine& e = engine();
  e.Connect("");
  ASSERT_TRUE(waitConn("connected"));
  Snapshot s = e.Snapshot();
  EXPECT_EQ(s.ActiveKey, keys[0]);
  EXPECT_TRUE(s.Shaky);
  EXPECT_TRUE(logged(texts::kStayLog));
  EXPECT_FALSE(contains(stagesLogged(), stages::kPickingOther)) << "no failover stage ever";
  EXPECT_TRUE(proxyPointsAt(s.HTTPPort));
  EXPECT_TRUE(testing::waitUntil([&] { return store_->Settings().WasConnected; }));
}

TEST_F(SessionTest, AKillSwitchThatCannotBeArmedEndsTheConnectWithoutFailover) {
  store_->UpdateSettings([](store::Settings& s) { s.KillSwitch = true; });
  guard_->enableError = Error("служба занята");
  addServers({coreServer("Первый"), coreServer("Второй")});
  Engine& e = engine();
  e.Connect("");
  const std::string shown = "Не удалось включить блокировку трафика мимо VPN: служба занята";
  ASSERT_TRUE(waitState(shown));
  ASSERT_TRUE(waitConn("disconnected"));
  EXPECT_EQ(e.Snapshot().Error, shown) << "the attempt's message stays the one shown";
  EXPECT_FALSE(logged("Подключение: Второй")) << "no other server is tried";
  EXPECT_EQ(testsupport::LiveChildren(), 0);
  EXPECT_EQ(proxy_->state, sysproxy::testing::UsersManualProxy());
}

// The service refuses to release the kill switch: the internet stays blocked, so the state keeps
// it on with the reason shown, and the next stop asks again.
TEST_F(SessionTest, AKillSwitchTheServiceKeepsStaysOnUntilAStopReleasesIt) {
  store_->UpdateSettings([](store::Settings& s) { s.KillSwitch = true; });
  addServers({coreServer("Первый")});
  Engine& e = engine();
  e.Connect("");
  ASSERT_TRUE(waitConn("connected"));
  ASSERT_TRUE(e.Snapshot().KillSwitchOn);
  guard_->disableError = Error("служба не отвечает");
  e.Disconnect();
  Snapshot s = e.Snapshot();
  EXPECT_EQ(s.Conn, Conn::Disconnected);
  EXPECT_TRUE(s.KillSwitchOn);
  EXPECT_TRUE(
      tw::contains(s.Error, "Не удалось снять блокировку трафика мимо VPN: служба не отвечает"))
      << s.Error;
  EXPECT_EQ(proxy_->state, sysproxy::testing::UsersManualProxy()) << "the rest is undone";

  guard_->disableError.reset();
  e.Disconnect();
  s = e.Snapshot();
  EXPECT_FALSE(s.KillSwitchOn);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(guard_->calls().back(), "Disable");
}

TEST_F(SessionTest, ATunnelThatAnotherVpnBlocksEndsTheConnectWithTheTunnelMarks) {
  store_->UpdateSettings([](store::Settings& s) { s.Mode = "tun"; });
  guard_->startError = Error("мешает другая VPN-программа");
  addServers({coreServer("Первый"), coreServer("Второй")});
  Engine& e = engine();
  e.Connect("");
  ASSERT_TRUE(waitState(R"("conn":"disconnected","stage":"","error":")" +
                        std::string(texts::kTunStartShown)));
  Snapshot s = e.Snapshot();
  EXPECT_TRUE(s.TunFailed) << "kept in the failure";
  EXPECT_FALSE(s.Fatal);
  EXPECT_FALSE(logged("Подключение: Второй"));
  ASSERT_TRUE(collector_.waitFor(1));
  EXPECT_NE(collector_.received()[0].body.find("tun_start"), std::string::npos);
}

TEST_F(SessionTest, TheOtherEditionRefusesOnlyWhileDisconnected) {
  testing::StubRival rival{
      "Сначала отключите VPN в «Другая»: две программы не могут держать его "
      "одновременно",
      "служба держит туннель"};
  hooks_.Rival = rival.hook();
  auto keys = addServers({coreServer("Первый"), coreServer("Второй")});
  Engine& e = engine();
  e.Connect("");
  Snapshot s = e.Snapshot();
  EXPECT_EQ(s.Conn, Conn::Disconnected);
  EXPECT_EQ(s.Error, rival.message);
  EXPECT_TRUE(logged("Подключение отменено: служба держит туннель"));
  e.ConnectBest();
  EXPECT_EQ(e.Snapshot().Error, rival.message);
  EXPECT_EQ(testsupport::LiveChildren(), 0);

  rival.message.clear();
  e.Connect(keys[0]);
  ASSERT_TRUE(waitConn("connected"));
  rival.message = "занято";
  e.Connect(keys[1]);
  ASSERT_TRUE(waitState(R"("activeName":"Второй")")) << "while connected there is no refusal";
}

// The cancelled task's core, proxy and kill switch do not outlive a connect that finds no
// server: "disconnected" never sits over a blocked internet.
TEST_F(SessionTest, AConnectWithNoServerStopsWhatThePreviousTaskLeftRunning) {
  store_->UpdateSettings([](store::Settings& s) { s.KillSwitch = true; });
  auto keys = addServers({coreServer("Первый")});
  Engine& e = engine();
  e.Connect("");
  ASSERT_TRUE(waitConn("connected"));
  const Snapshot before = e.Snapshot();
  ASSERT_TRUE(before.KillSwitchOn);
  ASSERT_TRUE(store_->Remove("local:мои").ok());
  e.Connect("");
  Snapshot s = e.Snapshot();
  EXPECT_EQ(s.Conn, Conn::Disconnected);
  EXPECT_EQ(s.Error, stages::kNoServer);
  EXPECT_EQ(s.ActiveName, "Первый") << "the rest of the state stays";
  EXPECT_EQ(s.SocksPort, before.SocksPort);
  EXPECT_FALSE(s.KillSwitchOn);
  EXPECT_EQ(testsupport::LiveChildren(), 0) << "the previous core is stopped";
  EXPECT_EQ(proxy_->state, sysproxy::testing::UsersManualProxy()) << "the proxy is restored";
  EXPECT_EQ(guard_->calls().back(), "Disable") << "the kill switch is released";
}

TEST_F(SessionTest, ADisconnectDuringFailoverEndsAsDisconnected) {
  // The only other server fails its ping, so failover is under way when the disconnect comes.
  addServers({coreServer("Первый", R"({"refuseStart":true})"), coreServer("Второй")});
  outside_.failChecks(500);
  Engine& e = engine();
  e.Connect("");
  ASSERT_TRUE(waitState(stages::kPickingOther));
  e.Disconnect();
  outside_.failChecks(204);
  Snapshot cleared;
  cleared.Mode = "proxy";
  EXPECT_EQ(e.Snapshot(), cleared);
  e.Shutdown();
  EXPECT_EQ(e.Snapshot(), cleared) << "the superseded task published nothing more";
  EXPECT_EQ(testsupport::LiveChildren(), 0);
}

// Both other servers answer their pings; the first one's attempt is held at its throughput
// check while the user disconnects, and the one still queued is never tried.
TEST_F(SessionTest, AFailoverThatADisconnectEndsTriesNoQueuedServer) {
  addServers({coreServer("Первый", R"({"refuseStart":true})"), coreServer("Второй"),
              coreServer("Третий")});
  outside_.holdBlobs();
  Engine& e = engine();
  e.Connect("");
  // One attempt waits on the gate, and the other server's probe core is gone: its answer is in.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return outside_.blobs() >= 1 && testsupport::LiveChildren() == 1; }));
  e.Disconnect();
  outside_.openBlobs();
  e.Shutdown();
  const std::string log = e.log().Text();
  EXPECT_EQ(split(log, "Подключение: ").size(), 3u)
      << "the first server and one other, no attempt after the disconnect:\n"
      << log;
  EXPECT_EQ(testsupport::LiveChildren(), 0);
}

// The hook that updates the Guard before a tunnel runs while the user disconnects: the
// cancelled attempt is no tunnel failure and sends no report.
TEST_F(SessionTest, ADisconnectDuringTheGuardUpdateReportsNoTunnelFailure) {
  store_->UpdateSettings([](store::Settings& s) { s.Mode = "tun"; });
  std::promise<void> entered;
  std::atomic<bool> once{false};
  hooks_.BeforeTun = [&](const Context& ctx, const std::function<void(std::string)>&) {
    if (!once.exchange(true)) entered.set_value();
    while (ctx.sleep(1h)) {
    }
  };
  addServers({coreServer("Первый"), coreServer("Второй")});
  Engine& e = engine();
  e.Connect("");
  ASSERT_EQ(entered.get_future().wait_for(testing::kEventWait), std::future_status::ready);
  e.Disconnect();
  e.Shutdown();
  EXPECT_TRUE(collector_.received().empty());
  EXPECT_FALSE(logged("Отчёт об ошибке")) << "no report sent or queued";
  Snapshot cleared;
  cleared.Mode = "tun";
  EXPECT_EQ(e.Snapshot(), cleared);
}

TEST_F(SessionTest, ConnectBestPicksTheFastestAndConnects) {
  // Which answer wins is the judgement's own test; here the choice runs on real pings.
  auto keys = addServers({coreServer("Мёртвый", R"({"refuseStart":true})"), coreServer("Рабочий")});
  Engine& e = engine();
  e.ConnectBest();
  ASSERT_TRUE(waitConn("connected"));
  EXPECT_EQ(e.Snapshot().ActiveName, "Рабочий");
  EXPECT_EQ(e.Settings().SelectedKey, keys[1]);
  EXPECT_EQ(events_.payloads("picked"), std::vector<std::string>{"\"Рабочий\""});
  EXPECT_NE(e.Pings().at(keys[0]).Error, "") << "every ping is recorded";
  EXPECT_NE(events_.payloads("state").front().find(stages::kCheckingServers), std::string::npos);
  EXPECT_FALSE(logged(std::string("· ") + stages::kCheckingServers)) << "that stage is not logged";
  e.Disconnect();

  ASSERT_TRUE(store_->Remove("local:мои").ok());
  e.ConnectBest();
  Snapshot s = e.Snapshot();
  EXPECT_EQ(s.Error, stages::kNoServer);
  EXPECT_EQ(s.ActiveName, "") << "the automatic choice clears the rest";
}

TEST_F(SessionTest, ConnectBestWithNothingAnsweringFails) {
  addServers({coreServer("Мёртвый", R"({"refuseStart":true})")});
  Engine& e = engine();
  e.ConnectBest();
  ASSERT_TRUE(waitState(texts::kNothingWorked));
  EXPECT_TRUE(events_.payloads("picked").empty());
}

TEST_F(SessionTest, SelectAndReturnToTheSelectedServer) {
  auto keys = addServers({coreServer("Первый"), coreServer("Мёртвый", R"({"refuseStart":true})")});
  Engine& e = engine();
  EXPECT_EQ(e.SelectServer("нет такого").error().text(), texts::kServerNotFound);
  ASSERT_TRUE(e.SelectServer(keys[1]).ok());
  EXPECT_EQ(e.Settings().SelectedKey, keys[1]);
  EXPECT_EQ(e.Snapshot().Conn, Conn::Disconnected) << "selecting connects nothing";

  auto silent = e.ReturnToSelected();
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().text(), texts::stillSilent("Мёртвый"));
  EXPECT_NE(e.Pings().at(keys[1]).Error, "") << "the ping is recorded";

  ASSERT_TRUE(e.SelectServer(keys[0]).ok());
  auto back = e.ReturnToSelected();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "Возвращаемся на Первый");
  ASSERT_TRUE(waitConn("connected"));

  ASSERT_TRUE(store_->Remove("local:мои").ok());
  EXPECT_EQ(e.ReturnToSelected().error().text(), texts::kSelectedGone);
}

// The watchdog's return: three good answers of the selected server in a row move the
// connection back to it; a bad answer after good ones starts the count again.
TEST_F(SessionTest, TheWatchdogMovesBackAfterThreeGoodAnswersInARow) {
  std::promise<std::pair<Context, uint64_t>> session;
  loops_.watchLoop = [&](const Context& ctx, uint64_t gen) {
    session.set_value({ctx, gen});
    while (ctx.sleep(1h)) {
    }
  };
  store_->UpdateSettings([](store::Settings& s) { s.ReconnectPriority = "server"; });
  outside_.delay(5);  // a loopback answer in under a millisecond is not a usable one
  auto keys = addServers({coreServer("Выбранный"), coreServer("Запасной")});
  Engine& e = engine();
  ASSERT_TRUE(e.SelectServer(keys[0]).ok());
  e.Connect(keys[1]);
  auto [ctx, gen] = session.get_future().get();
  AnchorWatch watch;
  Session& s = testing::EngineInternals::session(e);
  EXPECT_FALSE(s.returnToSelected(ctx, gen, watch));
  EXPECT_EQ(watch.count, 1);
  outside_.failChecks(500);
  EXPECT_FALSE(s.returnToSelected(ctx, gen, watch));
  EXPECT_EQ(watch.count, 0);
  EXPECT_TRUE(logged("Сторож: выбранный сервер Выбранный снова не прошёл проверку"));
  outside_.failChecks(204);
  EXPECT_FALSE(s.returnToSelected(ctx, gen, watch));
  EXPECT_FALSE(s.returnToSelected(ctx, gen, watch));
  EXPECT_TRUE(s.returnToSelected(ctx, gen, watch));
  EXPECT_TRUE(logged("Сторож: выбранный сервер Выбранный отвечает, "));
  EXPECT_TRUE(logged("Сторож: возвращаемся на выбранный сервер Выбранный"));
  EXPECT_EQ(e.Snapshot().ActiveKey, keys[0]);
  EXPECT_EQ(events_.payloads("anchorRestored"), std::vector<std::string>{"\"Выбранный\""});
  EXPECT_FALSE(s.returnToSelected(ctx, gen, watch)) << "on the selected server nothing is pinged";
  EXPECT_EQ(watch.key, "");

  store_->UpdateSettings([](store::Settings& st) { st.ReconnectPriority = "stay"; });
  watch.key = keys[0];
  EXPECT_FALSE(s.returnToSelected(ctx, gen, watch));
  EXPECT_EQ(watch.key, "") << "other priorities reset the watch";
}

TEST_F(SessionTest, TheConnectionCheck) {
  addServers({coreServer("Первый")});
  Engine& e = engine();
  auto limit = Context::background().withTimeout(30s);
  EXPECT_EQ(e.CheckConnection(limit), (ConnCheck{false, 0, texts::kNotConnected}));
  e.Connect("");
  ASSERT_TRUE(waitConn("connected"));
  ASSERT_TRUE(waitState("203.0.113.7")) << "the exit lookup's edit is in";
  const size_t states = events_.payloads("state").size();
  ConnCheck ok = e.CheckConnection(limit);
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(e.Snapshot().PingMs, ok.Ms);
  EXPECT_EQ(events_.payloads("state").size(), states + 1) << "a passed check publishes";
  EXPECT_EQ(ojson::Encode(ToJson(ok)).value(),
            R"({"ms":)" + std::to_string(ok.Ms) + R"(,"ok":true})");

  outside_.failChecks(500);
  EXPECT_TRUE(e.CheckConnection(limit).OK) << "the second address answers";
  e.Disconnect();
}

}  // namespace
}  // namespace tw::engine

namespace tw::engine {
namespace {

// Connects superseded at once, by a disconnect and a new connect, never leave their cores, ports
// or descriptors behind, and the state always names the last connect's server.
TEST_F(SessionTest, RapidConnectDisconnectConnectLeavesExactlyOneCore) {
  auto keys = addServers({testing::coreServer("Первый"), testing::coreServer("Второй")});
  Engine& e = engine();
  e.Connect(keys[0]);  // the first connect's lasting pieces (log file, threads) are in place
  ASSERT_TRUE(waitConn("connected"));
  e.Disconnect();
  const int fds = testing::openDescriptors();
  // Every round starts cores; under the sanitizers fewer rounds hunt the same moments.
  for (int round = 0; round < 50 / testsupport::kHangScale; ++round) {
    SCOPED_TRACE(round);
    const std::string& last = keys[round % 2];
    e.Connect(keys[1 - round % 2]);
    e.Disconnect();
    e.Connect(last);
    ASSERT_TRUE(testing::waitUntil([&] {
      Snapshot s = e.Snapshot();
      return s.Conn == Conn::Connected && s.ActiveKey == last;
    })) << "wanted "
        << last << ", the state is " << ojson::Encode(ToJson(e.Snapshot())).value();
    Snapshot s = e.Snapshot();
    EXPECT_TRUE(testing::waitUntil([] { return testsupport::LiveChildren() == 1; }))
        << testsupport::LiveChildren() << " cores run";
    EXPECT_TRUE(core::PortOpen(static_cast<int>(s.SocksPort)));
    EXPECT_TRUE(proxyPointsAt(s.HTTPPort));
  }
  const int64_t socks = e.Snapshot().SocksPort;
  e.Disconnect();
  EXPECT_EQ(testsupport::LiveChildren(), 0);
  EXPECT_FALSE(core::PortOpen(static_cast<int>(socks)));
  EXPECT_EQ(proxy_->state, sysproxy::testing::UsersManualProxy());
  EXPECT_TRUE(testing::waitUntil([&] { return testing::openDescriptors() <= fds; }))
      << testing::openDescriptors() << " descriptors open, " << fds << " before";
}

// A geo database on a slow link: its body takes well beyond the request's time-out, which bounds
// only the connect and the answer's head, so the download through the core still ends whole.
TEST_F(SessionTest, ASlowLinkStillBringsTheGeoDatabasesWhole) {
  constexpr size_t kPiece = 8000, kPieces = 25;  // 200,000 bytes, the last 2.5 s after the first
  const auto timeout = std::chrono::milliseconds(1000) * testsupport::kHangScale;
  testsupport::HttpStandIn mirror([](httplib::Server& s) {
    s.Get(R"(/geo/(.*))", [](const httplib::Request& req, httplib::Response& r) {
      const bool slow = req.matches[1].str() == core::kGeoIP;
      r.set_chunked_content_provider(
          "application/octet-stream", [slow](size_t offset, httplib::DataSink& sink) {
            if (offset >= kPiece * kPieces) {
              sink.done();
              return true;
            }
            // The pace of a slow link, not a wait for anything.
            if (slow) std::this_thread::sleep_for(100ms * testsupport::kHangScale);
            const std::string piece(kPiece, 'g');
            return sink.write(piece.data(), piece.size());
          });
    });
  });
  moreOptions_ = [&](Options& o) {
    o.coreFiles = std::make_shared<core::Files>(data_.file("core"), bundle_,
                                                std::vector<std::string>{mirror.url("/geo/")});
    o.connect.geoRequestTimeout = timeout;
  };
  Loops loops;
  loops.into(loops_);
  addServers({coreServer("Первый")});
  engine().Connect("");
  ASSERT_TRUE(waitConn("connected"));
  const std::string failed = core::texts::geoNotRefreshed(core::kGeoIP);
  ASSERT_TRUE(testing::waitUntil([&] {
    return logged(core::texts::kGeoRefreshed) || logged(failed);
  })) << engine().log().Text();
  EXPECT_FALSE(logged(failed)) << engine().log().Text();
  EXPECT_EQ(std::filesystem::file_size(data_.file("core/geoip.dat")), kPiece * kPieces);
}

}  // namespace
}  // namespace tw::engine
