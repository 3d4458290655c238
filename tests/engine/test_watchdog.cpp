// The watchdog, wired to the real session, against the test core's faults (a core that exits,
// refuses to start or cannot reach the check address), a check page that fails on request and
// the Guard double's tunnel, on the manual clock: the periodic checks and their timetable, shaky
// marking, the hunt for a replacement, recovery by reconnecting, restoring or failing over, the
// give-up, the return to the selected server, and the tunnel's three ways to die.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/hubkit.h"
#include "engine/watchdog_fixture.h"
#include "util/text.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using testing::WatchdogTest;
using Times = std::vector<Clock::duration>;

constexpr const char* kStall = R"({"stall":true})";
constexpr const char* kRefuse = R"({"refuseStart":true})";
constexpr const char* kHealthy = "{}";
// Reaches the check page by its address but not by the name "localhost".
constexpr const char* kNoLocalhost = R"({"failTargets":["localhost"]})";
// Exits a while after its start (time for the connect's checks); its last lines name the
// addresses it connected to, which must not leave the machine.
constexpr const char* kExitsSoon = R"({"exitAfterMs":2500})";

constexpr const char* kCheckFailed =
    "Сторож: проверка через сервер не прошла, соединение оставляем как есть";
constexpr const char* kChecksPass = "Сторож: проверки через сервер снова проходят";
constexpr const char* kHunting = "Сторож: ищем рабочий сервер на замену, соединение не трогаем";
constexpr const char* kRestarted =
    "Сторож: ядро снова запущено с тем же сервером, проверка через него пока не проходит";
constexpr const char* kGaveUp = "VPN отключён: соединение не удалось восстановить";

// ---- checks through the server ---------------------------------------------------------------

TEST_F(WatchdogTest, AHealthyConnectionIsCheckedEveryMinuteAndOffersTheSelectedServerItsTurn) {
  servers({{"A", kHealthy}, {"B", kHealthy}});
  connect("A");
  const int before = outside_.checks();
  EXPECT_EQ(steps(3), (Times{60s, 120s, 180s}));
  idle();
  EXPECT_EQ(offers(), (Times{60s, 120s, 180s}));
  EXPECT_EQ(outside_.checks() - before, 9) << "one request and two extra samples per check";
  EXPECT_EQ(statesWith(R"("shaky":true)"), 0u);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(logged("Сторож"));
}

TEST_F(WatchdogTest, AFailedCheckMarksTheConnectionShakyAndAPassedOneClearsIt) {
  servers({{"A", kHealthy}, {"B", kHealthy}});
  connect("A");
  outside_.failNext(2);  // both tries of the first check
  // Two tries 3 s apart, each followed by the pause; then checks every 15 s while shaky.
  EXPECT_EQ(steps(4), (Times{60s, 63s, 66s, 81s}));
  idle();
  EXPECT_TRUE(hub_.Snapshot().Conn == Conn::Connected);
  EXPECT_FALSE(hub_.Snapshot().Shaky);
  EXPECT_GE(statesWith(R"("shaky":true)"), 1u);
  EXPECT_EQ(loggedTimes(kCheckFailed), 1u);
  EXPECT_EQ(loggedTimes(kChecksPass), 1u);
  EXPECT_EQ(offers(), (Times{81s})) << "only a passed check lets the selected server back";
  EXPECT_FALSE(logged(kHunting)) << "no hunt before 30 s of failures";
  EXPECT_EQ(step(), 141s) << "back to once a minute";
}

