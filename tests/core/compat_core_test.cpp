// The compatibility core against real servers on loopback: configurations from the generator
// for each protocol both cores share, over tcp, ws and tls, run through our launcher and
// Debian's v2ray; a request through the local SOCKS and HTTP inbounds must reach a loopback
// HTTP server by way of the server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "core/process.h"
#include "ojson/ojson.h"
#include "subscription/subscription.h"
#include "support/support.h"
#include "tw_paths.h"
#include "util/hash.h"
#include "util/http.h"
#include "util/text.h"
#include "xrayconf/generate.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::FreeLoopbackPort;
using testsupport::TempDir;

using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "loopback-secret";

// A loopback listener that answers nothing and keeps every byte that arrives; a connection
// ends when its peer closes or stays quiet for half a second.
class Sink {
 public:
  int port() const { return raw_.port(); }
  int connections() const { return raw_.connections(); }
  std::string received() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  void take(int fd) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 500) > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      bytes_.append(buf, size_t(n));
    }
  }

  mutable std::mutex mu_;
  std::string bytes_;
  testsupport::RawServer raw_{[this](int fd) { take(fd); }};  // last: stops before the rest
};

// One self-signed certificate for "localhost" for the whole suite; the cores trust it through
// SSL_CERT_FILE, which Go reads in place of the system's roots.
class CompatCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = std::make_unique<TempDir>();
    ASSERT_TRUE(testsupport::MakeLocalhostCert(*certs_));
    setenv("SSL_CERT_FILE", certs_->file("cert.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    certs_.reset();
  }
  static std::string cert() { return certs_->file("cert.pem"); }
  static std::string key() { return certs_->file("key.pem"); }

  TempDir tmp;
  MemoryBundle bundle = testsupport::CompatCoreBundle();
  Files files{tmp.file("core"), bundle};
  testsupport::HttpStandIn web{[](httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello from loopback", "text/plain");
    });
  }};

  // The address the client asks for: a name, so the generated rule that sends private
  // addresses direct does not apply and the request goes through the server.
  std::string target() const { return "http://localhost:" + std::to_string(web.port()) + "/hello"; }

  std::unique_ptr<ChildProcess> startServer(std::vector<std::string> argv, int port,
                                            Environment env = {}) {
    auto p = std::make_unique<ChildProcess>(std::move(argv), std::move(env));
    EXPECT_TRUE(p->started()) << p->startError();
    EXPECT_TRUE(testsupport::WaitPort(port, 10s)) << p->output();
    return p;
  }

  // trojan's own server, falling back to the stand-in for what is not trojan.
  std::unique_ptr<ChildProcess> trojanServer(int port) {
    const std::string config =
        R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(port) +
        R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(web.port()) +
        R"(,"password":[")" + kPassword + R"("],"log_level":1,"ssl":{"cert":")" + cert() +
        R"(","key":")" + key() + R"(","alpn":["http/1.1"]}})";
    tmp.write("trojan.json", config);
    return startServer({"/usr/bin/trojan", "-c", tmp.file("trojan.json")}, port);
  }

  // A v2ray server with one inbound of the protocol, over the network and security given.
  std::unique_ptr<ChildProcess> v2rayServer(const std::string& protocol,
                                            const std::string& settings, const std::string& network,
                                            bool tls, int port, Environment env = {}) {
    std::string stream = R"({"network":")" + network + R"(")";
    if (network == "ws") stream += R"(,"wsSettings":{"path":"/tw"})";
    if (tls) stream += R"(,"security":"tls","tlsSettings":)" + serverTls();
    stream += "}";
    return v2rayServer(protocol, settings, stream, port, std::move(env));
  }
  std::unique_ptr<ChildProcess> v2rayServer(const std::string& protocol,
                                            const std::string& settings, const std::string& stream,
                                            int port, Environment env = {}) {
    const std::string config =
        R"({"log":{"loglevel":"info"},"inbounds":[{"listen":"127.0.0.1","port":)" +
        std::to_string(port) + R"(,"protocol":")" + protocol + R"(","settings":)" + settings +
        R"(,"streamSettings":)" + stream + R"(}],"outbounds":[{"protocol":"freedom"}]})";
    tmp.write("server.json", config);
    return startServer({"/usr/bin/v2ray", "-config", tmp.file("server.json")}, port,
                       std::move(env));
  }
  static std::string serverTls() {
    return R"({"certificates":[{"certificateFile":")" + cert() + R"(","keyFile":")" + key() +
           R"("}]})";
  }

  model::ServerConfig client(const std::string& protocol, int port, const std::string& network,
                             bool tls) {
    model::ServerConfig s;
    s.Protocol = protocol;
    s.Name = "loopback";
    s.Address = "127.0.0.1";
    s.Port = port;
    s.Network = network;
    s.Security = tls ? "tls" : "none";
    if (tls) {
      // v2ray sends its own hello in place of the fingerprint's; the rest it honours.
      s.SNI = "localhost";
      s.Fingerprint = "chrome";
      if (network != "h2") s.ALPN = "http/1.1";
    }
    if (network == "ws") {
      s.Path = "/tw";
      s.Host = "localhost";
    }
    return s;
  }

  // Generates the client configuration, runs it and sends one request through each inbound.
  void expectRequestsPass(const model::ServerConfig& server, ChildProcess& srv) {
    xrayconf::Options opts;
    opts.SocksPort = FreeLoopbackPort();
    opts.HTTPPort = FreeLoopbackPort();
    auto text = xrayconf::Generate(server, opts);
    ASSERT_TRUE(text.ok()) << text.error().text();
    ASSERT_TRUE(files.EnsureExtracted().ok());
    std::ofstream(files.Dir() + "/config.json") << *text;

    auto test = core::TestConfig(Context::background().withTimeout(20s), files, "config.json");
    EXPECT_FALSE(test.rejected) << test.output;

    const int before = web.requests();
    Process core(files);
    ASSERT_TRUE(core.Start("config.json").ok());
    ASSERT_TRUE(core.AwaitReady(Context::background(), int(opts.SocksPort), 15s))
        << core.FailureReason();
    ASSERT_TRUE(testsupport::WaitPort(int(opts.HTTPPort), 5s));

    http::Options viaSocks;
    viaSocks.socksPort = int(opts.SocksPort);
    viaSocks.timeout = 10s;
    auto resp = http::Client(viaSocks).get(Context::background(), target());
    ASSERT_TRUE(resp.ok()) << resp.error().text() << "\ncore: " << core.FailureReason()
                           << "\nserver: " << srv.output();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "hello from loopback");

    EXPECT_EQ(viaHttpProxy(int(opts.HTTPPort)), "hello from loopback") << srv.output();
    // The server's log reaches us through a pipe some time after the request; once the server
    // is stopped, all of it is in.
    srv.stop();
    EXPECT_NE(srv.output().find("localhost:" + std::to_string(web.port())), std::string::npos)
        << "the request did not pass the server:\n"
        << srv.output();
    EXPECT_EQ(web.requests() - before, 2);
    core.Stop();
  }

  // A plain proxied GET through the core's HTTP inbound; the body, or empty.
  std::string viaHttpProxy(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return {};
    }
    const std::string req = "GET " + target() +
                            " HTTP/1.1\r\nHost: localhost:" + std::to_string(web.port()) +
                            "\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, size_t(n));
    ::close(fd);
    auto body = resp.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : resp.substr(body + 4);
  }

  static std::unique_ptr<TempDir> certs_;
};

