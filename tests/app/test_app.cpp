// The application on the window's fake, a real engine, store and updater in a temporary data
// folder, the manual clock, and loopback stand-ins for everything outside.
#include "app/app.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/servers.h"
#include "engine/snapshot.h"
#include "host/fake_host.h"
#include "model/model.h"
#include "support/collector.h"
#include "support/mirror.h"
#include "support/panel.h"
#include "support/support.h"
#include "sysproxy/fixture.h"
#include "sysproxy/restore.h"
#include "sysproxy/sysproxy.h"
#include "util/file.h"

#include "app/guard_fixture.h"
#include "app_fixture.h"
#include "update/fixture.h"

namespace tw::app {
namespace {

using namespace std::chrono_literals;
using apptest::AppTest;
using apptest::FakeWindow;
using apptest::Flags;

// The loops of start-up asleep on the clock once it has returned: the subscription refresh, the
// health reports, the catalogue, the usage ping, the window watcher and the Guard refresh.
constexpr size_t kLoopsAsleepAtStart = 6;

// Every step start-up takes leaves a trace: the desktop's calls and the tray in the journal, the
// engine's log lines in their order, the start-up record's signal, the events on the window.
// What each trace shows of the steps before and after it is taken at the moment it is made.
TEST_F(AppTest, StartUpTakesItsStepsInOrderAndAnswersTheStartUpRecordOnlyOnceMade) {
  make({.selected = false, .fatal = true}, [](store::Settings& s) { s.Autostart = true; });
  data.write("crash.txt", "2026-12-16 01:02:03 0.9\nпаника: boom\n\ntrace\n");
  {
    // A run that died with the desktop pointed at it.
    auto proxy = sysproxy::SystemSettings();
    sysproxy::Restorer crashed(*proxy, data.path(), nets.nets());
    ASSERT_TRUE(crashed.applyProxy(testsupport::FreeLoopbackPort(), 1).ok());
  }
  ASSERT_TRUE(data.exists(sysproxy::kRecordName));
  struct Moment {
    std::string call;
    bool engine, started, crashMoved, proxyRecord, tray;
    std::string log;
    std::vector<std::string> events;
  };
  std::vector<Moment> moments;  // written only on the start-up thread
  desktop.onCall = [&](const std::string& call) {
    std::vector<std::string> events;
    for (const auto& [name, _] : host.events()) events.push_back(name);
    engine::Engine* e = app->engine();
    moments.push_back({call, e != nullptr, app->waitStarted(Context::background().withTimeout(0s)),
                       data.exists("crash-sent.txt"), data.exists(sysproxy::kRecordName),
                       tray != nullptr, e ? e->log().Text() : "", events});
  };
  EXPECT_FALSE(app->waitStarted(Context::background().withTimeout(1ms)));
  start();
  desktop.onCall = nullptr;
  EXPECT_TRUE(app->waitStarted(Context::background()));
  EXPECT_EQ(desktop.calls(),
            (std::vector<std::string>{"cleanup", "scheme", "autostart?", "autostart on", "tray"}));
  ASSERT_EQ(moments.size(), 5u);

  // The clean-up of update files comes first: no store, engine or start-up record yet.
  EXPECT_FALSE(moments[0].engine);
  EXPECT_FALSE(moments[0].started);
  EXPECT_FALSE(moments[0].crashMoved);
  EXPECT_TRUE(moments[0].proxyRecord);

  // By the link scheme: the engine with its updater, the start-up record answered, then in the
  // log the first line, the core's failure, the crash of the run before and the proxy it left.
  const Moment& scheme = moments[1];
  EXPECT_TRUE(scheme.engine);
  EXPECT_TRUE(scheme.started);
  EXPECT_TRUE(scheme.crashMoved);
  EXPECT_FALSE(scheme.proxyRecord);
  EXPECT_FALSE(scheme.tray);
  const std::vector<size_t> lines = {
      scheme.log.find(brand::Current().Name + " 1.0.0, ядро "),
      scheme.log.find("Не удалось подготовить ядро: "), scheme.log.find("Программа упала: boom"),
      scheme.log.find("Системный прокси возвращён после аварийного завершения")};
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_NE(lines[i], std::string::npos) << i << "\n" << scheme.log;
    if (i > 0) {
      EXPECT_LT(lines[i - 1], lines[i]) << i << "\n" << scheme.log;
    }
  }
  EXPECT_NE(std::find(scheme.events.begin(), scheme.events.end(), "fatal"), scheme.events.end());

