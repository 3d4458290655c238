// Control: the connection's own core in system-proxy mode (the test core as a real child),
// the tunnel and the kill switch through the Guard double, and the generation rule that keeps a
// superseded task's stop off the current core.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "engine/control.h"
#include "engine/control_fixture.h"
#include "engine/hubkit.h"
#include "engine/stages.h"
#include "support/support.h"
#include "sysproxy/sysproxy.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using testing::ControlTest;
using testing::hangGuard;
using testing::Server;
using testing::TestCoreConfig;

// The list comes in by value, so the double's own record stays whole. Only entries equal to the
// whole name go: without "Ready", {"Ready", "Enable tun x", "WatchTun"} becomes {"Enable tun x",
// "WatchTun"}.
std::vector<std::string> without(std::vector<std::string> calls, const std::string& name) {
  std::erase(calls, name);
  return calls;
}

TEST_F(ControlTest, ProxyModeRunsTheCoreOnConfigJsonPointsTheProxyAndStopsItAll) {
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  auto socks = c.startTunnel(ctx, gen, Server("k1"));
  ASSERT_TRUE(socks.ok()) << socks.error().text();
  Snapshot snap = hub_.Snapshot();
  // The ports the rest of the program sees come from the snapshot, so they must agree with the
  // returned one. They also keep a strict order, SOCKS below HTTP below metrics, which means no
  // two listeners can collide.
  EXPECT_EQ(snap.SocksPort, *socks);
  EXPECT_GT(snap.HTTPPort, *socks);
  EXPECT_GT(c.metricsPort(), snap.HTTPPort);
  EXPECT_TRUE(core::PortOpen(static_cast<int>(*socks)));
  EXPECT_TRUE(core::PortOpen(static_cast<int>(snap.HTTPPort)));
  ASSERT_TRUE(c.currentProc());

  std::string file = data_.path() + "/core/config.json";
  EXPECT_EQ(data_.read("core/config.json"), c.activeConfig());
  EXPECT_EQ(c.activeConfig(), TestCoreConfig(*socks, snap.HTTPPort, c.metricsPort()));
  // st_mode also carries the file type, so the mask 0777 keeps just the permission bits. 0600 lets
  // the owner alone read the configuration, which matters because it holds the server's details.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The proxy is pointed in a separate step after startTunnel, once the core's ports are known to
  // accept connections; the other way round, programs would be sent to a closed port.
  ASSERT_TRUE(c.protect(ctx, gen, true).ok());
  EXPECT_TRUE(sysproxy::PointsAt(proxy_, snap.HTTPPort));
  EXPECT_EQ(proxy_.state.socks.port, *socks);

  // A full stop (true) undoes protect as well as startTunnel: the core exits, the user's earlier
  // proxy settings return and the record kept for restoring them goes.
  c.stopTunnel(gen, true);
  EXPECT_FALSE(c.currentProc());
  EXPECT_FALSE(core::PortOpen(static_cast<int>(*socks)));
  EXPECT_EQ(proxy_.state, sysproxy::testing::UsersManualProxy());
  EXPECT_FALSE(data_.exists("proxy-restore.json"));
  EXPECT_EQ(guard_->calls(), std::vector<std::string>{"Disable"})
      << "a full stop releases the kill switch even with the setting off";
  EXPECT_TRUE(data_.exists("core/config.json")) << "never deleted";
}

TEST_F(ControlTest, APartStopLeavesTheProxyAndTheKillSwitch) {
  mode("proxy", true);
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  ASSERT_TRUE(c.startTunnel(ctx, gen, Server("k1")).ok());
  // Calling protect again must be harmless. The first call asks Ready and arms; the second finds
  // the switch armed and adds nothing to the guard's calls.
  ASSERT_TRUE(c.protect(ctx, gen, false).ok());
  ASSERT_TRUE(c.protect(ctx, gen, true).ok());
  EXPECT_EQ(guard_->calls(),
            (std::vector<std::string>{"Ready", "Enable proxy " + files_.ExePath()}))
      << "the proxy profile is armed once";
  EXPECT_TRUE(hub_.Snapshot().KillSwitchOn);
  // Read before the stop, since the check below needs the port the proxy was pointed at while the
  // core ran.
  int64_t http = hub_.Snapshot().HTTPPort;
  // With false only the core goes. The proxy still names its closed port and the switch stays
  // armed, so traffic does not slip out directly between two cores. Two guard calls in all means
  // that no Disable was sent.
  c.stopTunnel(gen, false);
  EXPECT_FALSE(c.currentProc());
  EXPECT_TRUE(sysproxy::PointsAt(proxy_, http));
  EXPECT_TRUE(hub_.Snapshot().KillSwitchOn);
  EXPECT_EQ(guard_->calls().size(), 2u);
}

