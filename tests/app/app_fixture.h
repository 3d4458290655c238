// The application on the window's fake, a real engine, store and updater in a temporary data
// folder, the manual clock, and loopback stand-ins for everything outside.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/doubles.h"
#include "host/fake_host.h"
#include "model/model.h"
#include "support/collector.h"
#include "support/panel.h"
#include "support/support.h"
#include "sysproxy/fixture.h"
#include "sysproxy/restore.h"
#include "sysproxy/sysproxy.h"
#include "util/file.h"

namespace tw::app::apptest {

// Should a connect of these tests ever reach the real safety nets, the watcher they start is this
// very program, which would run every test again and start watchers of its own. Such a copy ends
// here, before any test.
inline const bool kNotAWatcher = [] {
  const std::string cmd = tryReadFile("/proc/self/cmdline").value_or("");
  if (cmd.find(std::string(sysproxy::kGuardArg) + '\0') != std::string::npos ||
      cmd.find(std::string(sysproxy::kRestoreArg) + '\0') != std::string::npos)
    _exit(0);
  return true;
}();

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
    {
      std::lock_guard l(mu_);
      calls_.push_back(c);
    }
    if (onCall) onCall(c);
  }
  // Told each call as it is noted, on the caller's thread; set before start-up.
  std::function<void(const std::string&)> onCall;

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

// The window's fake that tells the test each event as it is sent, on the sender's thread.
class HookedHost final : public host::FakeHost {
 public:
  void emit(std::string_view name, const ojson::Value& payload) override {
    host::FakeHost::emit(name, payload);
    if (onEmit) onEmit(name, payload);
  }
  // Set before start-up.
  std::function<void(std::string_view, const ojson::Value&)> onEmit;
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
    site.serve("/generate_204", {204, "", {}});
    site.serve("/big", {200, std::string(200000, 'x'), {}});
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
        st.CheckURL = site.url("/generate_204");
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
    o.engine.reports.collectors = {collector.url("/report")};
    o.engine.endpoints.usageCollector = collector.url("");
    o.engine.endpoints.directSites.clear();
    // The desktop's proxy on a key-file store of the test's own, its safety nets counted.
    sysproxy::testing::KeyfileConfigHome();
    o.engine.proxySettings = sysproxy::SystemSettings();
    o.engine.proxyNets = nets.nets();
    o.engine.endpoints.checkPage = site.url("/generate_204");
    o.engine.endpoints.throughput = {site.url("/big")};
    o.engine.endpoints.geo = site.url("/geo");
    o.engine.endpoints.ipEcho.clear();
    o.engine.endpoints.foreignSites.clear();
    o.engine.endpoints.domesticSites.clear();
    o.engine.pingPorts = engine::testing::ownPingPorts();
    update::Settings build;
    build.Version = "1.0.0";  // no channel: the updater checks nothing
    o.feed = update::MakeFeed(build, brand::Current(), clock);
    o.crashFile = data.file("crash.txt");
    if (tune) tune(o);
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

  // Waits until the window watcher's own poll is the one sleeper due in 250 ms: from then on
  // only the test syncs the window.
  bool watcherAsleep() {
    return testsupport::WaitUntil(
        [&] {
          auto wake = clock->nextWake();
          return wake && *wake == clock->now() + 250ms;
        },
        30s);
  }

  size_t events(const std::string& name, const std::string& part = "") {
    size_t n = 0;
    for (const auto& [ev, payload] : host.events()) {
      if (ev != name) continue;
      auto text = ojson::Encode(payload);
      n += text.ok() && text.value().find(part) != std::string::npos;
    }
    return n;
  }

  // Changes the application's options just before it is made.
  std::function<void(AppOptions&)> tune;
  TempDir data;
  testsupport::ScopedEnv dataDir{"TARNWICK_DATA_DIR", data.path()};
  testsupport::DeadPort dead;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  testsupport::Collector collector;
  // Every address a connect checks: the test core takes every request straight to it.
  testsupport::PanelStandIn site;
  sysproxy::testing::CountingNets nets;
  std::shared_ptr<guardclient::Client> guard =
      std::make_shared<guardclient::Client>(guardOptions());
  guardclient::ClientOptions guardOptions() const {
    guardclient::ClientOptions g;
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

}  // namespace tw::app::apptest
