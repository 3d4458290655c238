// The real program under Xvfb with openbox and a session bus of its own, as a user starts it:
// its window, the first subscription refresh, the start hidden with "--autostart", a second
// launch handing over its link, and SIGTERM putting the user's proxy back. The whole test process
// runs in a network namespace of its own with only loopback, so the program reaches nothing but
// the stand-ins the test points it at.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/program_options.h"
#include "brand/brand.h"
#include "engine/servers.h"
#include "host/xsession.h"
#include "ojson/ojson.h"
#include "store/store.h"
#include "support/loopback_vmess.h"
#include "support/panel.h"
#include "support/support.h"
#include "sysproxy/fixture.h"
#include "sysproxy/sysproxy.h"
#include "tw_paths.h"

namespace tw::app {
namespace {

using namespace std::chrono_literals;
using hosttest::Env;
using hosttest::Program;

// Made at load time, before any thread: a namespace is a thread's own, and every thread and
// child started later inherits this one.
const bool kOwnNetwork = testsupport::OwnLoopbackNetwork();

// Bounds that only keep a broken run from hanging: the program under Xvfb with software GL on
// a loaded machine takes seconds to show its window.
constexpr auto kBound = 120s;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kOwnNetwork) GTEST_SKIP() << "тест требует прав root: программа работает в своей сети";
    x_ = std::make_unique<hosttest::XSession>(1366, 768);
    ASSERT_TRUE(x_->ok()) << x_->error();
    proxy_ = app::UsersProxyOnKeyfile();
    app::ServeCheckPages(check_);
    writeOptions();
  }

  // The stand-ins in place of every outside address the program knows.
  void writeOptions() { data_.write("test-options.json", app::StandInOptions(check_, collector_)); }

  // The store as the program finds it: a subscription on the panel and the settings.
  void prepare(const std::function<void(store::Store&)>& fill) {
    testsupport::ScopedEnv dir("TARNWICK_DATA_DIR", data_.path());
    auto store = store::Store::Open();
    ASSERT_TRUE(store);
    store->UpdateSettings([&](store::Settings& s) {
      s.PingOnStart = "off";
      s.CheckURL = check_.url("/generate_204");
      s.SocksPort = testsupport::FreeLoopbackPort();
      s.HTTPPort = httpPort_ = testsupport::FreeLoopbackPort();
    });
    fill(*store);
  }

  Env env() const {
    Env e = x_->env();
    hosttest::SetVar(e, "TARNWICK_DATA_DIR", data_.path());
    hosttest::SetVar(e, "TARNWICK_TEST_OPTIONS", data_.file("test-options.json"));
    hosttest::SetVar(e, "GSETTINGS_BACKEND", "keyfile");
    hosttest::SetVar(e, "XDG_CONFIG_HOME", sysproxy::testing::KeyfileConfigHome());
    return e;
  }

  std::unique_ptr<Program> launch(std::vector<std::string> args = {}) {
    args.insert(args.begin(), TW_PROGRAM);
    auto p = std::make_unique<Program>(args, env());
    EXPECT_TRUE(p->started());
    return p;
  }

  // The program's window as openbox maps it: found by the edition's name among the shown ones.
  bool windowShown() const {
    return !x_->run({"xdotool", "search", "--onlyvisible", "--name", brand::Current().Name})
                .empty();
  }
  bool logHas(std::string_view line) const {
    return data_.read("logs/tarnwick.log").find(line) != std::string::npos;
  }

  testsupport::TempDir data_;
  int httpPort_ = 0;
  std::unique_ptr<hosttest::XSession> x_;
  std::unique_ptr<sysproxy::Settings> proxy_;
  testsupport::PanelStandIn panel_;
  testsupport::PanelStandIn check_;
  testsupport::PanelStandIn collector_;
};

TEST_F(ProgramTest, ShowsItsWindowRefreshesThePanelAndQuitsOnSigterm) {
  panel_.serve("/sub", {200, testsupport::ShareLinks(3), {}});
  prepare([&](store::Store& s) {
    model::Subscription sub;
    sub.URL = panel_.url("/sub");
    ASSERT_TRUE(s.Upsert(sub, 1).ok());
  });
  auto program = launch();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return windowShown(); }, kBound, 50ms))
      << program->transcript();
  // The page says it is ready only once its start-up record came and was applied: the marker
  // of that first call is the proof the page booted on the program's answer.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return data_.exists("update-ok"); }, kBound, 50ms))
      << data_.read("logs/tarnwick.log");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return panel_.requests("/sub") >= 1; }, kBound, 20ms))
      << data_.read("logs/tarnwick.log");
  program->kill(SIGTERM);
  EXPECT_EQ(program->wait(), 0) << program->transcript();
}

TEST_F(ProgramTest, StartsHiddenWithAutostartAndASecondLaunchHandsOverItsLinkAndShowsIt) {
  panel_.serve("/sub", {200, testsupport::ShareLinks(1), {}});
  prepare([&](store::Store& s) {
    model::Subscription sub;
    sub.URL = panel_.url("/sub");
    ASSERT_TRUE(s.Upsert(sub, 1).ok());
  });
  auto first = launch({"--autostart"});
  // Start-up has run once the first refresh reached the panel; the window stayed hidden.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return panel_.requests("/sub") >= 1; }, kBound, 20ms))
      << data_.read("logs/tarnwick.log");
  EXPECT_FALSE(windowShown());

  auto second =
      launch({std::string(brand::Current().Scheme) + "://import/" + panel_.url("/another")});
  EXPECT_EQ(second->wait(), 0) << second->transcript();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return windowShown(); }, kBound, 50ms));
  first->kill(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(ProgramTest, ConnectsOnStartAndSigtermPutsTheUsersProxyBack) {
  const int vport = testsupport::FreeLoopbackPort();
  data_.write("server.json", testsupport::LoopbackVmessConfig(vport));
  testsupport::ChildProcess server({"/usr/bin/v2ray", "-config", data_.file("server.json")});
  ASSERT_TRUE(testsupport::WaitPort(vport, kBound)) << server.output();
  prepare([&](store::Store& s) {
    model::Subscription sub;
    sub.URL = "local:мои";
    sub.Title = "мои";
    sub.Servers = {testsupport::LoopbackVmessServer("Петля", vport)};
    ASSERT_TRUE(s.Upsert(sub, 1).ok());
    const std::string key = engine::serverKeys(sub).at(0);
    s.UpdateSettings([&](store::Settings& st) {
      st.SelectedKey = key;
      st.AutoConnect = true;
      st.Routes.Packs.clear();  // every request takes the server
    });
  });
  auto program = launch();
  // Read by another process: this one's settings object would not see the program's writes
  // without a main loop turning.
  const auto own = [&] {
    return sysproxy::testing::GsettingsGet("org.gnome.system.proxy.http", "port") ==
           std::to_string(httpPort_);
  };
  ASSERT_TRUE(testsupport::WaitUntil(own, kBound, 50ms)) << data_.read("logs/tarnwick.log");
  EXPECT_EQ(sysproxy::testing::GsettingsGet("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  program->kill(SIGTERM);
  EXPECT_EQ(program->wait(), 0) << program->transcript();
  EXPECT_EQ(sysproxy::testing::StoredState(TW_PROXY_HELPER), sysproxy::testing::UsersManualProxy())
      << data_.read("logs/tarnwick.log");
}

}  // namespace
}  // namespace tw::app