  // The autostart entry after the scheme, the tray after both.
  EXPECT_FALSE(moments[3].tray);
  EXPECT_EQ(moments[4].call, "tray");

  // The crash was reported under the engine's client name, which start-up set before.
  ASSERT_TRUE(collector.waitFor(2));
  bool crashReport = false;
  for (const auto& r : collector.received())
    crashReport = crashReport || (r.body.find(R"("kind":"startup_crash")") != std::string::npos &&
                                  r.body.find("tarnwick-desktop") != std::string::npos);
  EXPECT_TRUE(crashReport);
  // The start-up failed: no automatic connect, and the loops run all the same.
  EXPECT_EQ(events("state", R"("conn":"connecting")"), 0u);
  EXPECT_TRUE(clock->waitForSleepers(kLoopsAsleepAtStart, Context::background().withTimeout(60s)));
  app->shutdown(host);
  EXPECT_EQ(desktop.calls().back(), "tray closed");
}

// With a start that connects: the tray is there before the connect begins.
TEST_F(AppTest, TheAutomaticConnectComesAfterTheTray) {
  make({.autoConnect = true});
  std::vector<std::string> eventsAtTray;
  desktop.onCall = [&](const std::string& call) {
    if (call != "tray") return;
    for (const auto& [name, payload] : host.events())
      eventsAtTray.push_back(ojson::Encode(payload).value());
  };
  start();
  desktop.onCall = nullptr;
  for (const std::string& e : eventsAtTray)
    EXPECT_EQ(e.find(R"("conn":"connecting")"), std::string::npos) << e;
  EXPECT_GE(events("state", R"("conn":"connecting")"), 1u);
}

TEST_F(AppTest, AFailedCoreUnpackingIsFatalReportedAndConnectsNothing) {
  make({.autoConnect = true, .fatal = true});
  start();
  EXPECT_EQ(app->fatal().rfind("Не удалось подготовить ядро: ", 0), 0u) << app->fatal();
  EXPECT_EQ(events("fatal", "Не удалось подготовить ядро: "), 1u);
  ASSERT_TRUE(collector.waitFor(1));
  bool other = false;
  for (const auto& r : collector.received())
    other = other || r.body.find(R"("kind":"other")") != std::string::npos;
  EXPECT_TRUE(other);
  EXPECT_EQ(events("state", R"("conn":"connecting")"), 0u);
  // The tray and the loops still run.
  EXPECT_NE(tray, nullptr);
  EXPECT_TRUE(clock->waitForSleepers(3, Context::background().withTimeout(30s)));
}

TEST_F(AppTest, TheAutomaticConnectFollowsItsTruthTable) {
  std::vector<std::pair<Flags, bool>> cases = {
      {{.selected = false,
        .reconnect = true,
        .autoConnect = true,
        .autostart = true,
        .wasConnected = true},
       false},
      {{.reconnect = true,
        .autoConnect = true,
        .autostart = true,
        .wasConnected = true,
        .fatal = true},
       false},
  };
  for (int bits = 0; bits < 16; ++bits) {
    Flags f{.reconnect = bool(bits & 1),
            .autoConnect = bool(bits & 2),
            .autostart = bool(bits & 4),
            .wasConnected = bool(bits & 8)};
    cases.emplace_back(f, f.reconnect || f.autoConnect || (f.autostart && f.wasConnected));
  }
  for (const auto& [f, connects] : cases) {
    TearDown();
    std::error_code ec;
    std::filesystem::remove_all(data.file("core"), ec);
    std::filesystem::remove(data.file("state.json"), ec);
    host::FakeHost fresh;
    make(f);
    app->startup(Context::background(), fresh);
    bool connecting = false;
    for (const auto& [ev, payload] : fresh.events())
      connecting = connecting || (ev == "state" &&
                                  ojson::Encode(payload).value().find(R"("conn":"connecting")") !=
                                      std::string::npos);
    EXPECT_EQ(connecting, connects)
        << f.selected << f.reconnect << f.autoConnect << f.autostart << f.wasConnected << f.fatal;
    EXPECT_EQ(app->hidden(), f.autostart);
    app->shutdown(fresh);
    app.reset();
  }
}

// Every loop of start-up asleep on the clock: the refresh, the health reports, the catalogue,
// the usage ping, the window watcher and the Guard refresh; until 1.5 s also the network mode's
// first look.
constexpr size_t kLoopsAsleep = 6;

// The application started on a panel's subscription of one server.
class LoopsTest : public AppTest {
 protected:
  void startOnPanel(std::vector<std::pair<std::string, std::string>> headers = {}) {
    testsupport::PanelStandIn::Reply body;
    body.body = "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:1#A\n";
    body.headers = std::move(headers);
    panel.serve("/sub", body);
    make({.selected = false});
    {
      auto store = store::Store::Open();
      model::Subscription sub;
      sub.URL = panel.url("/sub");
      EXPECT_TRUE(store->Upsert(sub, 1).ok());
    }
    start();
  }
  size_t usagePings() {
    size_t n = 0;
    for (const auto& r : collector.received()) n += r.path == "/s/e";
    return n;
  }

