// The application on the window's fake, a real engine, store and updater in a temporary data
// folder, the manual clock, and loopback stand-ins for everything outside.
#include "app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/snapshot.h"
#include "host/fake_host.h"
#include "model/model.h"
#include "support/collector.h"
#include "support/panel.h"
#include "support/support.h"

namespace tw::app {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Records what start-up asked of the desktop, in order.
class RecordingDesktop final : public Desktop {
 public:
  void cleanupUpdates(TaskGroup&, TimeSource&) override { note("cleanup"); }
  void registerScheme() override { note("scheme"); }
  bool autostartEnabled() override {
    note("autostart?");
    return false;
  }
  Status setAutostart(bool on) override {
    note(on ? "autostart on" : "autostart off");
    return {};
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void note(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class RecordingTray final : public Tray {
 public:
  explicit RecordingTray(RecordingDesktop& journal) : journal_(journal) { journal_.note("tray"); }
  void setState(const engine::Snapshot&) override { ++states; }
  void onReady() override {}
  void setMode(const std::string&) override {}
  void syncMode() override {}
  void close() override { journal_.note("tray closed"); }
  std::atomic<int> states{0};

 private:
  RecordingDesktop& journal_;
};

// The notices shown, kept by the test beyond the application.
struct NoticeLog {
  std::mutex mu;
  std::vector<Notice> shown;
};
class SharedNotifier final : public Notifier {
 public:
  explicit SharedNotifier(NoticeLog& log) : log_(log) {}
  void notify(const Notice& n) override {
    std::lock_guard l(log_.mu);
    log_.shown.push_back(n);
  }

 private:
  NoticeLog& log_;
};

// A window whose facts the test sets.
class FakeWindow final : public desktop::WindowControl {
 public:
  void present() override {}
  bool visible() override { return visible_; }
  bool minimised() override { return false; }
  bool active() override { return true; }
  std::atomic<bool> visible_{true};
};

struct Flags {
  bool selected = true, reconnect = false, autoConnect = false, autostart = false,
       wasConnected = false, fatal = false;
};

class AppTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app) app->shutdown(host);
    app.reset();
  }

  // Settings and a local subscription of one server, then the application with these flags.
  void make(const Flags& f = {}, std::function<void(store::Settings&)> more = nullptr) {
    {
      auto store = store::Store::Open();
      model::Subscription sub;
      sub.URL = "local:мои";
      sub.Title = "мои";
      model::ServerConfig s;
      s.Name = "Первый";
      s.Protocol = "VLESS";
      s.Address = "127.0.0.1";
      s.Port = dead.port();
      s.UUID = "11111111-2222-3333-4444-555555555555";
      sub.Servers = {s};
      Status up = store->Upsert(sub, 1);
      EXPECT_TRUE(up.ok()) << up.error().text();
      store->UpdateSettings([&](store::Settings& st) {
        st.SelectedKey = f.selected ? "some-key" : "";
        st.AutoConnect = f.autoConnect;
        st.WasConnected = f.wasConnected;
        st.PingOnStart = "off";
        st.SocksPort = testsupport::FreeLoopbackPort();
        st.HTTPPort = st.SocksPort + 1;
        if (more) more(st);
      });
    }
    if (f.fatal) data.write("core", "a file where the core folder belongs");
    AppOptions o;
    o.version = "1.0.0";
    o.flags.reconnect = f.reconnect;
    o.flags.autostarted = f.autostart;
    o.clock = clock;
    o.engine.logPath = data.file("logs/tarnwick.log");
    o.engine.coreFiles = coreFiles;
    o.engine.reports.collectors = {collector.url("/report")};
    o.engine.endpoints.usageCollector = collector.url("");
    o.engine.endpoints.directSites.clear();
    update::Settings build;
    build.Version = "1.0.0";  // no channel: the updater checks nothing
    o.feed = update::MakeFeed(build, brand::Current(), clock);
    o.crashFile = data.file("crash.txt");
    app = std::make_unique<App>(
        std::move(o),
        App::Parts{*guard, guard, *coreFiles, desktop, window,
                   [this](App&) {
                     auto t = std::make_unique<RecordingTray>(desktop);
                     tray = t.get();
                     return t;
                   },
                   [this](App&) { return std::make_unique<SharedNotifier>(notices); }});
  }
  void start() { app->startup(Context::background(), host); }