std::unique_ptr<TempDir> CompatCoreTest::certs_;

enum class Server { V2ray, SsServer, Trojan };

struct Case {
  const char* protocol;
  const char* network;
  bool tls;
  Server server;
};

TEST_F(CompatCoreTest, EveryProtocolOverTcpWsH2AndTlsReachesTheLoopbackSite) {
  const std::vector<Case> cases = {
      {"VMESS", "tcp", false, Server::V2ray},
      {"VMESS", "ws", false, Server::V2ray},
      {"VMESS", "tcp", true, Server::V2ray},
      {"VMESS", "ws", true, Server::V2ray},
      {"VLESS", "tcp", false, Server::V2ray},
      {"VLESS", "ws", false, Server::V2ray},
      {"VLESS", "tcp", true, Server::V2ray},
      {"VLESS", "ws", true, Server::V2ray},
      {"TROJAN", "tcp", true, Server::Trojan},
      {"TROJAN", "ws", true, Server::V2ray},
      {"SHADOWSOCKS", "tcp", false, Server::SsServer},
      {"SHADOWSOCKS", "tcp", false, Server::V2ray},
      {"VMESS", "h2", true, Server::V2ray},
      {"VLESS", "h2", true, Server::V2ray},
      {"TROJAN", "h2", true, Server::V2ray},
  };
  for (const auto& c : cases) {
    const char* kind = c.server == Server::V2ray    ? "v2ray"
                       : c.server == Server::Trojan ? "trojan"
                                                    : "ss-server";
    SCOPED_TRACE(std::string(c.protocol) + " " + c.network + (c.tls ? "+tls" : "") + " against " +
                 kind);
    const int port = FreeLoopbackPort();
    auto s = client(c.protocol, port, c.network, c.tls);
    std::unique_ptr<ChildProcess> srv;
    const std::string protocol = c.protocol;
    if (protocol == "VMESS") {
      s.UUID = kUUID;
      s.Encryption = "auto";
      srv = v2rayServer("vmess",
                        R"({"clients":[{"id":")" + std::string(kUUID) + R"(","alterId":0}]})",
                        c.network, c.tls, port);
    } else if (protocol == "VLESS") {
      s.UUID = kUUID;
      srv = v2rayServer(
          "vless", R"({"clients":[{"id":")" + std::string(kUUID) + R"("}],"decryption":"none"})",
          c.network, c.tls, port);
    } else if (protocol == "TROJAN" && c.server == Server::V2ray) {
      s.Password = kPassword;
      srv =
          v2rayServer("trojan", R"({"clients":[{"password":")" + std::string(kPassword) + R"("}]})",
                      c.network, c.tls, port);
    } else if (protocol == "TROJAN") {
      s.Password = kPassword;
      srv = trojanServer(port);
    } else if (c.server == Server::SsServer) {
      s.Method = "chacha20-ietf-poly1305";
      s.Password = kPassword;
      srv = startServer({"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                         kPassword, "-m", s.Method, "-v"},
                        port);
    } else {
      s.Method = "aes-256-gcm";
      s.Password = kPassword;
      srv = v2rayServer("shadowsocks",
                        R"({"method":"aes-256-gcm","password":")" + std::string(kPassword) +
                            R"(","network":"tcp"})",
                        c.network, c.tls, port);
    }
    expectRequestsPass(s, *srv);
  }
}

TEST_F(CompatCoreTest, RefusesRealityInTheTestRunAndAtStart) {
  auto s = client("VLESS", FreeLoopbackPort(), "tcp", false);
  s.UUID = kUUID;
  s.Security = "reality";
  s.SNI = "localhost";
  s.PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
  s.ShortID = "6ba85179e30d4fc2";
  xrayconf::Options opts;
  opts.SocksPort = FreeLoopbackPort();
  auto text = xrayconf::Generate(s, opts);
  ASSERT_TRUE(text.ok()) << text.error().text();
  ASSERT_TRUE(files.EnsureExtracted().ok());
  std::ofstream(files.Dir() + "/config.json") << *text;

  auto test = core::TestConfig(Context::background().withTimeout(20s), files, "config.json");
  EXPECT_TRUE(test.rejected);
  EXPECT_NE(test.output.find("защита \"reality\" не поддерживается"), std::string::npos)
      << test.output;

  Process core(files);
  ASSERT_TRUE(core.Start("config.json").ok());
  EXPECT_FALSE(core.AwaitReady(Context::background(), int(opts.SocksPort), 10s));
  EXPECT_EQ(core.FailureReason().rfind("(exit status 1) совместимое ядро (v2ray 4.34): ", 0), 0u)
      << core.FailureReason();
  EXPECT_FALSE(PortOpen(int(opts.SocksPort)));
}