  testsupport::PanelStandIn panel;
};

TEST_F(LoopsTest, EachBackgroundTaskRunsFirstAtItsTime) {
  startOnPanel();
  const auto catalogueRan = [&] {
    return app->engine()->log().Text().find("Каталог правил") != std::string::npos;
  };
  struct Step {
    std::chrono::milliseconds at;  // since start-up
    int refreshes;
    bool catalogue;
    size_t usage;
  };
  const Step steps[] = {{2900ms, 0, false, 0}, {3s, 1, false, 0},     {19900ms, 1, false, 0},
                        {20s, 1, true, 0},     {59900ms, 1, true, 0}, {60s, 1, true, 1}};
  std::chrono::milliseconds now{0};
  ASSERT_TRUE(clock->waitForSleepers(kLoopsAsleep + 1, Context::background().withTimeout(60s)));
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at.count()) + " мс");
    ASSERT_TRUE(clock->waitForSleepers(kLoopsAsleep, Context::background().withTimeout(60s)));
    clock->advance(step.at - now);
    now = step.at;
    // What a task does once woken takes real time; what must not happen is checked after
    // every loop is asleep again.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return panel.requests("/sub") >= step.refreshes && catalogueRan() == step.catalogue &&
                 usagePings() >= step.usage;
        },
        60s));
    ASSERT_TRUE(clock->waitForSleepers(kLoopsAsleep, Context::background().withTimeout(60s)));
    EXPECT_EQ(panel.requests("/sub"), step.refreshes);
    EXPECT_EQ(usagePings(), step.usage);
  }
}

// Past their first runs: the refresh looks every 5 minutes and fetches a subscription once its
// hour is up, the usage ping looks every 3 hours and sends once a local day (UTC's here: the
// first ping's day ends within 2 hours), and the catalogue check looks every hour but checks
// once a day. A step waits until what it woke has done its work; the steps are laid so that a
// loop going back to sleep only after the next jump would still wake where the step says.
TEST_F(LoopsTest, EachBackgroundTaskComesBackAtItsPeriod) {
  testsupport::ScopedEnv utc("TZ", "UTC");
  tzset();
  startOnPanel();
  const auto catalogueChecks = [&] {
    const std::string log = app->engine()->log().Text();
    size_t n = 0;
    for (size_t at = log.find("Каталог правил"); at != std::string::npos;
         at = log.find("Каталог правил", at + 1))
      ++n;
    return n;
  };
  // What the refresh and the usage ping do last at a step of theirs: the refreshing mark cleared
  // once the answer is stored, the day of the ping written.
  const auto settled = [&](bool fetches, bool sends) {
    const auto subs = app->engine()->Subscriptions();
    if (fetches && (subs.empty() || subs[0].Refreshing)) return false;
    const std::time_t t = static_cast<std::time_t>(clock->unixMillis() / 1000);
    std::tm day{};
    gmtime_r(&t, &day);
    char today[16];
    std::strftime(today, sizeof today, "%Y-%m-%d", &day);
    return !sends || data.read("usage-day").find(today) != std::string::npos;
  };
  struct Step {
    std::chrono::seconds at;  // since start-up
    int refreshes;            // -1: past what the steps lay out for the refresh
    size_t catalogue, usage;
    bool fetches, sends;  // the refresh fetches, the usage ping is sent at this step
  };
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  const Step steps[] = {
      {seconds(3), 1, 0, 0, true, false},  // the first runs
      {seconds(20), 1, 1, 0, false, false},
      {seconds(60), 1, 1, 1, false, true},
      {minutes(4), 1, 1, 1, false, false},
      {seconds(3) + minutes(60), 2, 1, 1, true, false},
      {seconds(60) + hours(3) - seconds(1), -1, 1, 1, false, false},
      {seconds(60) + hours(3), -1, 1, 2, false, true},
      {seconds(20) + hours(24), -1, 2, 2, false, false},
  };
  std::chrono::seconds now{0};
  ASSERT_TRUE(clock->waitForSleepers(kLoopsAsleep + 1, Context::background().withTimeout(60s)));
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at.count()) + " с");
    clock->advance(step.at - now);
    now = step.at;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return panel.requests("/sub") >= step.refreshes && catalogueChecks() >= step.catalogue &&
                 usagePings() >= step.usage && settled(step.fetches, step.sends);
        },
        60s))
        << panel.requests("/sub") << " " << catalogueChecks() << " " << usagePings();
    ASSERT_TRUE(clock->waitForSleepers(kLoopsAsleep, Context::background().withTimeout(60s)));
    if (step.refreshes >= 0) {
      EXPECT_EQ(panel.requests("/sub"), step.refreshes);
    }
    EXPECT_EQ(catalogueChecks(), step.catalogue);
    EXPECT_EQ(usagePings(), step.usage);
  }
}

