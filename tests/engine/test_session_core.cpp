// Connecting with the compatibility core against real servers on loopback (a v2ray VMess server
// and a trojan server): the desktop's proxy settings (GSettings) point at the core, a client
// that follows them reaches a loopback site through the server, failover leaves a dead server
// for the live one, and the disconnect puts the user's own proxy back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/session_fixture.h"
#include "engine/stages.h"
#include "support/loopback_vmess.h"
#include "sysproxy/sysproxy.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using sysproxy::testing::GsettingsGet;

constexpr const char* kPassword = "loopback-secret";

std::string run(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  return s;
}

class SessionCoreTest : public testing::SessionTest {
 protected:
  static void SetUpTestSuite() {
    certs_ = std::make_unique<testsupport::TempDir>();
    ASSERT_TRUE(testsupport::MakeLocalhostCert(*certs_));
    // The core is a Go program: it trusts the file in place of the system's roots.
    setenv("SSL_CERT_FILE", certs_->file("cert.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    certs_.reset();
  }

  void SetUp() override {
    SessionTest::SetUp();
    // The shipped packs send "localhost" direct (it is a private name); here every request must
    // take the server.
    store_->UpdateSettings([](store::Settings& s) { s.Routes.Packs.clear(); });
    bundle_ = testsupport::CompatCoreBundle();
    outside_.byName();
    sysproxy::testing::KeyfileConfigHome();
    desktop_ = sysproxy::SystemSettings();
    ASSERT_TRUE(desktop_->write(sysproxy::testing::UsersManualProxy()).ok());
  }

  std::unique_ptr<testsupport::ChildProcess> serve(std::vector<std::string> argv, int port) {
    auto p = std::make_unique<testsupport::ChildProcess>(std::move(argv));
    EXPECT_TRUE(p->started()) << p->startError();
    EXPECT_TRUE(testsupport::WaitPort(port, 10s)) << p->output();
    return p;
  }
  std::unique_ptr<testsupport::ChildProcess> vmessServer(int port) {
    tmp_.write("v2ray.json", testsupport::LoopbackVmessConfig(port));
    return serve({"/usr/bin/v2ray", "-config", tmp_.file("v2ray.json")}, port);
  }
  std::unique_ptr<testsupport::ChildProcess> trojanServer(int port) {
    tmp_.write("trojan.json",
               R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" +
                   std::to_string(port) + R"(,"remote_addr":"127.0.0.1","remote_port":)" +
                   std::to_string(site_.port()) + R"(,"password":[")" + kPassword +
                   R"("],"log_level":1,"ssl":{"cert":")" + certs_->file("cert.pem") +
                   R"(","key":")" + certs_->file("key.pem") + R"(","alpn":["http/1.1"]}})");
    return serve({"/usr/bin/trojan", "-c", tmp_.file("trojan.json")}, port);
  }
  static model::ServerConfig vmess(const std::string& name, int port) {
    return testsupport::LoopbackVmessServer(name, port);
  }
  static model::ServerConfig trojan(const std::string& name, int port) {
    model::ServerConfig s = model::NewServerConfig();
    s.Protocol = "TROJAN";
    s.Name = name;
    s.Address = "127.0.0.1";
    s.Port = port;
    s.Password = kPassword;
    s.Network = "tcp";
    s.Security = "tls";
    s.SNI = "localhost";
    s.Fingerprint = "chrome";
    s.ALPN = "http/1.1";
    return s;
  }

  // A client that takes the proxy from the desktop's settings, as a browser does. The site's
  // name is in the ignore list, so the client is told to use the proxy for it explicitly.
  std::string throughDesktopProxy() {
    const std::string host = unquote(GsettingsGet("org.gnome.system.proxy.http", "host"));
    const std::string port = GsettingsGet("org.gnome.system.proxy.http", "port");
    return run("curl -s --max-time 20 --noproxy '' -x http://" + host + ":" + port +
               " http://localhost:" + std::to_string(site_.port()) + "/hello");
  }

  void expectConnectedThrough(const std::string& name) {
    Snapshot s = engine().Snapshot();
    EXPECT_EQ(s.ActiveName, name);
    EXPECT_EQ(GsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(GsettingsGet("org.gnome.system.proxy.http", "port"), std::to_string(s.HTTPPort));
    const int before = site_.requests();
    EXPECT_EQ(throughDesktopProxy(), "привет через сервер");
    EXPECT_EQ(site_.requests(), before + 1);
  }
  void expectUsersProxyBack() {
    engine().Disconnect();
    EXPECT_EQ(GsettingsGet("org.gnome.system.proxy.http", "host"), "'proxy.corp.example'");
    EXPECT_EQ(testsupport::LiveChildren(), 2) << "the two servers only";
  }

  static std::unique_ptr<testsupport::TempDir> certs_;
  testsupport::TempDir tmp_;
  testsupport::HttpStandIn site_{[](httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("привет через сервер", "text/plain");
    });
  }};
};