TEST_F(WatchdogTest, AFailingServerIsLeftByAHuntAndTakenBackOnceItAnswersThreeTimes) {
  servers({{"A", kNoLocalhost}, {"B", kHealthy}, {"C", kStall}, {"D", kRefuse}});
  connect("A");
  checkByName();
  // Failed checks at 60, 81 and 102 (each two tries with a 3 s pause after each); the hunt is
  // due 30 s after the first failure, so it runs at the end of the third.
  EXPECT_EQ(steps(8), (Times{60s, 63s, 66s, 81s, 84s, 87s, 102s, 105s}));
  EXPECT_TRUE(hub_.Snapshot().Shaky);
  EXPECT_FALSE(logged(kHunting));
  EXPECT_EQ(step(), 108s);
  ASSERT_TRUE(waitUntil([&] { return called("fallbackFrom"); }));
  EXPECT_EQ(calls(), (std::vector<std::string>{"attempt B", "fallbackFrom"}))
      << "C and D did not answer their pings, so only B was tried";
  EXPECT_TRUE(waitUntil([&] { return hub_.Snapshot().FellBackFrom == "A"; }));
  EXPECT_EQ(loggedTimes(kHunting), 1u);
  Snapshot s = hub_.Snapshot();
  EXPECT_EQ(s.ActiveKey, key("B"));
  EXPECT_FALSE(s.Shaky);
  EXPECT_EQ(step(), 168s) << "a minute after the move";
  idle();
  EXPECT_EQ(offers(), (Times{168s}));
  EXPECT_EQ(loggedTimes("Сторож: выбранный сервер A"), 0u) << "A still fails its pings";

  // A answers again: after its third good answer in a row the connection goes back to it.
  settings([](store::Settings& s) { s.CheckURL = ""; });
  outside_.delay(5);
  EXPECT_EQ(steps(3), (Times{228s, 288s, 348s}));
  ASSERT_TRUE(waitUntil([&] { return hub_.Snapshot().ActiveKey == key("A"); }));
  EXPECT_EQ(offers(), (Times{168s, 228s, 288s, 348s}));
  EXPECT_EQ(loggedTimes("Сторож: выбранный сервер A отвечает"), 3u);
  EXPECT_TRUE(logged("Сторож: возвращаемся на выбранный сервер A"));
  ASSERT_TRUE(sink_.waitFor([](const std::vector<testing::Event>& all) {
    for (const auto& e : all)
      if (e.name == "anchorRestored" && e.json == "\"A\"") return true;
    return false;
  }));
  s = hub_.Snapshot();
  EXPECT_EQ(s.Conn, Conn::Connected);
  EXPECT_EQ(s.FellBackFrom, "") << "back on the server it fell back from";
}

TEST_F(WatchdogTest, WithStayTheShakyServerIsKeptAndNoOtherIsPinged) {
  servers({{"A", kNoLocalhost}, {"B", kHealthy}});
  settings([](store::Settings& s) { s.ReconnectPriority = "stay"; });
  connect("A");
  checkByName();
  const auto pinged = pings_->Table();
  EXPECT_EQ(steps(12).back(), 129s) << "the hunt was due at 108 s";
  idle();
  EXPECT_TRUE(hub_.Snapshot().Shaky);
  EXPECT_EQ(hub_.Snapshot().ActiveKey, key("A"));
  EXPECT_FALSE(logged(kHunting));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(pings_->Table(), pinged) << "no other server was pinged";
}

TEST_F(WatchdogTest, WithoutDirectInternetAHuntChangesNothing) {
  servers({{"A", kNoLocalhost}, {"B", kHealthy}});
  endpoints_.directSites = {"http://127.0.0.1:" + std::to_string(deadPort_.port()) + "/"};
  connect("A");
  checkByName();
  EXPECT_EQ(steps(9).back(), 108s);
  ASSERT_TRUE(waitUntil([&] { return logged("Сторож: на компьютере нет интернета"); }));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(hub_.Snapshot().ActiveKey, key("A"));
}

// ---- the core's exit and recovery --------------------------------------------------------------

TEST_F(WatchdogTest, AnExitedCoreIsReportedMaskedAndRestoredWhenTheInternetIsDown) {
  servers({{"A", kExitsSoon}, {"B", kHealthy}});
  endpoints_.directSites = {"http://127.0.0.1:" + std::to_string(deadPort_.port()) + "/"};
  connect("A");
  setFaults("A", kHealthy);
  ASSERT_TRUE(waitUntil([&] { return logged(kRestarted); }));
  EXPECT_TRUE(logged("Сторож: ядро завершилось само (exit status 1)"));
  EXPECT_TRUE(logged("Сторож: попытка восстановления 1"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"restore A"}))
      << "no reconnect without direct internet, and restoring worked";
  EXPECT_GE(statesWith(R"("conn":"reconnecting","stage":"Восстанавливаем соединение")"), 1u);
  EXPECT_TRUE(hub_.Snapshot().Shaky);

  ASSERT_TRUE(collector_.waitFor(1));
  const std::string report = collector_.received()[0].body;
  EXPECT_TRUE(contains(report, R"("kind":"core_crash")")) << report;
  EXPECT_TRUE(contains(report, R"("title":"Ядро завершилось само (exit status 1) )")) << report;
  EXPECT_TRUE(contains(report, "[tcp:127.0.x.x:")) << report;
  EXPECT_FALSE(contains(report, "127.0.0.1")) << "the core's output leaves the machine masked";

  // Restored without a check: shaky, so the next check comes 15 s after the restore and passes.
  const Clock::duration restored = elapsed();
  EXPECT_EQ(step() - restored, 15s);
  idle();
  EXPECT_FALSE(hub_.Snapshot().Shaky);
  EXPECT_EQ(offers(), (Times{restored + 15s}));
}