  size_t events(const std::string& name, const std::string& part = "") {
    size_t n = 0;
    for (const auto& [ev, payload] : host.events()) {
      if (ev != name) continue;
      auto text = ojson::Encode(payload);
      n += text.ok() && text.value().find(part) != std::string::npos;
    }
    return n;
  }

  TempDir data;
  testsupport::ScopedEnv dataDir{"TARNWICK_DATA_DIR", data.path()};
  testsupport::DeadPort dead;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  testsupport::Collector collector;
  std::shared_ptr<guardsvc::Client> guard = std::make_shared<guardsvc::Client>(guardOptions());
  guardsvc::ClientOptions guardOptions() const {
    guardsvc::ClientOptions g;
    g.socketPath = data.file("guard.sock");  // nothing listens: no service is installed
    return g;
  }
  core::MemoryBundle bundle = testsupport::TestCoreBundle();  // the files hold on to it
  std::shared_ptr<core::Files> coreFiles = std::make_shared<core::Files>(data.file("core"), bundle);
  RecordingDesktop desktop;
  desktop::OwnWindow window;
  host::FakeHost host;
  RecordingTray* tray = nullptr;
  NoticeLog notices;
  std::unique_ptr<App> app;
};

TEST_F(AppTest, StartUpTakesItsStepsInOrderAndAnswersTheStartUpRecordOnlyOnceMade) {
  make({.selected = false}, [](store::Settings& s) { s.Autostart = true; });
  EXPECT_FALSE(app->waitStarted(Context::background().withTimeout(1ms)));
  start();
  EXPECT_TRUE(app->waitStarted(Context::background()));
  EXPECT_EQ(desktop.calls(),
            (std::vector<std::string>{"cleanup", "scheme", "autostart?", "autostart on", "tray"}));
  const std::string log = app->engine()->log().Text();
  EXPECT_NE(log.find(brand::Current().Name + " 1.0.0, ядро "), std::string::npos) << log;
  EXPECT_TRUE(app->fatal().empty());
  app->shutdown(host);
  EXPECT_EQ(desktop.calls().back(), "tray closed");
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

TEST_F(AppTest, TheFirstRefreshReachesThePanelAfterThreeSeconds) {
  testsupport::PanelStandIn panel;
  testsupport::PanelStandIn::Reply body;
  body.body = "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:1#A\n";
  panel.serve("/sub", body);
  make({.selected = false});
  {
    auto store = store::Store::Open();
    model::Subscription sub;
    sub.URL = panel.url("/sub");
    EXPECT_TRUE(store->Upsert(sub, 1).ok());
  }
  start();
  ASSERT_TRUE(clock->waitForSleepers(3, Context::background().withTimeout(30s)));
  clock->advance(2900ms);
  EXPECT_EQ(panel.requests("/sub"), 0);
  clock->advance(100ms);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return panel.requests("/sub") >= 1; }, 30s));
}

TEST_F(AppTest, PageReadyShrinksTheWindowOnlyOnASmallScreen) {
  make({.selected = false});
  start();
  host.setScreens({{0, 0, 1920, 1080, true, true}});
  app->domReady(host);
  EXPECT_EQ(host.size(), std::make_pair(1200, 760));
  host.setScreens({{0, 0, 1920, 1080, false, false}, {1920, 0, 1366, 768, true, false}});
  app->domReady(host);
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
  app->setHidden(true);
  app->secondInstance(
      {"tarnwick://add/https://one.example/a", "--autostart", "tarnwick://https://two.example/b"});
  EXPECT_EQ(events("import", "one.example"), 1u);
  EXPECT_EQ(events("import", "two.example"), 1u);
  EXPECT_FALSE(app->hidden());
}

TEST_F(AppTest, TwoThreadsSyncingAcrossOneChangeSendOneWindowEventAndOneReplay) {
  make({.selected = false});
  auto fake = std::make_shared<FakeWindow>();
  window.Register(fake);
  start();
  // The watcher's own poll is the one sleeper due in 250 ms; once it sleeps, only the two
  // threads below sync the window.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto wake = clock->nextWake();
        return wake && *wake == clock->now() + 250ms;
      },
      30s));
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

}  // namespace
}  // namespace tw::app