// A core whose launcher becomes another executable makes its connections as that one: the kill
// switch must let both through.
TEST_F(ControlTest, TheKillSwitchLetsThroughEveryExecutableTheCoreRunsAs) {
  bundle_.addBecomes("/usr/bin/v2ray");
  mode("proxy", true);
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  ASSERT_TRUE(c.startTunnel(ctx, gen, Server("k1")).ok());
  ASSERT_TRUE(c.protect(ctx, gen, true).ok());
  // Both paths travel in one Enable call, the launcher first. Arming with the launcher alone would
  // block the connections the core makes after it has become the other executable.
  EXPECT_EQ(guard_->calls(), (std::vector<std::string>{
                                 "Ready", "Enable proxy " + files_.ExePath() + " /usr/bin/v2ray"}));
}

TEST_F(ControlTest, ACoreThatNeverListensIsStoppedAndSaysWhy) {
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  auto r = c.startTunnel(ctx, gen, Server("k1", R"({"refuseStart":true})"));
  ASSERT_FALSE(r.ok());
  // rfind from position 0 that returns 0 is a prefix test. The message has to open with the exit
  // status, and the core's own words may follow anywhere after it.
  EXPECT_EQ(r.error().text().rfind("не удалось запустить VPN (exit status 23)", 0), 0u)
      << r.error().text();
  EXPECT_NE(r.error().text().find("refused on request"), std::string::npos);
  EXPECT_FALSE(c.currentProc());

  // One that runs and says nothing: the message still tells why, not "не удалось запустить VPN ".
  auto mute = c.startTunnel(ctx, gen, Server("k3", R"({"startDelayMs":600000})"));
  // The start delay is 600000 ms, ten minutes, so the child is still alive when the wait for its
  // port gives up. There is no exit status or output to quote, and the child must be stopped, not
  // just forgotten.
  ASSERT_FALSE(mute.ok());
  EXPECT_EQ(mute.error().text(), "не удалось запустить VPN (ядро запущено, но не открыло порт)");
  EXPECT_FALSE(c.currentProc());

  auto bad = c.startTunnel(ctx, gen, Server("k2", "broken"));
  // A configuration that cannot be built is reported under its own prefix, so it is not mistaken
  // for a core that failed to start.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "конфигурация: сервер без адреса");
}

TEST(ChoosePortsTest, EqualSettingsAndBusyPortsMoveUp) {
  testsupport::HttpStandIn busy([](httplib::Server&) {});
  int64_t b = busy.port();
  Ports p = ChoosePorts(b, b);
  EXPECT_GT(p.socks, b);
  EXPECT_GT(p.http, p.socks);
  EXPECT_GT(p.metrics, p.http);
  int64_t free = testsupport::FreeLoopbackPort();
  // A free port is kept for SOCKS exactly as set; only the HTTP port, which asks for the same
  // number, has to give way.
  Ports q = ChoosePorts(free, free);
  EXPECT_EQ(q.socks, free);
  EXPECT_NE(q.http, q.socks);
  EXPECT_NE(q.metrics, q.socks);
}

// The bare word "ядро" decides nothing: it falls to the "other" code, while "ядро не ответило"
// counts as an adapter failure. Changing the service's wording can therefore change the code the
// user's error gets.
TEST(ClassifyTunErrorTest, SortsByThePiecesOfTheServicesText) {
  struct {
    const char* text;
    const char* code;
  } cases[] = {
      {"мешает другая VPN-программа (ядро не запущено)", kTunStartCode},
      {"виртуальный адаптер не появился", kTunAdapterCode},
      {"ядро не ответило", kTunAdapterCode},
      {"ядро", kTunOtherCode},
      {"служба занята", kTunOtherCode},
  };
  for (const auto& c : cases) EXPECT_TRUE(ClassifyTunError(c.text).is(c.code)) << c.text;
}