TEST_F(WatchdogTest, WhenReconnectAndRestoreFailTheConnectionFailsOver) {
  servers({{"A", kExitsSoon}, {"B", kHealthy}});
  connect("A");
  setFaults("A", kRefuse);
  ASSERT_TRUE(waitUntil([&] { return hub_.Snapshot().ActiveKey == key("B"); }));
  EXPECT_EQ(calls(), (std::vector<std::string>{"attempt A first", "restore A", "failover A"}));
  EXPECT_EQ(hub_.Snapshot().Conn, Conn::Connected);
  EXPECT_EQ(hub_.Snapshot().FellBackFrom, "A");
  const Clock::duration moved = elapsed();
  EXPECT_EQ(step() - moved, 60s) << "a recovery that passed a check waits a minute";
}

TEST_F(WatchdogTest, WithoutTheKillSwitchRecoveryGivesUpAfterFifteenCycles) {
  servers({{"A", kExitsSoon}, {"B", kRefuse}});
  connect("A");
  setFaults("A", kRefuse);
  ASSERT_TRUE(waitUntil([&] { return logged("Сторож: ядро завершилось само"); }));
  ASSERT_TRUE(stepUntil([&] { return called(std::string("fail ") + kGaveUp); }));
  ASSERT_TRUE(watchEnded());
  // Waits of 5, 10, … s, at most 60 s, after each of the 15 cycles.
  EXPECT_GE(elapsed(), 570s);
  EXPECT_LT(elapsed(), 580s) << log_.Text();
  for (const auto& c : calls())
    EXPECT_TRUE(startsWith(c, "attempt A") || c == "restore A" || c == "failover A" ||
                c == std::string("fail ") + kGaveUp)
        << c;
  EXPECT_TRUE(logged("Сторож: попытка восстановления 15"));
  EXPECT_FALSE(logged("Сторож: попытка восстановления 16"));
  EXPECT_EQ(loggedTimes("· Сервер не отвечает, пробуем снова"), 14u)
      << "the stage from the second cycle on";
  EXPECT_GE(statesWith(R"("conn":"reconnecting","stage":"Сервер не отвечает, пробуем снова")"), 15u)
      << "and a failed-cycle edit after each cycle";
  const auto events = sink_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "alert");
  EXPECT_EQ(events.back().json, std::string("\"") + kGaveUp + "\"");
  EXPECT_EQ(hub_.Snapshot().Conn, Conn::Disconnected);
  EXPECT_EQ(hub_.Snapshot().Error, kGaveUp);
  EXPECT_FALSE(store_->Settings().WasConnected);
  EXPECT_FALSE(control_->currentProc());
  auto g = guard_->calls();
  EXPECT_NE(std::find(g.begin(), g.end(), "Disable"), g.end()) << "a full stop";
}

TEST_F(WatchdogTest, WithTheKillSwitchRecoveryGoesOnUntilTheUserDisconnects) {
  servers({{"A", kExitsSoon}});
  settings([](store::Settings& s) { s.KillSwitch = true; });
  connect("A");
  setFaults("A", kRefuse);
  ASSERT_TRUE(waitUntil([&] { return logged("Сторож: ядро завершилось само"); }));
  ASSERT_TRUE(stepUntil([&] { return logged("Сторож: попытка восстановления 20"); }));
  EXPECT_EQ(hub_.Snapshot().Conn, Conn::Reconnecting);
  EXPECT_TRUE(hub_.Snapshot().KillSwitchOn) << "nothing in the recovery disarms it";
  disconnect();
  for (const auto& c : calls()) EXPECT_FALSE(startsWith(c, "fail ")) << c;
  for (const auto& e : sink_.events()) EXPECT_NE(e.name, "alert");
}

// ---- tunnel mode ----------------------------------------------------------------------------