// Configurations aimed at a sink on loopback. "@SINK@" stands for the sink's port and
// "@SOCKS@" for the local SOCKS inbound's.
struct Attack {
  const char* name;
  std::string config;
  const char* words;     // in the refusal; empty: the configuration runs
  bool reaches = false;  // a configuration that runs sends something (never in the clear)
};

std::string withSocks(const std::string& rest) {
  return R"({"log":{"loglevel":"warning"},"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":@SOCKS@,"settings":{"auth":"noauth"}}],)" +
         rest + "}";
}

std::string vlessToSink(const std::string& stream,
                        const std::string& user = R"("encryption":"none")") {
  return R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":@SINK@,"users":[{"id":")" +
         std::string(kUUID) + R"(",)" + user + "}]}]}," + stream + "}";
}

// Xray's flat form of the same outbound: the server straight in "settings".
std::string flatVless(const std::string& stream, const std::string& more = "") {
  return R"({"tag":"proxy","protocol":"vless","settings":{"address":"127.0.0.1","port":@SINK@,"id":")" +
         std::string(kUUID) + R"(","encryption":"none")" + more + "}," + stream + "}";
}

std::string trojanToSink(const std::string& tls) {
  return R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":@SINK@,"password":")" +
         std::string(kPassword) + R"("}]},"streamSettings":{"security":"tls",)" + tls + "}}";
}

constexpr const char* kReality =
    R"("realitySettings":{"serverName":"localhost","fingerprint":"chrome","publicKey":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","shortId":"6ba85179e30d4fc2"})";
constexpr const char* kWrongPin =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Traffic for the sink goes to the outbound tagged when the condition holds, and to the other
// one ("direct" or "block") otherwise.
std::string ruleFor(const std::string& condition, const std::string& tag = "direct") {
  const std::string direct = R"({"tag":"direct","protocol":"freedom"})";
  const std::string block = R"({"tag":"block","protocol":"blackhole"})";
  return withSocks(R"("outbounds":[)" +
                   (tag == "direct" ? block + "," + direct : direct + "," + block) +
                   R"(],"routing":{"rules":[{"type":"field","ip":["127.0.0.1"],"port":"@SINK@",)" +
                   condition + R"(,"outboundTag":")" + tag + R"("}]})");
}

