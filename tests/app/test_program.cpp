// The real program under Xvfb with openbox and a session bus of its own, as a user starts it:
// its window, the first subscription refresh, the start hidden with "--autostart", a second
// launch handing over its link, closing the window on a desktop without a tray, SIGTERM putting
// the user's proxy back, and the refusals of a lock folder others control. The whole test
// process runs in a network namespace of its own with only loopback, so the program reaches
// nothing but the stand-ins the test points it at.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/program_options.h"
#include "app/texts.h"
#include "brand/brand.h"
#include "engine/servers.h"
#include "host/xsession.h"
#include "ojson/ojson.h"
#include "store/store.h"
#include "support/loopback_vmess.h"
#include "support/panel.h"
#include "support/support.h"
#include "support/users.h"
#include "support/webdriver.h"
#include "sysproxy/fixture.h"
#include "sysproxy/sysproxy.h"
#include "tw_paths.h"
#include "util/fd.h"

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

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Something accepts connections on the loopback port.
bool listening(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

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
    return launchWith(env(), std::move(args));
  }
  std::unique_ptr<Program> launchWith(const Env& e, std::vector<std::string> args = {},
                                      const std::string& program = TW_PROGRAM) {
    args.insert(args.begin(), program);
    auto p = std::make_unique<Program>(args, e);
    EXPECT_TRUE(p->started());
    return p;
  }

  // The environment with WebKit's automation at an address of the test's own, which a driver
  // reaches later (attach).
  Env automationEnv() {
    Env e = env();
    inspector_ = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
    hosttest::SetVar(e, "TARNWICK_AUTOMATION", "1");
    hosttest::SetVar(e, "WEBKIT_INSPECTOR_SERVER", inspector_);
    return e;
  }
  // A session on the window of the program started with automationEnv.
  testing::AssertionResult attach(const Program& program) {
    const int port = testsupport::FreeLoopbackPort();
    driver_ = std::make_unique<Program>(testsupport::DriverArgs(port, inspector_), env());
    if (!testsupport::WaitPort(port, kBound))
      return testing::AssertionFailure() << driver_->transcript();
    wd_ = std::make_unique<testsupport::WebDriver>(port, kBound);
    Status s = wd_->attachWhile([&] { return alive(program); }, kBound);
    if (!s.ok()) return testing::AssertionFailure() << s.error().text();
    return testing::AssertionSuccess();
  }
  static bool alive(const Program& p) { return ::kill(p.pid(), 0) == 0; }
  // The page shows the subscription address in its add dialog, ready to be added.
  bool pageOffers(const std::string& address) {
    return testsupport::WaitUntil(
        [&] {
          auto v = wd_->run(
              "return [...document.querySelectorAll('textarea, input')]"
              "  .some((e) => e.value === arguments[0]);",
              ojson::Array{ojson::Value(address)});
          return v.ok() && v->isBool() && v->asBool();
        },
        kBound, 100ms);
  }
  std::string instanceSocket() const {
    return x_->dir().file("run/" + brand::Current().InstanceID + ".sock");
  }

  // The program's window as openbox maps it: found by the edition's name among the shown ones.
  bool windowShown() const {
    return !x_->run({"xdotool", "search", "--onlyvisible", "--name", brand::Current().Name})
                .empty();
  }
  bool logHas(std::string_view line) const {
    return data_.read("logs/tarnwick.log").find(line) != std::string::npos;
  }
  std::string shownWindow() const {
    std::string id =
        x_->run({"xdotool", "search", "--onlyvisible", "--name", brand::Current().Name});
    return id.substr(0, id.find('\n'));
  }

  testsupport::TempDir data_;
  std::string inspector_;
  std::unique_ptr<Program> driver_;
  std::unique_ptr<testsupport::WebDriver> wd_;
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
  const Env e = automationEnv();
  auto first = launchWith(e, {"--autostart"});
  // Start-up has run once the first refresh reached the panel; the window stayed hidden.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return panel_.requests("/sub") >= 1; }, kBound, 20ms))
      << data_.read("logs/tarnwick.log");
  EXPECT_FALSE(windowShown());
  ASSERT_TRUE(attach(*first));

  const std::string address = panel_.url("/another");
  auto second = launchWith(e, {std::string(brand::Current().Scheme) + "://import/" + address});
  EXPECT_EQ(second->wait(), 0) << second->transcript();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return windowShown(); }, kBound, 50ms));
  EXPECT_TRUE(pageOffers(address)) << data_.read("logs/tarnwick.log");
  first->kill(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

// The second launch comes as soon as the first holds the single-instance lock and listens for
// later launches, long before its window or page exist: its link still reaches the page.
TEST_F(ProgramTest, ALinkFromALaunchInTheFirstMomentsReachesThePage) {
  prepare([](store::Store&) {});
  const Env e = automationEnv();
  auto first = launchWith(e);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fileExists(instanceSocket()); }, kBound, 1ms))
      << first->transcript();
  const std::string address = panel_.url("/early");
  auto second = launchWith(e, {std::string(brand::Current().Scheme) + "://import/" + address});
  EXPECT_EQ(second->wait(), 0) << second->transcript();
  ASSERT_TRUE(attach(*first));
  EXPECT_TRUE(pageOffers(address)) << data_.read("logs/tarnwick.log");
  first->kill(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

// No StatusNotifierWatcher is on this session's bus, so no tray icon can show: closing the window
// with "close to tray" on (the default) minimises it where the user finds it again, and the
// notice that points at the icon is not given.
TEST_F(ProgramTest, ClosingTheWindowWithoutATrayMinimisesItAndTellsOfNoIcon) {
  prepare([](store::Store&) {});
  auto program = launch();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return data_.exists("update-ok"); }, kBound, 50ms))
      << data_.read("logs/tarnwick.log");
  const std::string window = shownWindow();
  ASSERT_FALSE(window.empty());
  x_->run({TW_WM_CLOSE, window});
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return x_->run({"xprop", "-id", window, "WM_STATE"}).find("Iconic") != std::string::npos;
      },
      kBound, 50ms))
      << x_->run({"xprop", "-id", window, "WM_STATE"});
  program->kill(SIGTERM);
  EXPECT_EQ(program->wait(), 0) << program->transcript();
  testsupport::ScopedEnv dir("TARNWICK_DATA_DIR", data_.path());
  EXPECT_FALSE(store::Store::Open()->Settings().TrayHintShown);
}

