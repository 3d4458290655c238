// Tunnel mode through the Guard client and the service process with the compatibility core (our
// launcher over v2ray, with its tunnel adapter) as the tunnel core, between a client namespace
// and a server namespace where a real VMess or trojan server sends what it carries to stand-ins
// on its own loopback. The configuration is the engine's: its tunnel rewrite over a proxy
// configuration, rules by program and all. curl through the tunnel reaches the stand-in; the
// program the rules keep out of the tunnel goes past it, but for its check of the tunnel; the
// lookups go into the tunnel, on through the server, and none reaches the network's resolver;
// and the kill switch lets nothing else out, in tunnel mode and in system-proxy mode with the
// user's own compatibility core.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/tun.h"
#include "guardsvc/tunnel_kit.h"
#include "netinfo/netinfo.h"
#include "ojson/ojson.h"
#include "support/dns.h"
#include "tunadapter/tunnel_kit.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::guardsvc::test {
namespace {

using namespace std::chrono_literals;
using tunadapter::test::Protocol;
using tunadapter::test::TunnelNet;
using ::tw::guardclient::Client;

constexpr const char* kHello = "hello from behind the server";
constexpr const char* kDirect = "direct";
// The local network's resolver, in the server namespace, which must hear nothing while the tunnel
// is up.
constexpr const char* kNetworkResolver = "192.0.2.53";
// The host the program checks the tunnel with, through the VPN.
constexpr const char* kCheckHost = "check.test";
// Names of the test's own: the server's and the panel's, pinned from a hosts file that only the
// program's side sees, and a site's, which only the name server behind the server knows.
constexpr const char* kServerName = "vpn.example.test";
constexpr const char* kPanelName = "panel.example.test";
constexpr const char* kSiteName = "site.example.test";

sockaddr_in addressOf(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A socket bound to the address in the namespace of the thread that makes it, with a thread that
// hands it to the handler whenever it is readable, until the end.
class Listener {
 public:
  Listener(int type, const char* address, int port, std::function<void(int fd)> onReadable)
      : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    const sockaddr_in a = addressOf(address, port);
    bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
             (type != SOCK_STREAM || ::listen(fd_.get(), 16) == 0);
    thread_ = std::thread([this, onReadable = std::move(onReadable)] {
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) onReadable(fd_.get());
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
  }
  bool bound() const { return bound_; }

 private:
  UniqueFd fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts the datagrams reaching the address and answers none. The count takes in what has
// arrived when it is read, so a datagram that arrived before something the test saw afterwards
// is in it.
class UdpCounter {
 public:
  UdpCounter(const char* address, int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in a = addressOf(address, port);
    bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  bool bound() const { return bound_; }
  uint64_t count() {
    char buf[2048];
    while (::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) ++count_;
    return count_;
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
  uint64_t count_ = 0;
};

// Answers every HTTP request with kDirect: what a connection that left past the tunnel reaches.
class DirectSite {
 public:
  DirectSite(const char* address, int port)
      : listener_(SOCK_STREAM, address, port, [](int fd) {
          UniqueFd c(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
          if (!c) return;
          char buf[4096];
          (void)::recv(c.get(), buf, sizeof buf, 0);
          const std::string answer = "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: " +
                                     std::to_string(std::strlen(kDirect)) + "\r\n\r\n" + kDirect;
          (void)::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        }) {}
  bool bound() const { return listener_.bound(); }

 private:
  Listener listener_;
};

// The kit's TUN inbound and its rules go.
void dropTunnel(ojson::Object& root) {
  ojson::Array kept;
  for (const ojson::Value& in : ojson::ArrayOf(root, "inbounds"))
    if (ojson::String(in.asObject(), "protocol") != "tun") kept.push_back(in);
  root["inbounds"] = std::move(kept);
  root.erase("routing");
}

// The kit's configuration for system-proxy mode: its SOCKS inbound and its outbounds, no TUN
// inbound and no rules.
std::string proxyConfig(const std::string& tunnel) {
  auto root = ojson::DecodeObject(tunnel);
  if (!root.ok()) return tunnel;
  dropTunnel(*root);
  return ojson::Encode(ojson::Value(*root)).valueOr(tunnel);
}

// The kit's configuration with its proxy's server given by the name.
std::string namedServer(const std::string& config, const std::string& name) {
  auto root = ojson::DecodeObject(config);
  if (!root.ok()) return config;
  ojson::Array outbounds = ojson::ArrayOf(*root, "outbounds");
  ojson::Object proxy = outbounds[0].asObject();
  ojson::Object settings = *ojson::ObjectOf(proxy, "settings");
  const std::string list = ojson::Find(settings, "vnext") ? "vnext" : "servers";
  ojson::Array servers = ojson::ArrayOf(settings, list);
  servers[0].asObject()["address"] = name;
  settings[list] = std::move(servers);
  proxy["settings"] = std::move(settings);
  outbounds[0] = std::move(proxy);
  (*root)["outbounds"] = std::move(outbounds);
  return ojson::Encode(ojson::Value(*root)).valueOr(config);
}

// The engine's tunnel configuration over the kit's proxy configuration: the kit's own TUN inbound
// and rules go, and the tunnel rewrite puts in its own, with the programs kept out of the tunnel
// and the names pinned that the resolver answers.
std::string engineTunnelConfig(const std::string& proxy, const std::vector<std::string>& ownApps,
                               const std::vector<std::string>& serverHosts = {},
                               engine::pipeline::Resolver resolve = {}) {
  auto root = ojson::DecodeObject(proxy);
  if (!root.ok()) return proxy;
  dropTunnel(*root);
  engine::pipeline::TunOptions o;
  o.ownApps = ownApps;
  o.checkHost = kCheckHost;
  o.serverHosts = serverHosts;
  o.resolve = std::move(resolve);
  engine::pipeline::applyTun(*root, o);
  return ojson::Encode(ojson::Value(*root)).valueOr(proxy);
}

class CompatTunnel : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    TW_REQUIRE_ROOT();
    net_ = TunnelNet::Make();
    ASSERT_TRUE(net_);
    // Nothing else has the far address: the server namespace answers on it only where a
    // connection leaves past the tunnel.
    for (const char* a : {kNetworkResolver, tunadapter::test::kFar})
      ASSERT_EQ(net_->server().exec({"ip", "addr", "add", std::string(a) + "/32", "dev", "lo"}), 0);
    auto st = net_->server().run([&] {
      web_ = std::make_unique<testsupport::HttpStandIn>([](httplib::Server& s) {
        s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(kHello, "text/plain");
        });
      });
      // What the server carries by UDP lands on the same port number, the lookups of the core's
      // resolver among it: every name is the far address there.
      behindServer_ = std::make_unique<testsupport::DnsStandIn>("127.0.0.1", web_->port(),
                                                                tunadapter::test::kFar);
      resolver_ = std::make_unique<testsupport::DnsStandIn>(kNetworkResolver, 53,
                                                            tunadapter::test::kServerAddress);
      directPort_ = web_->port() + 1;
      direct_ = std::make_unique<DirectSite>(tunadapter::test::kFar, directPort_);
      veth_ = std::make_unique<UdpCounter>(tunadapter::test::kServerAddress, 5353);
    });
    ASSERT_TRUE(st.ok()) << st.error().text();
    ASSERT_TRUE(behindServer_->bound() && resolver_->bound() && direct_->bound() && veth_->bound());
    serverPort_ = net_->startServer(GetParam(), web_->port());
    ASSERT_GT(serverPort_, 0) << net_->serverOutput();
    // The program the rules keep out of the tunnel: a curl of its own.
    ownCurl_ = dir_.file("owncurl");
    std::filesystem::copy_file("/usr/bin/curl", ownCurl_);
    ::chmod(ownCurl_.c_str(), 0755);
    dir_.write("resolv.conf", kResolvConf);
    service_ = std::make_unique<TunnelService>(
        dir_, net_->client().path(), resolvConf(),
        std::vector<std::string>{"--compat-core", "--cert-file=" + net_->dir().file("cert.pem")});
    ASSERT_TRUE(service_->ready()) << service_->log();
  }

  void TearDown() override {
    service_.reset();
    veth_.reset();
    direct_.reset();
    resolver_.reset();
    behindServer_.reset();
    web_.reset();
    net_.reset();
  }

  std::string resolvConf() const { return dir_.file("resolv.conf"); }
  void inClient(const std::function<void()>& fn) {
    auto st = net_->client().runWithResolvFile(resolvConf(), fn);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  std::vector<std::string> ownApps() const {
    return {testsupport::CompatCoreDir() + "/xray", ownCurl_, "owncurl"};
  }
  Status startTun(Client& client) {
    const int socks = core::FreePort(22000);
    const std::string config =
        engineTunnelConfig(net_->config(GetParam(), serverPort_, "tarnwick0", socks), ownApps());
    return client.StartTun(Context::background(), config, socks);
  }
  std::string curl(const std::string& program, const std::string& host, int port,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {program, "-sS", "-m", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + host + ":" + std::to_string(port) + "/hello");
    return tunadapter::test::OutputIn(net_->client(), argv);
  }
  std::string curl() { return curl("/usr/bin/curl", tunadapter::test::kFar, web_->port()); }

  const std::string kResolvConf =
      std::string("nameserver ") + kNetworkResolver + "\noptions timeout:1 attempts:1\n";
  testsupport::TempDir dir_;
  std::unique_ptr<TunnelNet> net_;
  std::unique_ptr<testsupport::HttpStandIn> web_;
  std::unique_ptr<testsupport::DnsStandIn> behindServer_, resolver_;
  std::unique_ptr<UdpCounter> veth_;
  std::unique_ptr<DirectSite> direct_;
  std::unique_ptr<TunnelService> service_;
  std::string ownCurl_;
  int serverPort_ = 0, directPort_ = 0;
};

TEST_P(CompatTunnel, CurlThroughTheTunnelReachesTheStandInAndTheOwnProgramGoesPastIt) {
  inClient([&] {
    Client client(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(startTun(client).ok()) << service_->log();
    const std::string adapter = client.TunAdapter();
    EXPECT_TRUE(netinfo::Routed(adapter)) << adapter;
    const int before = web_->requests();
    EXPECT_EQ(curl(), kHello) << service_->log();
    EXPECT_EQ(web_->requests() - before, 1);

    // The server sends everything it carries to the stand-in; only a connection that left past
    // the tunnel reaches the far address itself.
    const std::string far = tunadapter::test::kFar;
    EXPECT_EQ(curl("/usr/bin/curl", far, directPort_), kHello) << "another program's is tunnelled";
    EXPECT_EQ(curl(ownCurl_, far, directPort_), kDirect) << service_->log();
    EXPECT_EQ(curl(ownCurl_, kCheckHost, directPort_,
                   {"--resolve",
                    std::string(kCheckHost) + ":" + std::to_string(directPort_) + ":" + far}),
              kHello)
        << "the own program's check of the tunnel goes through it";

    ASSERT_TRUE(client.StopTun().ok());
    EXPECT_TRUE(eventually([&] { return !netinfo::Find(adapter).found; }));
    // The service ends the core's whole group at once, so the adapter's two routing rules stay
    // until its next start replaces them; with the interface gone they lead nowhere.
    const std::string route =
        tunadapter::test::OutputIn(net_->client(), {"ip", "route", "get", far});
    EXPECT_TRUE(contains(route, "via 192.0.2.2")) << route;
  });
}

TEST_P(CompatTunnel, LookupsGoThroughTheTunnelAndNoneReachTheNetworksResolver) {
  inClient([&] {
    LookUp(1);
    ASSERT_GE(resolver_->count(), 1u) << "without the tunnel the network's resolver is asked";

    Client client(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(startTun(client).ok()) << service_->log();
    const std::string pointed = tryReadFile("/etc/resolv.conf").value_or("");
    EXPECT_TRUE(contains(pointed, std::string("nameserver ") + kTunDns + "\n")) << pointed;

    const uint64_t before = resolver_->count();
    LookUp(20);
    // v2ray's trojan server carries only the first datagram of what it reads first from a
    // connection, and the burst of lookups arrives in one piece: there one comes out.
    const uint64_t behind = GetParam() == Protocol::Trojan ? 1 : 20;
    EXPECT_TRUE(eventually([&] { return behindServer_->count() >= behind; }))
        << "the lookups came out behind the server: " << behindServer_->count();
    EXPECT_EQ(resolver_->count(), before);

    ASSERT_TRUE(client.StopTun().ok());
    EXPECT_EQ(tryReadFile("/etc/resolv.conf").value_or(""), kResolvConf);
  });
}

// A server and a panel named by host names, as nearly every subscription names them. The program
// pins both names before the start, from a hosts file that the service and its core never see
// (as the network's resolver answered them before the tunnel); a site named by a host name is
// then looked up through the tunnel, answered behind the server, and reached; and the network's
// resolver hears nothing.
TEST_P(CompatTunnel, AServerAndAPanelNamedByHostNamesAndASiteLookedUpThroughTheTunnel) {
  dir_.write("hosts", std::string("127.0.0.1 localhost\n") + tunadapter::test::kServerAddress +
                          " " + kServerName + "\n192.0.2.9 " + kPanelName + "\n");
  inClient([&] {
    ASSERT_TRUE(testsupport::BindHosts(dir_.file("hosts")).ok());
    std::vector<std::string> pinned;
    const int socks = core::FreePort(22000);
    const std::string config = engineTunnelConfig(
        namedServer(net_->config(GetParam(), serverPort_, "tarnwick0", socks), kServerName),
        ownApps(), {kPanelName, kServerName},
        engine::pipeline::aheadResolver([&](const std::string& line) { pinned.push_back(line); }));
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_TRUE(contains(pinned[0], "2 из 2")) << pinned[0];

    Client client(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(client.StartTun(Context::background(), config, socks).ok()) << service_->log();
    const int before = web_->requests();
    EXPECT_EQ(curl("/usr/bin/curl", kSiteName, web_->port()), kHello) << service_->log();
    EXPECT_EQ(web_->requests() - before, 1);
    EXPECT_GE(behindServer_->asked(kSiteName), 1u)
        << "the site's name was not asked behind the server";
    EXPECT_EQ(behindServer_->asked(kServerName) + behindServer_->asked(kPanelName), 0u)
        << "a pinned name was looked up";
    // A query of another kind than an address lookup, which v2ray's DNS outbound passes on to
    // where it was going, is answered behind the server too, instead of going round through the
    // interface and the core without end.
    EXPECT_TRUE(testsupport::AskDns(kTunDns, 53, "txt.example.test", testsupport::kDnsTxt, 10s))
        << service_->log();
    EXPECT_GE(behindServer_->asked("txt.example.test"), 1u);
    EXPECT_TRUE(testsupport::AskDns(kTunDns, 53, "after.example.test", testsupport::kDnsA, 10s));
    ASSERT_TRUE(client.StopTun().ok());
  });
  EXPECT_EQ(resolver_->count(), 0u) << "the network's resolver was asked";
}

// A server's name the program could not pin in time is looked up before the interface exists, at
// the network's resolver, as the server's own names are meant to be: the core's own lookup of it
// would lead through the tunnel to the server it is looking for. The kill switch lets that lookup
// out, and every other lookup still goes through the tunnel.
TEST_P(CompatTunnel, AServersNameNotPinnedIsLookedUpOutsideTheTunnelBeforeTheStart) {
  inClient([&] {
    const int socks = core::FreePort(22000);
    const std::string config = engineTunnelConfig(
        namedServer(net_->config(GetParam(), serverPort_, "tarnwick0", socks), kServerName),
        ownApps(), {kServerName});
    Client client(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(client.Enable({testsupport::TestCorePath()}, true).ok()) << service_->log();
    ASSERT_TRUE(client.StartTun(Context::background(), config, socks).ok()) << service_->log();
    EXPECT_EQ(curl("/usr/bin/curl", kSiteName, web_->port()), kHello) << service_->log();
    EXPECT_GE(behindServer_->asked(kSiteName), 1u);
    ASSERT_TRUE(client.StopTun().ok());
    ASSERT_TRUE(client.Disable().ok());
  });
  EXPECT_GE(resolver_->asked(kServerName), 1u);
  EXPECT_EQ(resolver_->count(), resolver_->asked(kServerName))
      << "the network's resolver was asked another name";
}

// The kill switch in tunnel mode lets the core out to its server and the tunnel carry the rest;
// nothing else leaves over the veth, counted where it would arrive.
TEST_P(CompatTunnel, TheKillSwitchLetsOutTheTunnelAndNothingElse) {
  inClient([&] {
    SendUdp(tunadapter::test::kServerAddress, 5353, 1);
    ASSERT_TRUE(eventually([&] { return veth_->count() == 1; })) << "unarmed, the veth carries it";

    Client client(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(client.Enable({testsupport::TestCorePath()}, true).ok()) << service_->log();
    ASSERT_TRUE(startTun(client).ok()) << service_->log();
    SendUdp(tunadapter::test::kServerAddress, 5353, 20);
    EXPECT_EQ(curl(), kHello) << "the tunnel works under the kill switch: " << service_->log();
    // The core's own connection crosses the veth after those datagrams would have.
    EXPECT_EQ(curl(ownCurl_, tunadapter::test::kFar, directPort_), kDirect)
        << "the core takes the own program's connections out";
    EXPECT_EQ(veth_->count(), 1u) << "a datagram got past the kill switch";

    ASSERT_TRUE(client.StopTun().ok());
    ASSERT_TRUE(client.Disable().ok());
    SendUdp(tunadapter::test::kServerAddress, 5353, 1);
    EXPECT_TRUE(eventually([&] { return veth_->count() == 2; })) << "released, the veth carries it";
  });
}

// The kill switch in system-proxy mode, armed as the engine arms it, with the compatibility core
// run by the user from a core folder of its own: the launcher becomes v2ray, whose connections to
// the server must still count as the core's. A connection through the core's SOCKS inbound reaches
// the stand-in behind the server; a program not allowed gets nothing over the veth.
TEST_P(CompatTunnel, TheProxyKillSwitchLetsTheCoreReachItsServerAndNothingElse) {
  // The roots that trust the trojan server's certificate reach the core as the bundle passes
  // them on.
  testsupport::ScopedEnv roots("SSL_CERT_FILE", net_->dir().file("cert.pem"));
  core::MemoryBundle bundle = testsupport::CompatCoreBundle();
  core::Files files(dir_.file("usercore"), bundle);
  auto ready = files.Prepare();
  ASSERT_TRUE(ready.ok()) << ready.error().text();
  const int socks = core::FreePort(23000);
  dir_.write("proxy.json", proxyConfig(net_->config(GetParam(), serverPort_, "unused0", socks)));

  inClient([&] {
    SendUdp(tunadapter::test::kServerAddress, 5353, 1);
    ASSERT_TRUE(eventually([&] { return veth_->count() == 1; })) << "unarmed, the veth carries it";

    Client client(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(client.Enable(files.Executables(), false).ok()) << service_->log();
    tunadapter::test::Spawned core(
        TunnelNet::In(net_->client(), {files.ExePath(), "run", "-c", dir_.file("proxy.json")}),
        dir_.file("usercore.log"), ready->env);
    ASSERT_TRUE(testsupport::WaitPort(socks, 15s)) << core.output();
    // The service moves the core in on the exec event; the first connection waits until it has.
    const std::string cgroupFile = "/proc/" + std::to_string(core.pid()) + "/cgroup";
    EXPECT_TRUE(eventually([&] {
      return contains(tryReadFile(cgroupFile).value_or(""), service_->group());
    })) << tryReadFile(cgroupFile).value_or("");

    SendUdp(tunadapter::test::kServerAddress, 5353, 20);
    const int before = web_->requests();
    EXPECT_EQ(curl("/usr/bin/curl", tunadapter::test::kFar, web_->port(),
                   {"-x", "socks5h://127.0.0.1:" + std::to_string(socks)}),
              kHello)
        << core.output() << service_->log();
    EXPECT_EQ(web_->requests() - before, 1);
    // The core's connection crossed the veth after those datagrams would have.
    EXPECT_EQ(veth_->count(), 1u) << "a datagram got past the kill switch";

    ASSERT_TRUE(client.Disable().ok());
  });
}

INSTANTIATE_TEST_SUITE_P(Servers, CompatTunnel,
                         ::testing::Values(Protocol::VMess, Protocol::Trojan),
                         [](const auto& info) {
                           return std::string(tunadapter::test::Name(info.param));
                         });

}  // namespace
}  // namespace tw::guardsvc::test