std::vector<Attack> attacks() {
  const std::string reality = std::string(R"("network":"tcp","security":"reality",)") + kReality;
  return {
      {"REALITY under StreamSettings",
       withSocks(R"("outbounds":[)" + vlessToSink(R"("StreamSettings":{)" + reality + "}") + "]"),
       "защита \"reality\""},
      {"Security in capitals",
       withSocks(
           R"("outbounds":[)" +
           vlessToSink(std::string(R"("streamSettings":{"network":"tcp","Security":"reality",)") +
                       kReality + "}") +
           "]"),
       "защита \"reality\""},
      {"OUTBOUNDS",
       withSocks(R"("OUTBOUNDS":[)" + vlessToSink(R"("streamSettings":{)" + reality + "}") + "]"),
       "защита \"reality\""},
      {"legacy outbound",
       withSocks(R"("outbounds":[],"outbound":)" +
                 vlessToSink(R"("streamSettings":{)" + reality + "}")),
       "устаревший ключ \"outbound\""},
      {"legacy outboundDetour",
       withSocks(R"("outboundDetour":[)" + vlessToSink(R"("streamSettings":{)" + reality + "}") +
                 "]"),
       "устаревший ключ \"outboundDetour\""},
      {"two streamSettings differing in case",
       withSocks(
           R"("outbounds":[)" +
           vlessToSink(R"("streamSettings":{"network":"tcp"},"StreamSettings":{)" + reality + "}") +
           "]"),
       "различаются только регистром"},
      // v2ray merges repeated members: the TLS of the first and the transport of the second.
      {"two streamSettings, the first asking for TLS",
       withSocks(
           R"("outbounds":[)" +
           vlessToSink(
               R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost"}},"streamSettings":{"network":"ws","wsSettings":{"path":"/tw"}})") +
           "]"),
       "поле \"streamSettings\" задано дважды"},
      {"two outbounds lists",
       withSocks(
           R"("outbounds":[)" +
           vlessToSink(
               R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost"}})") +
           R"(],"outbounds":[)" + vlessToSink(R"("streamSettings":{})") + "]"),
       "поле \"outbounds\" задано дважды"},
      {"a key log under a folded name",
       withSocks(
           R"("outbounds":[)" +
           vlessToSink(
               R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost","ma\u017fterKeyLog":"/tmp/tw-keys"}})") +
           "]"),
       "terKeyLog"},
      {"ForceIPv4",
       withSocks(
           R"("outbounds":[{"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"ForceIPv4"}}])"),
       "стратегия выбора адреса \"ForceIPv4\""},
      {"a DNS server over TCP",
       withSocks(
           R"("outbounds":[{"tag":"direct","protocol":"freedom"}],"dns":{"servers":["tcp://127.0.0.1:@SINK@"]})"),
       "DNS-сервер \"tcp://127.0.0.1:"},
      {"a DNS server over TCP in an object",
       withSocks(
           R"("outbounds":[{"tag":"direct","protocol":"freedom"}],"dns":{"servers":[{"Address":"tcp+local://127.0.0.1","port":@SINK@}]})"),
       "DNS-сервер \"tcp+local://127.0.0.1\""},
      {"dialerProxy under Sockopt",
       withSocks(R"("outbounds":[)" +
                 vlessToSink(R"("streamSettings":{"Sockopt":{"dialerProxy":"chain"}})") +
                 R"(,{"tag":"chain","protocol":"blackhole"}])"),
       "dialerProxy"},
      {"wrong pinned certificate under TLSSettings",
       withSocks(
           R"("outbounds":[)" +
           trojanToSink(R"("TLSSettings":{"serverName":"localhost","pinnedPeerCertSha256":")" +
                        std::string(kWrongPin) + R"("})") +
           "]"),
       "pinnedPeerCertSha256"},
      {"wrong pinned public key with allowInsecure",
       withSocks(
           R"("outbounds":[)" +
           trojanToSink(
               R"("tlsSettings":{"serverName":"localhost","allowInsecure":true,"pinnedPeerCertificatePublicKeySha256":[")" +
               std::string(kWrongPin) + R"("]})") +
           "]"),
       "pinnedPeerCertificatePublicKeySha256"},
      {"EchConfigList",
       withSocks(
           R"("outbounds":[)" +
           vlessToSink(
               R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost","EchConfigList":"AEX+DQBBpQAgACB/ZmVkbmFtZQ=="}})") +
           "]"),
       "EchConfigList"},
      {"a user's Flow",
       withSocks(
           R"("outbounds":[)" +
           vlessToSink(
               R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost"}})",
               R"("encryption":"none","Flow":"xtls-rprx-vision")") +
           "]"),
       "flow \"xtls-rprx-vision\""},
      {"process", ruleFor(R"("process":["no-such-app"])"), "rules[0].process"},
      {"sourceIP", ruleFor(R"("sourceIP":["10.9.9.9"])"), "rules[0].sourceIP"},
      {"localIP", ruleFor(R"("localIP":["10.9.9.9"])"), "rules[0].localIP"},
      {"localPort", ruleFor(R"("localPort":"1")"), "rules[0].localPort"},
      {"vlessRoute", ruleFor(R"("vlessRoute":"1")"), "rules[0].vlessRoute"},
      {"freedom fragment",
       withSocks(
           R"("outbounds":[{"tag":"direct","protocol":"freedom","settings":{"fragment":{"packets":"tlshello","length":"100-200"}}}])"),
       "settings.fragment"},
      // v2ray reads these as asked: names in other letter cases, unknown members left empty.
      {"names in any case, unknown members empty",
       withSocks(
           R"("outbounds":[)" +
           vlessToSink(
               R"("StreamSettings":{"Network":"tcp","Security":"TLS","TLSSettings":{"ServerName":"localhost","pinnedPeerCertSha256":"","EchConfigList":[]},"Sockopt":{"dialerProxy":""}})",
               R"("Encryption":"none","Flow":"")") +
           "]"),
       "", true},
      {"an empty unknown condition", ruleFor(R"("process":[])", "block"), "", false},
      // The forms other clients write, carried in v2ray's terms: a flat server behind TLS.
      {"the harmless members of other clients",
       withSocks(
           R"("remarks":"Сервер","api":{"tag":"api","listen":"127.0.0.1:1"},"outboundDetour":[],"routing":{"domainMatcher":"hybrid","rules":[{"ip":["127.0.0.1"],"outboundTag":"proxy"}]},"outbounds":[)" +
           flatVless(
               R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"localhost","disableSessionResumption":true},"wsSettings":{"Path":"/tw","path":"/tw","host":"localhost"}},"mux":{"enabled":false,"xudpConcurrency":16,"xudpProxyUDP443":"reject"})") +
           "]"),
       "", true},
      {"a flat server with Vision",
       withSocks(
           R"("outbounds":[)" +
           flatVless(
               R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost"}})",
               R"(,"Flow":"xtls-rprx-vision")") +
           "]"),
       "flow \"xtls-rprx-vision\""},
      {"a flat server beside a plain list",
       withSocks(
           R"("outbounds":[)" +
           flatVless(
               R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost"}})",
               R"(,"vnext":[{"address":"127.0.0.1","port":@SINK@,"users":[{"id":"x"}]}])") +
           "]"),
       "сервер задан и прямо в settings"},
      {"a flat server whose twin security asks for REALITY",
       withSocks(
           R"("outbounds":[)" +
           flatVless(
               std::string(
                   R"("streamSettings":{"network":"tcp","security":"reality","Security":"reality",)") +
               kReality + "}") +
           "]"),
       "защита \"reality\""},
      {"the path twice, not the same",
       withSocks(
           R"("outbounds":[)" +
           flatVless(
               R"("streamSettings":{"network":"ws","wsSettings":{"Path":"/tw","path":"/other"}})") +
           "]"),
       "различаются только регистром"},
      {"the API on every address",
       withSocks(
           R"("api":{"tag":"api","listen":"0.0.0.0:@SINK@"},"outbounds":[{"tag":"direct","protocol":"freedom"}])"),
       "api.listen"},
      {"a rule without a type asking for programs",
       withSocks(
           R"("outbounds":[{"tag":"block","protocol":"blackhole"},{"tag":"direct","protocol":"freedom"}],"routing":{"rules":[{"ip":["127.0.0.1"],"process":["no-such-app"],"outboundTag":"direct"}]})"),
       "rules[0].process"},
  };
}

// Each configuration goes through the launcher's test run and a real start; one that starts gets
// a request for the sink through its SOCKS inbound.
TEST_F(CompatCoreTest, RefusesWhatV2rayWouldRunWithLessProtection) {
  ASSERT_TRUE(files.EnsureExtracted().ok());
  for (const auto& c : attacks()) {
    SCOPED_TRACE(c.name);
    Sink sink;
    const int socks = FreeLoopbackPort();
    std::ofstream(files.Dir() + "/attack.json")
        << replaceAll(replaceAll(c.config, "@SINK@", std::to_string(sink.port())), "@SOCKS@",
                      std::to_string(socks));
    const bool refused = *c.words != '\0';

    auto test = core::TestConfig(Context::background().withTimeout(20s), files, "attack.json");
    EXPECT_EQ(test.rejected, refused) << test.output;
    if (refused) {
      EXPECT_NE(test.output.find("совместимое ядро (v2ray 4.34): "), std::string::npos)
          << test.output;
      EXPECT_NE(test.output.find(c.words), std::string::npos) << test.output;
    }

    Process core(files);
    ASSERT_TRUE(core.Start("attack.json").ok());
    const bool up = core.AwaitReady(Context::background(), socks, 10s);
    EXPECT_EQ(up, !refused) << core.FailureReason();
    if (refused) {
      EXPECT_EQ(core.FailureReason().rfind("(exit status 1) совместимое ядро (v2ray 4.34): ", 0),
                0u)
          << core.FailureReason();
    }
    if (up) {
      http::Options viaSocks;
      viaSocks.socksPort = socks;
      viaSocks.timeout = 5s;
      (void)http::Client(viaSocks).get(
          Context::background(), "http://127.0.0.1:" + std::to_string(sink.port()) + "/tw-secret");
    }
    core.Stop();
    EXPECT_EQ(sink.received().find("/tw-secret"), std::string::npos)
        << "the request reached the sink in the clear";
    EXPECT_EQ(sink.connections() > 0, c.reaches) << sink.received().size() << " bytes arrived";
  }
}

