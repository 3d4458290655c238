// Tunnel mode through the Guard client and the service process with the compatibility core (our
// launcher over v2ray, with its tunnel adapter) as the tunnel core, between a client namespace
// and a server namespace where a real VMess server sends what it carries to stand-ins on its own
// loopback: curl through the tunnel reaches the stand-in, and the lookups go into the tunnel, on
// through the server, and none of them reaches the network's resolver.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "guardsvc/tunnel_kit.h"
#include "netinfo/netinfo.h"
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
// The local network's resolver, in the server namespace, which must hear nothing while the tunnel
// is up.
constexpr const char* kNetworkResolver = "192.0.2.53";

// A UDP socket that counts the datagrams reaching it and answers none.
class UdpCounter {
 public:
  UdpCounter(const char* address, int port) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd_.get(), buf, sizeof buf, 0) >= 0) ++count_;
      }
    });
  }
  ~UdpCounter() {
    stop_ = true;
    thread_.join();
  }
  bool bound() const { return bound_; }
  uint64_t count() const { return count_; }

 private:
  UniqueFd fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
  std::thread thread_;
};

class CompatTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_ROOT();
    net_ = TunnelNet::Make();
    ASSERT_TRUE(net_);
    ASSERT_EQ(net_->server().exec(
                  {"ip", "addr", "add", std::string(kNetworkResolver) + "/32", "dev", "lo"}),
              0);
    auto st = net_->server().run([&] {
      web_ = std::make_unique<testsupport::HttpStandIn>([](httplib::Server& s) {
        s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(kHello, "text/plain");
        });
      });
      // What the server carries by UDP lands on the same port number, the lookups of the core's
      // resolver among it.
      behindServer_ = std::make_unique<UdpCounter>("127.0.0.1", web_->port());
      resolver_ = std::make_unique<UdpCounter>(kNetworkResolver, 53);
    });
    ASSERT_TRUE(st.ok()) << st.error().text();
    ASSERT_TRUE(behindServer_->bound() && resolver_->bound());
    serverPort_ = net_->startServer(Protocol::VMess, web_->port());
    ASSERT_GT(serverPort_, 0) << net_->serverOutput();
    dir_.write("resolv.conf", kResolvConf);
    service_ = std::make_unique<TunnelService>(dir_, net_->client().path(), resolvConf(),
                                               std::vector<std::string>{"--compat-core"});
    ASSERT_TRUE(service_->ready()) << service_->log();
  }

  void TearDown() override {
    service_.reset();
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
  Status startTun(Client& client) {
    const int socks = core::FreePort(22000);
    return client.StartTun(Context::background(),
                           net_->config(Protocol::VMess, serverPort_, "tarnwick0", socks), socks);
  }
  std::string curl() {
    return tunadapter::test::OutputIn(net_->client(),
                                      {"/usr/bin/curl", "-sS", "-m", "20",
                                       std::string("http://") + tunadapter::test::kFar + ":" +
                                           std::to_string(web_->port()) + "/hello"});
  }

  const std::string kResolvConf =
      std::string("nameserver ") + kNetworkResolver + "\noptions timeout:1 attempts:1\n";
  testsupport::TempDir dir_;
  std::unique_ptr<TunnelNet> net_;
  std::unique_ptr<testsupport::HttpStandIn> web_;
  std::unique_ptr<UdpCounter> behindServer_, resolver_;
  std::unique_ptr<TunnelService> service_;
  int serverPort_ = 0;
};

TEST_F(CompatTunnel, CurlThroughTheTunnelReachesTheStandInBehindTheServer) {
  inClient([&] {
    Client client(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(startTun(client).ok()) << service_->log();
    const std::string adapter = client.TunAdapter();
    EXPECT_TRUE(netinfo::Routed(adapter)) << adapter;
    const int before = web_->requests();
    EXPECT_EQ(curl(), kHello) << service_->log();
    EXPECT_EQ(web_->requests() - before, 1);

    ASSERT_TRUE(client.StopTun().ok());
    EXPECT_TRUE(eventually([&] { return !netinfo::Find(adapter).found; }));
    // The service ends the core's whole group at once, so the adapter's two routing rules stay
    // until its next start replaces them; with the interface gone they lead nowhere.
    const std::string route =
        tunadapter::test::OutputIn(net_->client(), {"ip", "route", "get", tunadapter::test::kFar});
    EXPECT_TRUE(contains(route, "via 192.0.2.2")) << route;
  });
}

TEST_F(CompatTunnel, LookupsGoThroughTheTunnelAndNoneReachTheNetworksResolver) {
  inClient([&] {
    LookUp(1);
    ASSERT_GE(resolver_->count(), 1u) << "without the tunnel the network's resolver is asked";

    Client client(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(startTun(client).ok()) << service_->log();
    const std::string pointed = tryReadFile("/etc/resolv.conf").value_or("");
    EXPECT_TRUE(contains(pointed, std::string("nameserver ") + kTunDns + "\n")) << pointed;

    const uint64_t before = resolver_->count();
    LookUp(20);
    EXPECT_TRUE(eventually([&] { return behindServer_->count() >= 20; }))
        << "the lookups came out behind the server: " << behindServer_->count();
    EXPECT_EQ(resolver_->count(), before);

    ASSERT_TRUE(client.StopTun().ok());
    EXPECT_EQ(tryReadFile("/etc/resolv.conf").value_or(""), kResolvConf);
  });
}

}  // namespace
}  // namespace tw::guardsvc::test