TEST_F(ControlTest, TunnelModeStartsThroughTheGuardAndWatchesTheTunnel) {
  mode("tun", true);
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  auto socks = c.startTunnel(ctx, gen, Server("k1"));
  ASSERT_TRUE(socks.ok()) << socks.error().text();
  // The order is the point: the kill switch is armed before StartTun, so nothing leaves
  // unprotected while the adapter comes up, and the watch begins only once the tunnel has started.
  EXPECT_EQ(guard_->calls(),
            (std::vector<std::string>{"Ready", "Ready", "Enable tun " + files_.ExePath(),
                                      "StartTun " + std::to_string(*socks), "WatchTun"}));
  EXPECT_EQ(guard_->lastConfig(), c.activeConfig());
  EXPECT_FALSE(data_.exists("core/config.json")) << "tunnel mode writes no file";
  Snapshot snap = hub_.Snapshot();
  EXPECT_TRUE(snap.TunUp);
  EXPECT_TRUE(snap.KillSwitchOn);
  EXPECT_EQ(snap.SocksPort, *socks);
  EXPECT_TRUE(c.tunActive());
  // The duration is taken from the manual clock, which nobody advances during this start, so it is
  // exactly 0.
  EXPECT_TRUE(logged("Запуск адаптера занял 0 мс"));

  // The watch outlives the connection task; the service's notice reaches it.
  TunNotices watch = c.tunWatch();
  ASSERT_TRUE(watch);
  ctx.cancel();
  guard_->killTunnel("ядро туннеля завершилось");
  // A receive that ends without a notice becomes an empty string and fails the comparison, instead
  // of reading an empty optional.
  EXPECT_EQ(watch->receive(hangGuard()).value_or(""), "ядро туннеля завершилось");
  // The tunnel is already gone, so this only corrects the engine's own state. Ready is filtered
  // out below because it is a question, not a command; the last command must still be WatchTun.
  c.markTunDown(gen);
  EXPECT_FALSE(c.tunActive());
  EXPECT_FALSE(hub_.Snapshot().TunUp);
  EXPECT_EQ(without(guard_->calls(), "Ready").back(), "WatchTun") << "nothing sent";
}

// A watchdog whose session was replaced reports its tunnel gone late: the new session's tunnel
// stays on the books, and its stop still reaches the service.
TEST_F(ControlTest, ASupersededNoticeOfATunnelDownLeavesTheNewSessionsTunnel) {
  mode("tun");
  Control& c = make();
  auto [ctx1, gen1] = hub_.begin();
  ASSERT_TRUE(c.startTunnel(ctx1, gen1, Server("k1")).ok());
  auto [ctx2, gen2] = hub_.begin();
  // The second start takes over while the first tunnel is still recorded, so from here the tunnel
  // belongs to gen2.
  ASSERT_TRUE(c.startTunnel(ctx2, gen2, Server("k2")).ok());
  c.markTunDown(gen1);
  EXPECT_TRUE(c.tunActive());
  EXPECT_TRUE(hub_.Snapshot().TunUp);
  // The calls so far serve as an offset, so only what the stop itself sends is counted. Had the
  // late notice cleared the tunnel's record, the stop would find nothing to end and the service
  // would keep its tunnel running.
  const size_t before = guard_->calls().size();
  c.stopTunnel(gen2, true);
  const auto calls = guard_->calls();
  EXPECT_EQ(std::count(calls.begin() + static_cast<ptrdiff_t>(before), calls.end(), "StopTun"), 1);
  EXPECT_FALSE(hub_.Snapshot().TunUp);
}

TEST_F(ControlTest, WithoutAGuardTunnelModeFailsBeforeAnyConfiguration) {
  mode("tun");
  Control& c = make(nullptr);
  auto [ctx, gen] = hub_.begin();
  auto r = c.startTunnel(ctx, gen, Server("k1"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kGuardDownCode));
  EXPECT_TRUE(logged("TUN: помощник Windows не установлен или не отвечает"));
  // The guard is checked first, so a start that cannot succeed does no work on a configuration.
  EXPECT_EQ(builds_, 0);

  // A guard that exists but does not answer must end in the same code as having none.
  guard_->ready = false;
  Control& d = make();
  EXPECT_TRUE(d.startTunnel(ctx, gen, Server("k1")).error().is(kGuardDownCode));
}

TEST_F(ControlTest, ARefusedTunnelStartGivesTheSentinelAndLogsTheServicesText) {
  mode("tun");
  guard_->startError = Error("мешает другая VPN-программа; ядро не запущено");
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  auto r = c.startTunnel(ctx, gen, Server("k1"));
  ASSERT_FALSE(r.ok());
  // The service's text is sorted into a code, here by the conflict with another VPN program. The
  // caller gets that code with a fixed short text, and the details go to the log alone.
  EXPECT_TRUE(r.error().is(kTunStartCode));
  EXPECT_EQ(r.error().text(), "режим TUN не запустился");
  EXPECT_TRUE(logged("TUN не запустился: мешает другая VPN-программа; ядро не запущено"));
  EXPECT_FALSE(c.tunActive());
  EXPECT_FALSE(hub_.Snapshot().TunUp);
}