// Xray reads a list of addresses for a name of "dns"."hosts", and subscriptions write them so;
// v2ray 4.34 panics on a list at start. The core starts with the first address of each.
TEST_F(CompatCoreTest, AHostListedWithSeveralAddressesStartsWithTheFirst) {
  ASSERT_TRUE(files.EnsureExtracted().ok());
  const int socks = FreeLoopbackPort();
  std::ofstream(files.Dir() + "/hosts.json")
      << R"({"dns":{"hosts":{"a.test":["127.0.0.2","127.0.0.3"],"b.test":[],"c.test":"127.0.0.4"},)"
      << R"("servers":["1.1.1.1"]},"inbounds":[{"tag":"in","listen":"127.0.0.1","port":)" << socks
      << R"(,"protocol":"socks","settings":{"udp":false}}],)"
      << R"("outbounds":[{"tag":"direct","protocol":"freedom"}]})";
  auto test = core::TestConfig(Context::background().withTimeout(20s), files, "hosts.json");
  EXPECT_FALSE(test.rejected) << test.output;
  Process core(files);
  ASSERT_TRUE(core.Start("hosts.json").ok());
  EXPECT_TRUE(core.AwaitReady(Context::background(), socks, 10s)) << core.FailureReason();
  core.Stop();
}

// Both ways a core can get a variable of v2ray's own: from the program's environment, which the
// program does not pass on, or handed to the launcher directly, which drops it. Each way starts
// the configuration with the SOCKS port given and tells whether the core came up.
struct StartWay {
  const char* name;
  bool throughProgram;
};
const StartWay kStartWays[] = {{"through the program", true}, {"to the launcher directly", false}};

class Started {
 public:
  Started(Files& files, const std::string& config, int socks, const StartWay& way,
          const Environment& env) {
    if (way.throughProgram) {
      for (const auto& [name, value] : env)
        scoped_.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
      core_ = std::make_unique<Process>(files);
      up_ = core_->Start(config).ok() && core_->AwaitReady(Context::background(), socks, 15s);
    } else {
      launcher_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{files.ExePath(), "run", "-c", files.Dir() + "/" + config}, env,
          files.Dir());
      up_ = launcher_->started() && testsupport::WaitPort(socks, 15s);
    }
  }
  ~Started() {
    if (core_) core_->Stop();
  }
  bool up() const { return up_; }
  std::string output() const { return core_ ? core_->FailureReason() : launcher_->output(); }

 private:
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> scoped_;
  std::unique_ptr<Process> core_;
  std::unique_ptr<ChildProcess> launcher_;
  bool up_ = false;
};

// A folder of configuration files that v2ray would merge into the checked one: here its file
// turns the checked TLS outbound into plain VLESS.
TEST_F(CompatCoreTest, AFolderOfFilesToMergeIsNeverRead) {
  ASSERT_TRUE(files.EnsureExtracted().ok());
  for (const StartWay& way : kStartWays) {
    SCOPED_TRACE(way.name);
    Sink sink;
    const int socks = FreeLoopbackPort();
    auto at = [&](const std::string& text) {
      return replaceAll(replaceAll(text, "@SINK@", std::to_string(sink.port())), "@SOCKS@",
                        std::to_string(socks));
    };
    std::ofstream(files.Dir() + "/checked.json") << at(withSocks(
        R"("outbounds":[)" +
        vlessToSink(
            R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost"}})") +
        "]"));
    TempDir confdir;
    confdir.write("plain.json",
                  at(R"({"outbounds":[)" + vlessToSink(R"("streamSettings":{})") + "]}"));
    {
      Started core(files, "checked.json", socks, way, {{"V2RAY_LOCATION_CONFDIR", confdir.path()}});
      ASSERT_TRUE(core.up()) << core.output();
      http::Options viaSocks;
      viaSocks.socksPort = socks;
      viaSocks.timeout = 5s;
      (void)http::Client(viaSocks).get(
          Context::background(), "http://127.0.0.1:" + std::to_string(sink.port()) + "/tw-secret");
    }
    const std::string got = sink.received();
    EXPECT_EQ(got.find("/tw-secret"), std::string::npos) << "the request went in the clear";
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], '\x16') << "no TLS handshake opened the connection";
  }
}

// The ids a legacy VMess header may be keyed with: the user's own and the alterIds derived from
// it one after another.
std::vector<std::string> vmessIds(const std::string& uuid, int alterIds) {
  std::string id;
  for (size_t i = 0; i + 1 < uuid.size(); ++i)
    if (uuid[i] != '-') id += char(std::stoi(uuid.substr(i++, 2), nullptr, 16));
  std::vector<std::string> ids{id};
  for (int k = 0; k < alterIds; ++k) {
    auto next = md5(ids.back() + "16167dc8-16b6-4e6d-b8bb-65dd68113a81");
    ids.emplace_back(next.begin(), next.end());
  }
  return ids;
}

std::string hmacMd5(const std::string& key, const std::string& data) {
  std::string inner(64, '\x36'), outer(64, '\x5c');
  for (size_t i = 0; i < key.size(); ++i) inner[i] ^= key[i], outer[i] ^= key[i];
  auto in = md5(inner + data);
  auto mac = md5(outer + std::string(in.begin(), in.end()));
  return std::string(mac.begin(), mac.end());
}