// The health reports pass first 3 minutes after start-up and then every minute, sending the
// subscription's report once the interval its panel asked for is up (5 minutes here: the pass
// of every minute is a step, as a loop sleeps anew from the time it woke); the Guard refresh
// asks the service 5 s after start-up and then every 30 minutes. The build is of the
// release edition with an update channel, or the refresh would have nothing to ask.
TEST_F(LoopsTest, TheHealthReportsAndTheGuardRefreshComeAtTheirPeriods) {
  testing::GuardStandIn service(data.file("guard.sock"), 9, "1.0.0");
  tune = [&](AppOptions& o) {
    update::Settings build;
    build.Version = "1.0.0";
    build.Mirrors = "http://127.0.0.1:" + std::to_string(dead.port());
    build.PublicKey = update::TestChannel().key.publicKeyBase64();
    o.feed = update::MakeFeed(build, brand::Release(), clock);
    // A report says the network's mode; an outside site that answers settles it at once, where
    // without one the look would wait on the test's clock.
    o.engine.endpoints.foreignSites = {site.url("/generate_204")};
  };
  startOnPanel({{"tarnwick-health-report", "300"}});
  const auto reports = [&] {
    size_t n = 0;
    for (const auto& e : app->engine()->HealthLog()) n += !e.Manual;
    return n;
  };
  const auto asked = [&] { return static_cast<size_t>(service.asked("ping")); };
  struct Step {
    std::chrono::seconds at;  // since start-up
    size_t reports;
    bool guardAsked;  // the service was asked at this step
  };
  using std::chrono::minutes, std::chrono::seconds;
  const Step steps[] = {
      {seconds(4), 0, false},
      {seconds(5), 0, true},
      {seconds(179), 0, false},
      {seconds(180), 1, false},
      {seconds(240), 1, false},
      {seconds(300), 1, false},
      {seconds(360), 1, false},
      {seconds(420), 1, false},
      {seconds(479), 1, false},
      {seconds(480), 2, false},
      // The pass the jump wakes sends the report due since 780 s.
      {seconds(5) + minutes(30) - seconds(1), 3, false},
      {seconds(5) + minutes(30), 3, true},
  };
  // Every loop asleep, and the updater's checks beside them. The network mode's first look
  // sleeps on the clock only until the outside site answers; it must be over before the count
  // says the loops sleep.
  constexpr size_t kAsleep = kLoopsAsleep + 1;
  std::chrono::seconds now{0};
  size_t askedBefore = 0;
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return app->engine()->NetworkMode() == "normal"; }, 60s));
  ASSERT_TRUE(clock->waitForSleepers(kAsleep, Context::background().withTimeout(60s)));
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at.count()) + " с");
    clock->advance(step.at - now);
    now = step.at;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return reports() >= step.reports && (!step.guardAsked || asked() > askedBefore); },
        60s))
        << reports() << " " << asked();
    ASSERT_TRUE(clock->waitForSleepers(kAsleep, Context::background().withTimeout(60s)));
    EXPECT_EQ(reports(), step.reports);
    EXPECT_EQ(asked() > askedBefore, step.guardAsked) << asked();
    askedBefore = asked();
  }
}

// The start-up ping waits for the connection to settle, at most 60 s. The connect is held in
// "connecting" by its subscription refresh, which the panel holds until the test releases it.
struct StartupPingCase {
  const char* name;
  bool connecting;               // an automatic connect holds the state
  std::chrono::milliseconds at;  // when the connect settles (or, without one, the first look)
  bool pings;
};