TEST_F(WatchdogTest, OneTickWithAWrongRouteIsForgivenTwoInARowRecover) {
  if (!tunnelMode()) GTEST_SKIP() << "no default route to stand for the tunnel's adapter";
  servers({{"A", kHealthy}});
  connect("A");
  routeLeadsIn_ = false;
  EXPECT_EQ(step(), 5s);
  idle();
  routeLeadsIn_ = true;
  EXPECT_EQ(steps(2), (Times{10s, 15s})) << "a good tick clears the miss";
  idle();
  routeLeadsIn_ = false;
  step();
  idle();
  EXPECT_FALSE(logged("Сторож: маршрут по умолчанию"));
  EXPECT_TRUE(calls().empty());
  step();
  ASSERT_TRUE(waitUntil([&] { return called("attempt A first"); }));
  EXPECT_TRUE(logged("Сторож: маршрут по умолчанию больше не ведёт в адаптер туннеля"));
  EXPECT_GE(routeAsked_.load(), 5);
}

TEST_F(WatchdogTest, ATunnelCoreThatStopsAnsweringIsMarkedDownAndRecovered) {
  if (!tunnelMode()) GTEST_SKIP() << "no default route to stand for the tunnel's adapter";
  servers({{"A", kHealthy}});
  connect("A");
  ASSERT_TRUE(hub_.Snapshot().TunUp);
  tunGuard_->kill();
  EXPECT_EQ(step(), 5s);
  ASSERT_TRUE(waitUntil([&] { return called("attempt A first"); }));
  EXPECT_TRUE(logged("Сторож: ядро режима TUN перестало отвечать"));
  EXPECT_GE(statesWith(R"("tunUp":false)"), 1u) << "marked down before the recovery";
  ASSERT_TRUE(waitUntil([&] { return hub_.Snapshot().Conn == Conn::Connected; }));
  EXPECT_TRUE(hub_.Snapshot().TunUp);
}

TEST_F(WatchdogTest, ATunnelDeathIsReportedAndRecoveredAClosedWatchIsNot) {
  if (!tunnelMode()) GTEST_SKIP() << "no default route to stand for the tunnel's adapter";
  servers({{"A", kHealthy}});
  connect("A");
  // The engine ended the watch on purpose: forgotten, nothing recovered.
  TunNotices first = control_->tunWatch();
  ASSERT_TRUE(first);
  first->close();
  ASSERT_TRUE(waitUntil([&] { return !control_->tunWatch(); }));
  EXPECT_TRUE(calls().empty());

  // A watch made by the next start, and a death notice on it.
  control_->stopTunnel(gen_, false);
  ASSERT_TRUE(
      control_->startTunnel(Context::background(), gen_, *subs_->findServer(key("A"))).ok());
  ASSERT_TRUE(waitUntil([&] { return control_->tunWatch() != nullptr; }));
  EXPECT_EQ(step(), 5s) << "the next cycle waits on the new watch";
  idle();
  guard_->killTunnel("служба: ядро упало, vless://0f1e2d3c@203.0.113.5:443");
  ASSERT_TRUE(waitUntil([&] { return called("attempt A first"); }));
  EXPECT_TRUE(logged("Сторож: ядро режима TUN завершилось само служба: ядро упало"));
  ASSERT_TRUE(collector_.waitFor(1));
  const std::string report = collector_.received()[0].body;
  EXPECT_TRUE(contains(report, R"("title":"Ядро режима TUN завершилось само служба: ядро упало, )"
                               R"(\u003cссылка скрыта\u003e")"))
      << report;

  // A second death right after: the recovery waits 5 s before it starts.
  ASSERT_TRUE(waitUntil([&] { return hub_.Snapshot().Conn == Conn::Connected; }));
  idle();
  guard_->killTunnel("снова");
  ASSERT_TRUE(waitUntil([&] {
    return logged("Сторож: ядро режима TUN завершилось само снова") && clock_.watchSleep();
  }));
  EXPECT_EQ(loggedTimes("Сторож: попытка восстановления 1"), 1u);
  EXPECT_EQ(clock_.watchSleep()->first - clock_.now(), 5s);
  step();
  ASSERT_TRUE(waitUntil([&] { return loggedTimes("Сторож: попытка восстановления 1") == 2; }));
}

}  // namespace
}  // namespace tw::engine