// Whether a VMess connection opens with the legacy header: its first 16 bytes are HMAC-MD5 keyed
// with one of the user's ids over a time within two minutes of now (the client picks one within
// 30 s). The AEAD header opens with an encrypted id that no such hash matches.
bool legacyVmessHeader(const std::string& sent, const std::string& uuid, int alterIds) {
  if (sent.size() < 16) return false;
  const int64_t now = int64_t(std::time(nullptr));
  for (const std::string& id : vmessIds(uuid, alterIds))
    for (int64_t t = now - 120; t <= now + 120; ++t) {
      std::string stamp(8, '\0');
      for (int i = 0; i < 8; ++i) stamp[size_t(i)] = char(uint64_t(t) >> (56 - 8 * i));
      if (sent.compare(0, 16, hmacMd5(id, stamp)) == 0) return true;
    }
  return false;
}

// The other core's servers take only the AEAD header: v2ray must send it whatever alterId the
// configuration gives and whatever its environment asks for. Seen at a sink on the wire, then
// against a v2ray server.
TEST_F(CompatCoreTest, VMessGoesWithTheAeadHeader) {
  struct Way {
    const char* name;
    int64_t alterId;
    Environment env;
  };
  const Way ways[] = {
      {"alterId above 0", 4, {}},
      {"the environment asking for the older header", 0, {{"V2RAY_VMESS_AEAD_DISABLED", "true"}}}};
  ASSERT_TRUE(files.EnsureExtracted().ok());
  auto start = [&](int port, int64_t alterId, int socks, const StartWay& way,
                   const Environment& env) {
    auto s = client("VMESS", port, "tcp", false);
    s.UUID = kUUID;
    s.Encryption = "auto";
    s.AlterID = alterId;
    xrayconf::Options opts;
    opts.SocksPort = socks;
    auto text = xrayconf::Generate(s, opts);
    EXPECT_TRUE(text.ok()) << text.error().text();
    std::ofstream(files.Dir() + "/vmess.json") << text.valueOr("");
    return std::make_unique<Started>(files, "vmess.json", socks, way, env);
  };
  for (const Way& w : ways)
    for (const StartWay& way : kStartWays) {
      SCOPED_TRACE(std::string(w.name) + ", " + way.name);
      Sink sink;
      const int socks = FreeLoopbackPort();
      {
        auto core = start(sink.port(), w.alterId, socks, way, w.env);
        ASSERT_TRUE(core->up()) << core->output();
        http::Options viaSocks;
        viaSocks.socksPort = socks;
        viaSocks.timeout = 3s;
        (void)http::Client(viaSocks).get(Context::background(), target());
      }
      ASSERT_GE(sink.received().size(), 16u);
      EXPECT_FALSE(legacyVmessHeader(sink.received(), kUUID, int(w.alterId)))
          << "the legacy header went out";
    }

  const int port = FreeLoopbackPort();
  auto srv =
      v2rayServer("vmess", R"({"clients":[{"id":")" + std::string(kUUID) + R"(","alterId":4}]})",
                  "tcp", false, port);
  auto s = client("VMESS", port, "tcp", false);
  s.UUID = kUUID;
  s.Encryption = "auto";
  s.AlterID = 4;
  expectRequestsPass(s, *srv);
}

TEST_F(CompatCoreTest, TheSmallGeoFilesLoad) {
  ASSERT_TRUE(files.EnsureExtracted().ok());
  auto run = [&](const std::string& matcher) {
    std::ofstream(files.Dir() + "/geo.json")
        << R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)"
        << FreeLoopbackPort()
        << R"(}],"outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],)"
        << R"("routing":{"rules":[{"type":"field",)" << matcher << R"(,"outboundTag":"block"}]}})";
    return core::TestConfig(Context::background().withTimeout(20s), files, "geo.json");
  };
  for (const char* ok :
       {R"("domain":["geosite:category-ads-all","geosite:private","geosite:category-ru"])",
        R"("ip":["geoip:private","geoip:ru"])"}) {
    auto r = run(ok);
    EXPECT_FALSE(r.rejected) << ok << "\n" << r.output;
  }
  // A category the files lack is refused, so the files were really read.
  auto missing = run(R"("domain":["geosite:no-such-list"])");
  EXPECT_TRUE(missing.rejected);
  EXPECT_NE(missing.output.find("no-such-list"), std::string::npos) << missing.output;
}

// The launcher carries the tunnel adapter, which links lwIP, and shows lwIP's notice.
TEST_F(CompatCoreTest, TheLauncherShowsTheNoticeOfTheStackItsAdapterLinks) {
  ASSERT_TRUE(files.EnsureExtracted().ok());
  const std::string notice = testsupport::OutputOf({files.ExePath(), "notice"});
  for (const char* part : {"lwIP", "Copyright (c) 2001-2004 Swedish Institute of Computer Science",
                           "THIS SOFTWARE IS PROVIDED BY THE AUTHOR", "GNU General Public License"})
    EXPECT_NE(notice.find(part), std::string::npos) << part << "\n" << notice;
}

// ---- The configurations users really have: the published client configurations of the shared
// inputs, their server's address, port, id and password pointed at loopback.

std::optional<std::string> realWorldConfigs() {
  std::vector<std::string> places;
  if (const char* dir = std::getenv("TW_REALWORLD_DIR"); dir && *dir) places.emplace_back(dir);
  places.push_back(std::string(TW_SOURCE_DIR) + "/../shared/realworld");
  places.push_back(std::string(TW_SOURCE_DIR) + "/../../shared/realworld");
  for (const std::string& p : places)
    if (std::filesystem::exists(p + "/configs/index.jsonl")) return p + "/configs";
  return std::nullopt;
}

// The published text as JSON: comments and trailing commas go, a template's bare "{{ port }}"
// becomes a number, and a file that holds only the members of an object gets its braces.
std::string asJson(std::string_view t) {
  std::string out;
  bool inText = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (inText) {
      out += c;
      if (c == '\\' && i + 1 < t.size()) out += t[++i];
      if (c == '"') inText = false;
    } else if (c == '"') {
      inText = true;
      out += c;
    } else if (t.substr(i, 2) == "//") {
      i = std::min(t.find('\n', i), t.size()) - 1;
    } else if (t.substr(i, 2) == "/*") {
      i = std::min(t.find("*/", i), t.size() - 1) + 1;
    } else if (t.substr(i, 2) == "{{") {
      i = std::min(t.find("}}", i), t.size() - 1) + 1;
      out += "1";
    } else if (c == '}' || c == ']') {
      while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
      if (!out.empty() && out.back() == ',') out.pop_back();
      out += c;
    } else {
      out += c;
    }
  }
  const size_t first = out.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && out[first] == '"') out = "{" + out + "}";
  return out;
}