std::unique_ptr<testsupport::TempDir> SessionCoreTest::certs_;

TEST_F(SessionCoreTest, ConnectThroughVmessPointsTheDesktopProxyAndDisconnectRestoresIt) {
  const int vport = testsupport::FreeLoopbackPort();
  auto v2ray = vmessServer(vport);
  const int tport = testsupport::FreeLoopbackPort();
  auto trojanSrv = trojanServer(tport);
  auto keys = addServers({vmess("VMess", vport), trojan("Trojan", tport)});
  engine().Connect(keys[0]);
  ASSERT_TRUE(waitConn("connected")) << engine().log().Text();
  EXPECT_EQ(stagesLogged(), (std::vector<std::string>{stages::kRefreshing, stages::kStarting,
                                                      stages::kCheckingInternet}));
  expectConnectedThrough("VMess");
  expectUsersProxyBack();

  engine().Connect(keys[1]);
  ASSERT_TRUE(waitState(R"("conn":"connected","stage":"","error":"","activeKey":")" + keys[1]))
      << engine().log().Text();
  expectConnectedThrough("Trojan");
  expectUsersProxyBack();
}

TEST_F(SessionCoreTest, ADeadFirstServerFailsOverToTheLiveOne) {
  testsupport::DeadPort dead;
  const int tport = testsupport::FreeLoopbackPort();
  auto trojanSrv = trojanServer(tport);
  const int vport = testsupport::FreeLoopbackPort();
  auto v2ray = vmessServer(vport);
  auto keys = addServers({vmess("Мёртвый", dead.port()), trojan("Trojan", tport)});
  ASSERT_TRUE(engine().SelectServer(keys[0]).ok());
  engine().Connect("");
  ASSERT_TRUE(waitConn("connected")) << engine().log().Text();
  EXPECT_EQ(engine().Snapshot().FellBackFrom, "Мёртвый");
  EXPECT_TRUE(logged("Интернета через сервер нет: ")) << engine().log().Text();
  expectConnectedThrough("Trojan");
  expectUsersProxyBack();
}

// A server whose configuration the core refuses: the connect ends there, saying why this server
// cannot be used with this build, in both modes; no other server is tried in its place, and the
// tunnel's words for a broken adapter are not used.
TEST_F(SessionCoreTest, AServerTheCoreRefusesIsToldWithTheCoresReason) {
  testsupport::DeadPort dead;
  const int tport = testsupport::FreeLoopbackPort();
  auto trojanSrv = trojanServer(tport);
  model::ServerConfig reality = model::NewServerConfig();
  reality.Protocol = "VLESS";
  reality.Name = "REALITY";
  reality.Address = "127.0.0.1";
  reality.Port = dead.port();
  reality.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  reality.Network = "tcp";
  reality.Security = "reality";
  reality.SNI = "localhost";
  reality.PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
  reality.ShortID = "6ba85179e30d4fc2";
  auto keys = addServers({reality, trojan("Trojan", tport)});
  const std::string shown =
      R"("conn":"disconnected","stage":"","error":"Сервер «REALITY» нельзя использовать с этой )"
      R"(сборкой программы. Не удалось запустить VPN: совместимое ядро (v2ray 4.34): исходящий )"
      R"(\"proxy\": защита \"reality\" не поддерживается, соединение пошло бы без неё")";
  struct Mode {
    const char* name;
    const char* setting;
  };
  for (const Mode& mode : {Mode{"system proxy", "proxy"}, Mode{"tunnel", "tun"}}) {
    SCOPED_TRACE(mode.name);
    store_->UpdateSettings([&](store::Settings& s) { s.Mode = mode.setting; });
    // The service's words when its core exits at once.
    guard_->startError = Error(
        "ядро завершилось (exit status 1) совместимое ядро (v2ray 4.34): исходящий \"proxy\": "
        "защита \"reality\" не поддерживается, соединение пошло бы без неё");
    ASSERT_TRUE(engine().SelectServer(keys[0]).ok());
    engine().Connect("");
    ASSERT_TRUE(waitState(shown)) << engine().log().Text();
    const Snapshot s = engine().Snapshot();
    EXPECT_EQ(s.FellBackFrom, "");
    EXPECT_EQ(s.ActiveName, "");
    EXPECT_FALSE(s.TunFailed);
    for (const std::string& state : events_.payloads("state")) {
      EXPECT_EQ(state.find("Trojan"), std::string::npos) << "another server was tried: " << state;
      EXPECT_EQ(state.find("Windows"), std::string::npos) << state;
    }
    restart();
  }
}

}  // namespace
}  // namespace tw::engine