class StartupPingTest : public AppTest, public ::testing::WithParamInterface<StartupPingCase> {};

TEST_P(StartupPingTest, PingsOnceTheConnectionSettlesWithinAMinute) {
  const StartupPingCase c = GetParam();
  std::string swept;
  testsupport::PanelStandIn panel;
  testsupport::PanelStandIn::Reply body;
  body.body =
      "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:" + std::to_string(dead.port()) +
      "#A\n";
  panel.serve("/sub", body);
  panel.hold("/sub");
  make({.selected = false}, [&](store::Settings& s) { s.PingOnStart = "all"; });
  {
    auto store = store::Store::Open();
    model::Subscription sub;
    sub.URL = panel.url("/sub");
    model::ServerConfig server;
    server.Name = "A";
    server.Protocol = "VLESS";
    server.Address = "127.0.0.1";
    server.Port = dead.port();
    server.UUID = "11111111-2222-3333-4444-555555555555";
    sub.Servers = {server};
    EXPECT_TRUE(store->Upsert(sub, 1).ok());
    const std::string key = engine::serverKeys(sub).at(0);
    store->UpdateSettings([&](store::Settings& s) {
      s.SelectedKey = c.connecting ? key : "";
      s.AutoConnect = c.connecting;
    });
    // Only a sweep pings this one: a connect records the result of its own server alone.
    model::Subscription other;
    other.URL = "local:другие";
    server.Name = "B";
    other.Servers = {server};
    EXPECT_TRUE(store->Upsert(other, 2).ok());
    swept = engine::serverKeys(other).at(0);
  }
  start();
  // Every loop, the network mode's first look and the ping's own wait asleep.
  ASSERT_TRUE(clock->waitForSleepers(kLoopsAsleep + 2, Context::background().withTimeout(60s)));
  const auto sweptOne = [&] { return app->engine()->Pings().count(swept) > 0; };
  if (c.connecting) {
    ASSERT_TRUE(panel.waitHeld("/sub", 1, 60s));
    clock->advance(c.at);
    ASSERT_TRUE(clock->waitForSleepers(kLoopsAsleep, Context::background().withTimeout(60s)));
    panel.release();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return app->engine()->Snapshot().Conn == engine::Conn::Connected; }, 60s))
        << app->engine()->log().Text();
    clock->advance(250ms);  // the ping's next look, had it one
    ASSERT_TRUE(clock->waitForSleepers(kLoopsAsleep, Context::background().withTimeout(60s)));
  } else {
    clock->advance(c.at - 100ms);
    ASSERT_TRUE(clock->waitForSleepers(kLoopsAsleep + 1, Context::background().withTimeout(60s)));
    EXPECT_FALSE(sweptOne()) << "pinged before 1.5 s";
    clock->advance(100ms);
  }
  if (c.pings) {
    EXPECT_TRUE(testsupport::WaitUntil(sweptOne, 60s));
  } else {
    // A sweep of the start-up would still run or have left its result.
    EXPECT_FALSE(sweptOne());
    EXPECT_TRUE(app->engine()->PingQuiet("")) << "a start-up sweep runs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupPingTest,
    ::testing::Values(StartupPingCase{"DisconnectedFromTheStart", false, 1500ms, true},
                      StartupPingCase{"SettledAtFiftySeconds", true, 50s, true},
                      StartupPingCase{"SettledAtSeventySeconds", true, 70s, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, TheMadeWindowShrinksOnlyOnASmallScreen) {
  make({.selected = false});
  start();
  host.setScreens({{0, 0, 1920, 1080, true, true}});
  app->hooks().windowMade(host);
  EXPECT_EQ(host.size(), std::make_pair(1200, 760));
  host.setScreens({{0, 0, 1920, 1080, false, false}, {1920, 0, 1366, 768, true, false}});
  app->hooks().windowMade(host);
  EXPECT_EQ(host.size(), std::make_pair(980, 660));
}

TEST_F(AppTest, ClosingHidesToTheTrayUnlessOffOrQuitting) {
  make({.selected = false});
  start();
  EXPECT_TRUE(app->beforeClose(host));
  EXPECT_TRUE(app->hidden());
  app->engine()->UpdateSettings([](store::Settings& s) { s.CloseToTray = false; });
  EXPECT_FALSE(app->beforeClose(host));
  app->engine()->UpdateSettings([](store::Settings& s) { s.CloseToTray = true; });
  app->quit();
  EXPECT_FALSE(app->beforeClose(host));
  EXPECT_TRUE(host.quitAsked());
}

TEST_F(AppTest, ClosingToTheTrayTellsWhereTheProgramWentOnceAndTheTrayStillFollows) {
  make({.selected = false});
  start();
  EXPECT_TRUE(app->beforeClose(host));
  EXPECT_TRUE(app->beforeClose(host));
  app->trayHint();
  {
    std::lock_guard l(notices.mu);
    ASSERT_EQ(notices.shown.size(), 1u);
    EXPECT_EQ(notices.shown[0].title, brand::Current().Name + " свёрнут");
  }
  EXPECT_TRUE(app->engine()->Settings().TrayHintShown);
  EXPECT_GE(events("settings", R"("trayHintShown":true)"), 1u);
  // Hidden, the state still reaches the tray.
  const int before = tray->states;
  app->emit("state", engine::ToJson(app->engine()->Snapshot()));
  EXPECT_EQ(tray->states, before + 1);
}

TEST_F(AppTest, ASecondLaunchSendsEachLinkThenShowsTheWindow) {
  make({.selected = false});
  start();
  app->uiReady();  // the page listens
  app->setHidden(true);
  app->secondInstance(
      {"tarnwick://add/https://one.example/a", "--autostart", "tarnwick://https://two.example/b"});
  EXPECT_EQ(events("import", "one.example"), 1u);
  EXPECT_EQ(events("import", "two.example"), 1u);
  EXPECT_FALSE(app->hidden());
}

// The window goes once the host's main loop has ended, just after shutdown: from then on
// nothing the program still does may reach it, neither an event nor a show.
TEST_F(AppTest, AfterShutdownNothingReachesTheWindow) {
  make({.selected = false});
  start();
  app->shutdown(host);
  const size_t before = host.events().size();
  const size_t calls = host.calls().size();
  app->setHidden(true);
  app->secondInstance({"tarnwick://add/https://one.example/a"});
  app->quit();
  EXPECT_EQ(host.events().size(), before);
  EXPECT_EQ(events("import"), 0u);
  EXPECT_EQ(host.calls().size(), calls);
  EXPECT_FALSE(host.quitAsked());
  EXPECT_TRUE(app->hidden());
}

TEST_F(AppTest, TwoThreadsSyncingAcrossOneChangeSendOneWindowEventAndOneReplay) {
  make({.selected = false});
  auto fake = std::make_shared<FakeWindow>();
  window.Register(fake);
  start();
  // Once the watcher's own poll sleeps, only the two threads below sync the window.
  ASSERT_TRUE(watcherAsleep());
  for (int round = 0; round < 50; ++round) {
    fake->visible_ = false;
    app->syncWindow();
    app->emit("traffic", ojson::Value(round));
    const size_t before = events("window", "active"), traffic = events("traffic");
    fake->visible_ = true;
    std::thread a([&] { app->syncWindow(); }), b([&] { app->syncWindow(); });
    a.join();
    b.join();
    ASSERT_EQ(events("window", "active"), before + 1);
    ASSERT_EQ(events("traffic"), traffic + 1);
  }
}

// A ping dropped while the window was hidden brings the whole table back as the text its tree
// would give.
TEST_F(AppTest, TheTableThatComesBackWithTheWindowIsTheTreesText) {
  data.write("pings.json", R"({"k1":{"ms":12,"jitter":3,"error":"","pending":false,"at":5},)"
                           R"("k2":{"ms":0,"jitter":-1,"error":"сервер <не> ответил","at":7,)"
                           R"("exitCc":"DE","exitLocation":"Zürich 🇨🇭"}})");
  make({.selected = false});
  auto fake = std::make_shared<FakeWindow>();
  window.Register(fake);
  start();
  ASSERT_EQ(app->engine()->Pings().size(), 2u);
  fake->visible_ = false;
  app->syncWindow();
  app->emit("ping", ojson::Object{{"key", "k1"}});
  fake->visible_ = true;
  app->syncWindow();
  std::vector<ojson::Value> tables;
  for (const auto& [name, payload] : host.events())
    if (name == "pings") tables.push_back(payload);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_TRUE(tables[0].isEncoded());
  EXPECT_EQ(ojson::Encode(tables[0]).value(),
            ojson::Encode(engine::ToJson(app->engine()->Pings())).value());
}

TEST_F(AppTest, APendingCrashIsMovedAsideAndNotSentWhileStatisticsAreOff) {
  make({.selected = false}, [](store::Settings& s) { s.NoUsageStats = true; });
  data.write("crash.txt", "2026-12-16 01:02:03 0.9\nпаника: boom\n\ntrace\n");
  start();
  EXPECT_FALSE(data.exists("crash.txt"));
  EXPECT_TRUE(data.exists("crash-sent.txt"));
  EXPECT_NE(app->engine()->log().Text().find("Программа упала: boom"), std::string::npos);
  app->shutdown(host);
  EXPECT_TRUE(collector.received().empty());
}

// The window's thread may shut the program down at any moment of start-up, which runs on a
// thread of the window's: a quit in the first half second of a start that connects. Each round
// quits at another step of start-up, drawn with a fixed seed among the marks start-up leaves on
// its way (the desktop's calls, the tray, every event on the window); the close request and the
// quit come first, as from the window's thread, then shutdown, then the end of start-up's
// context, as the window does it. Nothing may crash or race (the thread sanitizer's build runs
// this too), and what start-up made by then is taken down.
TEST_F(AppTest, AQuitAtAnyStepOfStartUpWaitsForItAndTakesDownWhatItMade) {
  std::mt19937 draw(63);
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    const int quitAt = std::uniform_int_distribution<int>(0, 14)(draw);
    SCOPED_TRACE("round " + std::to_string(round) + ", quit at mark " + std::to_string(quitAt));
    TearDown();
    desktop.onCall = nullptr;
    std::error_code ec;
    std::filesystem::remove(data.file("state.json"), ec);
    auto page = std::make_unique<apptest::HookedHost>();
    const size_t callsBefore = desktop.calls().size();
    make({.autoConnect = true}, [](store::Settings& s) { s.CloseToTray = true; });

    std::mutex mu;
    std::condition_variable cv;
    int marks = 0;
    bool quitNow = false;
    const auto mark = [&] {
      std::lock_guard l(mu);
      if (marks++ == quitAt) quitNow = true;
      cv.notify_all();
    };
    desktop.onCall = [&](const std::string&) { mark(); };
    page->onEmit = [&](std::string_view, const ojson::Value&) { mark(); };
    const Context window = Context::background().withCancel();
    std::thread startup([&] {
      app->startup(window, *page);
      std::lock_guard l(mu);
      quitNow = true;  // the draw fell past the marks this start left
      cv.notify_all();
    });
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return quitNow; });
    }
    app->beforeClose(*page);
    app->quit();
    app->shutdown(*page);
    window.cancel();
    startup.join();
    // Start-up returned before shutdown went on: what it made is down.
    const std::vector<std::string> all = desktop.calls();
    const std::vector<std::string> calls(all.begin() + static_cast<ptrdiff_t>(callsBefore),
                                         all.end());
    if (std::find(calls.begin(), calls.end(), "tray") != calls.end()) {
      EXPECT_EQ(calls.back(), "tray closed");
    }
    if (app->engine()) {
      auto proxy = sysproxy::SystemSettings();
      EXPECT_FALSE(sysproxy::PointsAt(*proxy, app->engine()->Settings().HTTPPort));
    }
    desktop.onCall = nullptr;
    app.reset();
  }
}