// Every place a server's address, port, id or password is written, pointed at the loopback
// server; TLS names "localhost", which the suite's certificate is for.
void pointAtLoopback(ojson::Value& v, int port) {
  if (v.isArray()) {
    for (ojson::Value& e : v.asArray()) pointAtLoopback(e, port);
    return;
  }
  if (!v.isObject()) return;
  ojson::Object& o = v.asObject();
  for (auto& [name, value] : o) {
    if (name == "address") value = ojson::Value("127.0.0.1");
    if (name == "port") value = ojson::Value(int64_t(port));
    if (name == "id" || name == "uuid") value = ojson::Value(kUUID);
    if (name == "password") value = ojson::Value(kPassword);
    if (name == "settings" || name == "vnext" || name == "servers" || name == "users" ||
        name == "streamSettings")
      pointAtLoopback(value, port);
  }
  if (asciiLower(ojson::String(o, "security")) == "tls") {
    // v2ray 5's form keeps them under another name.
    ojson::Value& tls = o[o.count("securitySettings") ? "securitySettings" : "tlsSettings"];
    if (!tls.isObject()) tls = ojson::Value(ojson::Object{});
    tls.asObject()["serverName"] = ojson::Value("localhost");
  }
}

bool carriesServer(const ojson::Object& outbound) {
  static const std::set<std::string, std::less<>> kLocal = {"freedom", "blackhole", "dns",
                                                            "loopback"};
  return !kLocal.count(asciiLower(ojson::String(outbound, "protocol")));
}

std::string loopbackConfig(const std::string& published, int port) {
  auto root = ojson::Decode(asJson(published));
  if (!root.ok() || !root->isObject()) return {};
  if (auto it = root->asObject().find("outbounds");
      it != root->asObject().end() && it->second.isArray())
    for (ojson::Value& b : it->second.asArray())
      if (b.isObject() && carriesServer(b.asObject())) pointAtLoopback(b, port);
  return ojson::Encode(*root).valueOr("");
}

// What v2ray 4.34 cannot give, one of which a refusal must name.
constexpr const char* kBeyondV2ray[] = {
    "\"reality\"", "flow \"xtls-rprx-vision", "\"grpc\"", "\"gun\"", "\"xhttp\"", "\"splithttp\"",
    "\"httpupgrade\"", "протокол \"hysteria", "2022-blake3", "\"shadowsocks2022\"",
    "транспорт \"hysteria",
    // v2ray 5's "insecure unless the pinned certificate matches"
    "allowInsecureIfPinnedPeerCertificate"};

// Files refused for what they are, not for what the core lacks: what the refusal names.
const std::pair<const char*, const char*> kOwnFaults[] = {
    // "user" for "users": no core reads a user there.
    {"v2fly--VLESS-TCP-TLS-proxy_protocol_config_client.json", "settings.vnext[0].user\""},
    // TLS settings beside the stream instead of in it: no core reads them there.
    {"xtls--VLESS-HTTP-Caddy_VLESS-H3-Caddy_client.jsonc", "поле \"tlsSettings\""},
    // "tag" for "outboundTag": no core reads a rule's outbound there.
    {"xtls--VLESS-TCP-TLS-proxy_protocol_config_client.jsonc", "routing.rules[0].tag\""},
};

const char* ownFault(const std::string& file) {
  for (const auto& [name, words] : kOwnFaults)
    if (file == name) return words;
  return nullptr;
}

// The proxy outbound of an adapted configuration, when it is one the loopback servers take:
// VMess, Trojan or Shadowsocks over TCP or WebSocket, with TLS or without.
struct Reachable {
  std::string protocol, network, method, tag;
  ojson::Object stream;  // the client's, which the server mirrors
  bool tls = false;
};

std::optional<Reachable> reachable(const ojson::Object& config) {
  auto it = config.find("outbounds");
  if (it == config.end() || !it->second.isArray()) return std::nullopt;
  for (const ojson::Value& b : it->second.asArray()) {
    if (!b.isObject() || !carriesServer(b.asObject())) continue;
    const ojson::Object& out = b.asObject();
    Reachable r;
    r.protocol = asciiLower(ojson::String(out, "protocol"));
    r.tag = ojson::String(out, "tag");
    if (r.protocol != "vmess" && r.protocol != "trojan" && r.protocol != "shadowsocks")
      return std::nullopt;
    if (auto s = out.find("streamSettings"); s != out.end() && s->second.isObject()) {
      r.stream = s->second.asObject();
      // v2ray 5's form of the stream, which the mirrored server would not read.
      if (r.stream.count("transport")) return std::nullopt;
      r.network = asciiLower(ojson::String(r.stream, "network"));
      r.tls = asciiLower(ojson::String(r.stream, "security")) == "tls";
    }
    if (r.network.empty()) r.network = "tcp";
    if (r.network != "tcp" && r.network != "ws") return std::nullopt;
    if (auto s = out.find("settings"); s != out.end() && s->second.isObject())
      r.method = ojson::String(s->second.asObject(), "method");
    if (r.method.empty()) {
      auto servers = ojson::Stringify(out.at("settings"));
      if (auto m = servers.find("\"method\":\""); m != std::string::npos)
        r.method = servers.substr(m + 10, servers.find('"', m + 10) - m - 10);
    }
    return r;
  }
  return std::nullopt;
}