TEST_F(ControlTest, ASlowAdapterShowsTheRepairStageAndACancelledStartStopsTheTunnel) {
  mode("tun");
  guard_->startBlocks = true;
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  // The double blocks inside the start, so it needs a thread of its own. The structured bindings
  // are copied into the lambda by name, which gives the task its own context and generation.
  auto start = std::async(std::launch::async, [&, ctx = ctx, gen = gen] {
    return c.startTunnel(ctx, gen, Server("k1"));
  });
  // The timer must already be asleep before the clock moves. If the clock were advanced first, the
  // timer would count from the new time and the stage would never appear.
  ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard())) << "the stage timer";
  clock_.advance(14s);
  // The timer's thread publishes the stage some time after it wakes, so this waits in real time;
  // the manual clock would not bound a hang.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (hub_.Snapshot().Stage != stages::kRepairingAdapter &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(hub_.Snapshot().Stage, stages::kRepairingAdapter);
  ctx.cancel();
  auto r = start.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kCancelledCode));
  // The service may have gone on with the start after the caller gave up, so a cancelled start
  // still sends StopTun. It is not logged as a failure, because the user asked for it.
  EXPECT_EQ(guard_->calls().back(), "StopTun");
  EXPECT_FALSE(hub_.Snapshot().TunUp);
  EXPECT_FALSE(logged("TUN не запустился: "));
}

TEST_F(ControlTest, AResetInTunnelModeWithTheKillSwitchOnKeepsBoth) {
  mode("tun", true);
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  ASSERT_TRUE(c.startTunnel(ctx, gen, Server("k1")).ok());
  size_t before = guard_->calls().size();
  auto [ctx2, gen2] = hub_.begin();
  // A reset clears the way for the next connect. With the kill switch wanted, it sends the guard
  // nothing, so protection has no gap between the two sessions.
  c.resetTunnel(gen2);
  EXPECT_EQ(guard_->calls().size(), before) << "no StopTun, no Disable";
  EXPECT_TRUE(hub_.Snapshot().TunUp);
  EXPECT_TRUE(hub_.Snapshot().KillSwitchOn);
  c.stopTunnel(gen2, false);
  EXPECT_TRUE(c.tunActive()) << "a part stop leaves the tunnel";

  // Off the setting, a reset releases the kill switch but keeps the tunnel.
  mode("tun", false);
  // The setting is read at the time of the reset, not remembered from the start: turning it off in
  // between is enough for Disable to be sent.
  c.resetTunnel(gen2);
  EXPECT_EQ(guard_->calls().back(), "Disable");
  EXPECT_FALSE(hub_.Snapshot().KillSwitchOn);
  EXPECT_TRUE(hub_.Snapshot().TunUp);
}

TEST_F(ControlTest, SwitchingToProxyModeStopsTheTunnelAndStartsTheOwnCore) {
  mode("tun");
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  ASSERT_TRUE(c.startTunnel(ctx, gen, Server("k1")).ok());
  mode("proxy");
  // The mode changed under a running tunnel, so the start has to take that tunnel down as well as
  // launch its own core; otherwise both would run at once.
  ASSERT_TRUE(c.startTunnel(ctx, gen, Server("k1")).ok());
  auto calls = guard_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "StopTun"), calls.end());
  EXPECT_FALSE(hub_.Snapshot().TunUp);
  EXPECT_FALSE(c.tunActive());
  EXPECT_TRUE(c.currentProc());
}

TEST_F(ControlTest, ATunnelIsReusableOnlyForItsServerWithItsPortOpen) {
  mode("tun");
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  // The pair is the tunnel's port and whether it can be reused. No tunnel, or one for another
  // server, gives port 0; the right server gives the real port, but false while nothing listens on
  // it.
  EXPECT_EQ(c.tunReusable("k1"), std::make_pair(int64_t{0}, false));
  ASSERT_TRUE(c.startTunnel(ctx, gen, Server("k1")).ok());
  EXPECT_EQ(c.tunReusable("k2"), std::make_pair(int64_t{0}, false));
  // The double's tunnel listens nowhere.
  EXPECT_EQ(c.tunReusable("k1"), std::make_pair(hub_.Snapshot().SocksPort, false));
}