// A busy producer sends while the window comes back: what it sends once the replay of the held
// events has begun goes out behind them, so no older "speedtest" or "traffic" reaches the page
// after a newer one. The producer sends at the very moment the "window" event goes out.
TEST_F(AppTest, EventsSentWhileTheWindowComesBackGoOutBehindItsReplay) {
  make({.selected = false});
  auto fake = std::make_shared<FakeWindow>();
  window.Register(fake);
  apptest::HookedHost page;
  std::atomic<int> next{0};
  page.onEmit = [&](std::string_view name, const ojson::Value& payload) {
    if (name != "window" || !payload.isString() || payload.asString() != "active") return;
    std::thread producer([&] {
      const int n = ++next;
      app->emit("speedtest", ojson::Value(n));
      app->emit("traffic", ojson::Value(n));
    });
    producer.join();
  };
  app->startup(Context::background(), page);
  ASSERT_TRUE(watcherAsleep());
  for (int round = 0; round < 3; ++round) {
    fake->visible_ = false;
    app->syncWindow();
    const int n = ++next;
    app->emit("speedtest", ojson::Value(n));
    app->emit("traffic", ojson::Value(n));
    fake->visible_ = true;
    app->syncWindow();
  }
  for (const char* name : {"speedtest", "traffic"}) {
    std::vector<int64_t> seen;
    for (const auto& [ev, payload] : page.events())
      if (ev == name && payload.isNumber()) seen.push_back(std::stoll(payload.asNumber().text));
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5, 6})) << name;
  }
  app->shutdown(page);
  app.reset();
}