// The server's side of the client's transport: the same network and its settings, the suite's
// certificate for TLS; a WebSocket path without the client's early-data query.
std::string serverStream(ojson::Object stream, const std::string& serverTls) {
  stream.erase("sockopt");
  if (auto tls = stream.find("tlsSettings"); tls != stream.end()) stream.erase(tls);
  if (auto ws = stream.find("wsSettings"); ws != stream.end() && ws->second.isObject()) {
    ojson::Object& o = ws->second.asObject();
    const std::string path = ojson::String(o, "path");
    o.erase("headers");
    o["path"] = ojson::Value(path.substr(0, path.find('?')));
  }
  std::string text = ojson::Encode(ojson::Value(std::move(stream))).valueOr("{}");
  const bool tls = contains(text, R"("security":"tls")");
  if (tls) text.insert(text.size() - 1, R"(,"tlsSettings":)" + serverTls);
  return text;
}

// Every connection from the local inbounds takes the proxy: the configurations' own rules send
// private addresses direct, and the loopback site is one.
std::string throughProxyOnly(const std::string& adapted, const std::string& tag) {
  auto root = ojson::DecodeObject(adapted);
  if (!root.ok()) return {};
  ojson::Object& config = *root;
  std::string proxy = tag;
  if (proxy.empty()) {
    proxy = "tw-proxy";
    for (ojson::Value& b : config.at("outbounds").asArray())
      if (b.isObject() && carriesServer(b.asObject()) &&
          ojson::String(b.asObject(), "tag").empty()) {
        b.asObject()["tag"] = ojson::Value(proxy);
        break;
      }
  }
  ojson::Value& routing = config["routing"];
  if (!routing.isObject()) routing = ojson::Value(ojson::Object{});
  ojson::Value& rules = routing.asObject()["rules"];
  if (!rules.isArray()) rules = ojson::Value(ojson::Array{});
  rules.asArray().insert(
      rules.asArray().begin(),
      ojson::Value(ojson::Object{
          {"type", "field"}, {"inboundTag", ojson::Array{"socks-in"}}, {"outboundTag", proxy}}));
  return ojson::Encode(ojson::Value(std::move(config))).valueOr("");
}

TEST_F(CompatCoreTest, ThePublishedConfigurationsRunOrAreRefusedForWhatV2rayLacks) {
  const std::optional<std::string> dir = realWorldConfigs();
  if (!dir) GTEST_SKIP() << "the shared real-world inputs are not here (../shared/realworld)";
  ASSERT_TRUE(files.EnsureExtracted().ok());
  std::ifstream index(*dir + "/index.jsonl");
  int passed = 0, refused = 0, connected = 0;
  for (std::string line; std::getline(index, line);) {
    auto entry = ojson::DecodeObject(line);
    ASSERT_TRUE(entry.ok()) << line;
    const std::string file = ojson::String(*entry, "file");
    SCOPED_TRACE(file);
    std::ifstream in(*dir + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    const int port = FreeLoopbackPort();
    const std::string body = loopbackConfig(text.str(), port);
    ASSERT_FALSE(body.empty()) << "does not read as JSON";
    const model::Subscription sub = subscription::Parse(body, "https://panel.test/sub");
    ASSERT_EQ(sub.Servers.size(), 1u) << body;

    xrayconf::Options opts;
    opts.SocksPort = FreeLoopbackPort();
    opts.HTTPPort = FreeLoopbackPort();
    opts.BalancerInfo = true;
    auto adapted = xrayconf::Generate(sub.Servers[0], opts);
    ASSERT_TRUE(adapted.ok()) << adapted.error().text();
    std::ofstream(files.Dir() + "/published.json") << *adapted;
    auto test = core::TestConfig(Context::background().withTimeout(20s), files, "published.json");
    if (test.rejected) {
      ++refused;
      EXPECT_NE(test.output.find("совместимое ядро (v2ray 4.34): "), std::string::npos)
          << test.output;
      bool named = false;
      for (const char* beyond : kBeyondV2ray) named = named || contains(test.output, beyond);
      if (const char* fault = ownFault(file)) named = contains(test.output, fault);
      EXPECT_TRUE(named) << "refused for what v2ray 4.34 can carry:\n" << test.output;
      continue;
    }
    EXPECT_EQ(ownFault(file), nullptr) << "runs now: take it off the list of own faults";
    ++passed;

    auto root = ojson::DecodeObject(*adapted);
    ASSERT_TRUE(root.ok());
    const std::optional<Reachable> r = reachable(*root);
    if (!r) continue;
    SCOPED_TRACE(r->protocol + " over " + r->network + (r->tls ? "+tls" : ""));
    std::string settings;
    if (r->protocol == "vmess")
      settings = R"({"clients":[{"id":")" + std::string(kUUID) + R"(","alterId":0}]})";
    else if (r->protocol == "trojan")
      settings = R"({"clients":[{"password":")" + std::string(kPassword) + R"("}]})";
    else
      settings =
          R"({"method":")" + r->method + R"(","password":")" + kPassword + R"(","network":"tcp"})";
    auto srv = v2rayServer(r->protocol, settings, serverStream(r->stream, serverTls()), port);
    std::ofstream(files.Dir() + "/published.json") << throughProxyOnly(*adapted, r->tag);
    Process core(files);
    ASSERT_TRUE(core.Start("published.json").ok());
    ASSERT_TRUE(core.AwaitReady(Context::background(), int(opts.SocksPort), 15s))
        << core.FailureReason();
    http::Options viaSocks;
    viaSocks.socksPort = int(opts.SocksPort);
    viaSocks.timeout = 10s;
    auto resp = http::Client(viaSocks).get(Context::background(), target());
    ASSERT_TRUE(resp.ok()) << resp.error().text() << "\ncore: " << core.FailureReason()
                           << "\nserver: " << srv->output();
    EXPECT_EQ(resp->body, "hello from loopback");
    core.Stop();
    srv->stop();
    EXPECT_NE(srv->output().find("localhost:" + std::to_string(web.port())), std::string::npos)
        << "the request did not pass the server:\n"
        << srv->output();
    ++connected;
  }
  std::printf("%d passed (%d of them connected through a loopback server), %d refused\n", passed,
              connected, refused);
  EXPECT_GT(connected, 0);
}

}  // namespace
}  // namespace tw::core