TEST_F(ControlTest, TheGuardUpdateHookRunsOnlyWithNoTunnelAndNoKillSwitch) {
  mode("tun");
  int calls = 0;
  hooks_.BeforeTun = [&](const Context&, const std::function<void(std::string)>& progress) {
    ++calls;
    progress("Обновляем помощника Windows");
  };
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  ASSERT_TRUE(c.startTunnel(ctx, gen, Server("k1")).ok());
  EXPECT_EQ(calls, 1);
  // What the hook passes to progress is shown as a connection stage, hence the "· " mark in the
  // log.
  EXPECT_TRUE(logged("· Обновляем помощника Windows"));
  ASSERT_TRUE(c.startTunnel(ctx, gen, Server("k2")).ok());
  EXPECT_EQ(calls, 1) << "the tunnel is up";
  c.stopTunnel(gen, true);
  mode("tun", true);
  ASSERT_TRUE(c.protect(ctx, gen, false).ok());  // nothing in tunnel mode
  // The second run of the hook happens here, as the full stop left neither tunnel nor switch. The
  // k2 start finds the tunnel up. After markTunDown the tunnel is gone but the switch is still
  // armed, so the k3 start skips the hook too and the count stays 2.
  ASSERT_TRUE(c.startTunnel(ctx, gen, Server("k1")).ok());
  ASSERT_TRUE(c.startTunnel(ctx, gen, Server("k2")).ok());
  c.markTunDown(gen);
  ASSERT_TRUE(c.startTunnel(ctx, gen, Server("k3")).ok());
  EXPECT_EQ(calls, 2) << "once more with nothing up; never while the kill switch is on";
}

TEST_F(ControlTest, AKillSwitchThatCannotBeArmedIsAGuardError) {
  mode("proxy", true);
  guard_->enableError = Error("WFP занят");
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  auto st = c.protect(ctx, gen, false);
  ASSERT_FALSE(st.ok());
  // Guard errors form a class of their own, so a caller can tell a failed kill switch from a
  // failed server.
  EXPECT_TRUE(isGuardError(st.error()));
  EXPECT_EQ(st.error().text(), "не удалось включить блокировку трафика мимо VPN: WFP занят");
  guard_->ready = false;
  EXPECT_EQ(c.protect(ctx, gen, false).error().text(),
            "помощник блокировки недоступен. Установите его заново в настройках или выключите "
            "блокировку");
  // Neither failure may leave the snapshot claiming protection that was not armed.
  EXPECT_FALSE(hub_.Snapshot().KillSwitchOn);
}

TEST_F(ControlTest, AProxyThatCannotBeSetSaysSo) {
  Control& c = make();
  auto [ctx, gen] = hub_.begin();
  ASSERT_TRUE(c.startTunnel(ctx, gen, Server("k1")).ok());
  // Set only after the core is up, so the failure can come from nothing but pointing the proxy.
  proxy_.writeError = Error("схема не установлена");
  EXPECT_EQ(c.protect(ctx, gen, true).error().text(),
            "не удалось включить системный прокси: схема не установлена");
}

// Two connects: the first task is superseded while (or after) it starts its core, and stops on
// its way out; the second task's core must keep running.
TEST_F(ControlTest, AStaleTasksStopNeverStopsTheCurrentCore) {
  Control& c = make();
  auto [ctx1, gen1] = hub_.begin();
  ASSERT_TRUE(c.startTunnel(ctx1, gen1, Server("k1")).ok());
  auto [ctx2, gen2] = hub_.begin();
  c.resetTunnel(gen2);
  auto socks = c.startTunnel(ctx2, gen2, Server("k2"));
  ASSERT_TRUE(socks.ok());
  ASSERT_TRUE(c.protect(ctx2, gen2, true).ok());
  // Both late calls carry the first generation while the core belongs to the second, so neither
  // may touch the core, its port or the proxy.
  c.resetTunnel(gen1);
  c.stopTunnel(gen1, true);
  EXPECT_TRUE(c.currentProc());
  EXPECT_TRUE(core::PortOpen(static_cast<int>(*socks)));
  EXPECT_TRUE(sysproxy::PointsAt(proxy_, hub_.Snapshot().HTTPPort));
  // A superseded task may not start a core either, and its refusal must leave the k2 core
  // listening.
  EXPECT_FALSE(c.startTunnel(ctx1, gen1, Server("k1")).ok());
  EXPECT_TRUE(core::PortOpen(static_cast<int>(*socks)));
  c.stopTunnel(0, true);  // a disconnect stops whatever runs
  EXPECT_FALSE(core::PortOpen(static_cast<int>(*socks)));
}