// WebKit's remote inspector reads the page (subscription addresses with their keys) and drives
// it for any local user: the shipped program, asked for it by the environment, opens none.
TEST_F(ProgramTest, TheShippedProgramOpensNoInspector) {
  prepare([](store::Store&) {});
  Env e = env();
  const int inspector = testsupport::FreeLoopbackPort();
  const int inspectorHttp = testsupport::FreeLoopbackPort();
  hosttest::SetVar(e, "WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector));
  hosttest::SetVar(e, "WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspectorHttp));
  hosttest::SetVar(e, "TARNWICK_AUTOMATION", "1");
  auto program = launchWith(e, {}, TW_RELEASE_PROGRAM);
  // The inspector would listen from the making of the web view, before the page comes up.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return data_.exists("update-ok"); }, kBound, 50ms))
      << program->transcript();
  EXPECT_FALSE(listening(inspector));
  EXPECT_FALSE(listening(inspectorHttp));
  program->kill(SIGTERM);
  EXPECT_EQ(program->wait(), 0) << program->transcript();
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

// The single-instance lock and the socket live in a folder no one else may write; one that
// another user controls is refused by name, in "fatal.txt" and in the log (and on standard
// error), and the program does not run beside an instance that may hold the lock elsewhere.
TEST_F(ProgramTest, ALockFolderAnotherUserControlsIsRefusedByName) {
  testsupport::TempDir t;
  chmod(t.path().c_str(), 0755);
  const uid_t other = testsupport::UnusedUid(43300);
  const std::string tmp = t.file("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  chmod(tmp.c_str(), 01777);
  const std::string planted = tmp + "/tarnwick-" + std::to_string(geteuid());
  const std::string open = t.file("open"), foreign = t.file("foreign");
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  chmod(open.c_str(), 0777);
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), other, other), 0);
  ASSERT_EQ(testsupport::AsUser(
                other, [] {}, [&] { return mkdir(planted.c_str(), 0700) == 0 ? "made" : "not"; }),
            "made");

  struct Case {
    const char* name;
    std::optional<std::string> runtime;  // XDG_RUNTIME_DIR; none: unset
    std::string refused;                 // the folder the refusal names
  };
  const Case cases[] = {
      {"no runtime folder, another user's in the temporary one", std::nullopt, planted},
      {"a runtime folder everyone may write", open, open},
      {"another user's runtime folder", foreign, foreign},
  };
  prepare([](store::Store&) {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e = env();
    std::erase_if(e, [](const auto& v) { return v.first == "XDG_RUNTIME_DIR"; });
    if (c.runtime) hosttest::SetVar(e, "XDG_RUNTIME_DIR", *c.runtime);
    hosttest::SetVar(e, "TMPDIR", tmp);
    auto program = launchWith(e);
    EXPECT_EQ(program->waitWithin(kBound), 1) << program->transcript();
    const std::string said = std::string(texts::kStartFailed);
    const std::string fatal = data_.read("logs/fatal.txt");
    EXPECT_EQ(fatal.rfind(said, 0), 0u) << fatal;
    EXPECT_NE(fatal.find(c.refused), std::string::npos) << fatal;
    EXPECT_TRUE(logHas(fatal)) << data_.read("logs/tarnwick.log");
    EXPECT_FALSE(windowShown());
  }
}

}  // namespace
}  // namespace tw::app