// An update's download still running when the program ends: its last "update" event, sent as
// the updater is taken down, goes through the sink and on to the tray's and the notices' side,
// which must still be there (the sanitizers' build shows a sink that is gone).
TEST_F(AppTest, AnUpdateEventSentAsTheUpdaterEndsFindsTheSinkStillThere) {
  update::TestChannel channel;
  testsupport::ScriptedServer mirror;
  channel.settings.Version = "1.0.0";
  channel.settings.Mirrors = mirror.url();
  const std::string build = "build 1.1.0";
  mirror.serve("/latest.json",
               testsupport::Reply(channel.latest(channel.manifest("1.1.0", build, "T-1.1.0"))));
  testsupport::Script exe = testsupport::Reply(build);
  exe.held = true;
  mirror.serve("/T-1.1.0", exe);
  tune = [&](AppOptions& o) {
    o.feed = update::MakeFeed(channel.settings, channel.edition, clock);
  };
  make({.selected = false});
  start();
  ASSERT_EQ(app->updater()->CheckNow().Status, "available");
  app->updater()->Install();
  ASSERT_TRUE(mirror.waitAsked("/T-1.1.0", 1, 60s));
  app->shutdown(host);
  app.reset();
  mirror.release("/T-1.1.0");
}

// The engine's hooks as the application sets them, seen in what the engine does: a tunnel's
// start first brings an older Guard service of the release edition up to the program's version,
// an error report carries the service's version, protocol and log, and a connect is refused
// while the other edition holds the VPN.
TEST_F(AppTest, TheEngineGetsItsGuardHooksFromTheApplication) {
  testing::GuardStandIn service(data.file("guard.sock"), 5, "0.9.0");
  testsupport::ScriptedServer mirror;
  mirror.serve("/v1.0.0/" + brand::Release().ExeName + ".sig", testsupport::Reply("SIG"));
  data.write("guard.log", "первая строка\nпомощник: туннель поднят\n");
  tune = [&](AppOptions& o) {
    update::Settings build;
    build.Version = "1.0.0";
    build.Mirrors = mirror.url();
    build.PublicKey = update::TestChannel().key.publicKeyBase64();
    o.feed = update::MakeFeed(build, brand::Release(), clock);
    o.guardLog = data.file("guard.log");
  };
  make({.selected = false}, [](store::Settings& s) { s.Mode = "tun"; });
  start();

  // ReportGuard and ReportExtra: the service's facts as the client last learnt them, its log.
  (void)app->guardControl().status(Context::background());
  app->engine()->ReportError("other", "проверка", "");
  ASSERT_TRUE(collector.waitFor(1));
  const std::string report = collector.received().back().body;
  EXPECT_NE(report.find(R"("guard":"0.9.0")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("guardProto":5)"), std::string::npos) << report;
  EXPECT_NE(report.find("помощник: туннель поднят"), std::string::npos) << report;

  // BeforeTun: the service is asked to update itself before the tunnel starts.
  const std::string key = app->engine()->Subscriptions().at(0).Servers.at(0).Key;
  app->engine()->Connect(key);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return service.asked("update") >= 1; }, 60s))
      << app->engine()->log().Text();
  EXPECT_GE(events("state", "Обновляем помощника Windows"), 1u);
  app->engine()->Disconnect();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return app->engine()->Snapshot().Conn == engine::Conn::Disconnected; }, 60s));

  // Rival: the desktop's proxy points at the other edition's port.
  service.stop();
  app->engine()->UpdateSettings([](store::Settings& s) { s.Mode = "proxy"; });
  auto proxy = sysproxy::SystemSettings();
  auto before = sysproxy::Current(*proxy);
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(sysproxy::Enable(*proxy, brand::Other().HTTPPort, brand::Other().HTTPPort + 1).ok());
  app->engine()->Connect(key);
  const bool refused = testsupport::WaitUntil(
      [&] {
        return app->engine()->Snapshot().Error.find("Сначала отключите VPN в «" +
                                                    brand::Other().Name) != std::string::npos;
      },
      60s);
  EXPECT_TRUE(sysproxy::Restore(*proxy, *before).ok());
  EXPECT_TRUE(refused) << app->engine()->Snapshot().Error;
}

}  // namespace
}  // namespace tw::app