// A disconnect raises the generation and stops everything without starting a core; the task it
// superseded may still be on its way to pointing the proxy, which must then do nothing.
TEST_F(ControlTest, AProtectAfterADisconnectsStopNeitherArmsNorPoints) {
  mode("proxy", true);
  Control& c = make();
  auto [ctx1, gen1] = hub_.begin();
  ASSERT_TRUE(c.startTunnel(ctx1, gen1, Server("k1")).ok());
  auto [ctx2, gen2] = hub_.begin();
  c.stopTunnel(gen2, true);
  // Counted after the stop, which itself writes the proxy back and calls the guard; from here on
  // any increase comes from the stale protect.
  const int writes = proxy_.writes;
  const size_t calls = guard_->calls().size();
  EXPECT_FALSE(c.protect(ctx1, gen1, true).ok());
  EXPECT_EQ(proxy_.writes, writes) << "the proxy never names the stopped core";
  EXPECT_EQ(proxy_.state, sysproxy::testing::UsersManualProxy());
  EXPECT_EQ(guard_->calls().size(), calls) << "nor is the kill switch armed again";
  EXPECT_FALSE(hub_.Snapshot().KillSwitchOn);
}

TEST_F(ControlTest, RacingConnectsLeaveTheLaterOnesCoreRunning) {
  Control& c = make();
  // How the two threads interleave differs from run to run, so several rounds give the race more
  // chances. The core of one round is still running when the next begins.
  for (int round = 0; round < 5; ++round) {
    // The first task's start races the second connect; its stop comes once the second task
    // has its core, as a task that notices its cancellation late.
    auto [ctx1, gen1] = hub_.begin();
    // Holds the first task's stop until the second start has returned. It is made anew each round,
    // as a promise can be fulfilled only once.
    std::promise<void> secondStarted;
    auto first = std::async(std::launch::async, [&, ctx1 = ctx1, gen1 = gen1] {
      (void)c.startTunnel(ctx1, gen1, Server("k1"));
      secondStarted.get_future().wait();
      c.stopTunnel(gen1, true);
    });
    auto [ctx2, gen2] = hub_.begin();
    c.resetTunnel(gen2);
    auto socks = c.startTunnel(ctx2, gen2, Server("k2"));
    // This and first.get() come before the assertions. An ASSERT that returned earlier would
    // destroy the async future, whose destructor waits for the task, while the task waited for a
    // promise nobody would keep.
    secondStarted.set_value();
    first.get();
    ASSERT_TRUE(socks.ok()) << socks.error().text();
    EXPECT_TRUE(core::PortOpen(static_cast<int>(*socks))) << "round " << round;
    EXPECT_TRUE(c.currentProc()) << "round " << round;
  }
}

TEST(EngineRecoverProxyTest, PutsBackTheProxyACrashedRunLeft) {
  testsupport::TempDir data;
  testsupport::ScopedEnv dataDir("TARNWICK_DATA_DIR", data.path());
  auto store = store::Store::Open();
  auto proxy = std::make_shared<sysproxy::testing::MemorySettings>();
  proxy->state = sysproxy::testing::UsersManualProxy();
  sysproxy::testing::CountingNets nets;
  {
    // Plays the crashed run: it points the proxy and goes out of scope with no restore requested,
    // leaving its record in the data directory.
    sysproxy::Restorer crashed(*proxy, data.path(), nets.nets());
    ASSERT_TRUE(crashed.applyProxy(10809, 10808).ok());
  }
  // The engine shares the crashed run's data directory, proxy settings and networks, which is how
  // it can find the record and the state to undo.
  Options o{data.path() + "/logs/tarnwick.log"};
  o.proxySettings = proxy;
  o.proxyNets = nets.nets();
  auto engine = Engine::New(*store, nullptr, nullptr, o).value();
  engine->RecoverProxy();
  EXPECT_EQ(proxy->state, sysproxy::testing::UsersManualProxy());
  EXPECT_NE(engine->log().Text().find("Системный прокси возвращён после аварийного завершения"),
            std::string::npos);
  // The record must go once used, or a later recovery would put these old settings over whatever
  // the user has chosen since.
  EXPECT_FALSE(data.exists(sysproxy::kRecordName));
}

}  // namespace
}  // namespace tw::engine
