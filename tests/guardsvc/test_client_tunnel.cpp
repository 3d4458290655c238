// Tunnel mode through the Guard client and the service process, with the test core's TUN inbound
// standing in for the tunnel core, in a pair of network namespaces joined by a veth: the client's,
// where the service runs the core and arms the real kill switch, and the server's, which stands in
// for the internet and the local network's resolver and counts every packet that reaches it. What
// the tunnel takes is counted by the core on its interface, so each test counts on both sides.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "guardsvc/texts.h"
#include "guardsvc/tunnel_kit.h"
#include "killswitch/leak_net.h"
#include "netinfo/netinfo.h"
#include "util/file.h"
#include "util/http.h"
#include "util/text.h"

namespace tw::guardsvc::test {
namespace {

using killswitch::test::kLan4;
using killswitch::test::LeakNet;
using killswitch::test::ReachName;
using killswitch::test::ReachUdp;
using ::tw::guardclient::Client;

// The client's own resolver is the local network's, as a home router's is.
const std::string kClientResolvConf =
    std::string("nameserver ") + kLan4 + "\noptions timeout:1 attempts:1\n";

// The second allowed user of the machine.
constexpr uid_t kOtherUser = 4242;

class ClientTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_ROOT();
    auto made = LeakNet::Make();
    ASSERT_TRUE(made.ok()) << made.error().text();
    net_ = std::move(*made);
    ASSERT_EQ(net_->client().exec({"ip", "route", "add", "default", "via", "192.0.2.2"}), 0);
    // The server stand-in answers on kFar as well, outside the veth's own subnets: reached over
    // the client's default route, or through the tunnel once it takes every IPv4 route.
    ASSERT_EQ(net_->server().exec({"ip", "link", "set", "lo", "up"}), 0);
    ASSERT_EQ(net_->server().exec({"ip", "addr", "add", std::string(kFar) + "/32", "dev", "lo"}),
              0);
    dir_.write("resolv.conf", kClientResolvConf);
    // Another user of the machine may use the service too; its folder is open to be searched, so
    // that user reaches the socket.
    ::chmod(dir_.path().c_str(), 0755);
    service_ = std::make_unique<TunnelService>(
        dir_, net_->client().path(), resolvConf(),
        std::vector<std::string>{"--allow-uid=" + std::to_string(kOtherUser)});
    ASSERT_TRUE(service_->ready()) << service_->log();
    metricsPort_ = core::FreePort(21000);
  }

  std::string resolvConf() const { return dir_.file("resolv.conf"); }

  // Runs the body on a thread in the client namespace that reads the client's resolv.conf.
  void inClient(const std::function<void()>& fn) {
    auto st = net_->client().runWithResolvFile(resolvConf(), fn);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  // The packets that reached the server since the count began; the echo of a marker sent over
  // the veth comes back only once everything sent before it has been counted there.
  uint64_t arrivedSince(uint64_t before) const {
    EXPECT_EQ(ReachName(ReachUdp(kLan4, 5000)), std::string("pass")) << "the marker is lost";
    return net_->arrived() - before - 1;
  }

  int64_t tunPackets(const std::string& key) const { return TunPackets(metricsPort_, key); }

  // The errors of the requests sent, in order, by the other user over one connection of its own,
  // one a line ("ok" for a request that succeeded).
  std::string asOtherUser(const std::vector<Request>& requests) const {
    return testsupport::AsUser(
        kOtherUser, [] {},
        [&] {
          test::Client c(service_->socket());
          std::string out;
          for (const Request& r : requests) {
            const Response got = c.call(r);
            out += (got.ok ? std::string("ok") : got.error) + "\n";
          }
          return out;
        });
  }

  Request start() const {
    Request r = op("tun-start");
    r.config = TunConfig(metricsPort_);
    r.port = metricsPort_;
    return r;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<LeakNet> net_;
  std::unique_ptr<TunnelService> service_;  // stopped before the namespaces go
  int metricsPort_ = 0;
};

TEST_F(ClientTunnel, TrafficForTheServerAllGoesIntoTheTunnelAndNoneOverTheVeth) {
  inClient([&] {
    EXPECT_EQ(ReachName(ReachUdp(kFar, 5000)), std::string("pass"))
        << "without the tunnel the server answers over the veth";
    Client client(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(client.StartTun(Context::background(), TunConfig(metricsPort_), metricsPort_).ok())
        << service_->log();
    const std::string adapter = client.TunAdapter();
    EXPECT_TRUE(netinfo::Routed(adapter)) << adapter;

    const uint64_t before = net_->arrived();
    SendUdp(kFar, 9, 50);
    KnockTcp(kFar, 80);
    EXPECT_TRUE(eventually([&] { return tunPackets(std::string(kFar) + "/udp") == 50; }))
        << tunPackets(std::string(kFar) + "/udp");
    EXPECT_TRUE(eventually([&] { return tunPackets(std::string(kFar) + "/tcp") >= 1; }));
    EXPECT_EQ(arrivedSince(before), 0u);

    ASSERT_TRUE(client.StopTun().ok());
    EXPECT_TRUE(eventually([&] { return !netinfo::Find(adapter).found; }));
    EXPECT_EQ(ReachName(ReachUdp(kFar, 5000)), std::string("pass"))
        << "after the stop the veth carries the traffic again";
  });
}

// The process ids of the service's children running a file of that name.
std::vector<int> childrenRunning(pid_t parent, const std::string& name) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    int64_t n = 0;
    if (!parseInt64(pid, &n)) continue;
    const std::string status = tryReadFile("/proc/" + pid + "/status").value_or("");
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec);
    if (contains(status, "\nPPid:\t" + std::to_string(parent) + "\n") && !ec &&
        exe.filename() == name)
      out.push_back(int(n));
  }
  return out;
}

// The tunnel core runs in the cgroup its kill switch lets through, unable to gain privilege and
// with no capability but those of a TUN core.
TEST_F(ClientTunnel, TheTunnelCoreRunsInItsCgroupWithOnlyTheCapabilitiesItNeeds) {
  inClient([&] {
    Client client(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(client.Enable({testsupport::TestCorePath()}, true).ok()) << service_->log();
    ASSERT_TRUE(client.StartTun(Context::background(), TunConfig(metricsPort_), metricsPort_).ok())
        << service_->log();
    const std::vector<int> cores = childrenRunning(service_->pid(), "xray");
    ASSERT_EQ(cores.size(), 1u);
    const std::string proc = "/proc/" + std::to_string(cores[0]);
    const std::string status = tryReadFile(proc + "/status").value_or("");
    EXPECT_TRUE(contains(status, "\nNoNewPrivs:\t1\n")) << status;
    for (const char* set : {"CapPrm", "CapEff", "CapBnd"})
      EXPECT_TRUE(contains(status, std::string("\n") + set + ":\t0000000000083404\n"))
          << set << "\n"
          << status;
    const std::string cgroup = tryReadFile(proc + "/cgroup").value_or("");
    EXPECT_TRUE(contains(cgroup, "/app-")) << cgroup;
    ASSERT_TRUE(client.StopTun().ok());
    ASSERT_TRUE(client.Disable().ok());
  });
}

TEST_F(ClientTunnel, LookupsGoIntoTheTunnelAndNoneReachTheNetworksResolver) {
  inClient([&] {
    uint64_t before = net_->arrived();
    LookUp(1);
    EXPECT_GE(net_->arrived() - before, 1u) << "without the tunnel the network's resolver is asked";

    ClientOptions o = service_->clientOptions(testsupport::TestCorePath());
    // The local network is let through, so only the rule for name servers stands between a
    // lookup and the network's resolver, and the marker passes.
    o.allowLan = true;
    Client client(o);
    ASSERT_TRUE(client.Enable({testsupport::TestCorePath()}, true).ok()) << service_->log();
    ASSERT_TRUE(client.StartTun(Context::background(), TunConfig(metricsPort_), metricsPort_).ok())
        << service_->log();
    const std::string pointed = tryReadFile("/etc/resolv.conf").value_or("");
    EXPECT_TRUE(contains(pointed, std::string("nameserver ") + kTunDns + "\n")) << pointed;
    EXPECT_FALSE(contains(pointed, kLan4)) << pointed;

    before = net_->arrived();
    LookUp(100);
    // A program that asks the network's resolver itself, past the system's settings.
    EXPECT_EQ(ReachName(ReachUdp(kLan4, 53)), std::string("blocked"));
    const std::string key = std::string(kTunDns) + "/udp";
    EXPECT_TRUE(eventually([&] { return tunPackets(key) >= 100; })) << tunPackets(key);
    EXPECT_EQ(tunPackets(key), 100);
    EXPECT_EQ(arrivedSince(before), 0u);

    ASSERT_TRUE(client.StopTun().ok());
    ASSERT_TRUE(client.Disable().ok());
    EXPECT_EQ(tryReadFile("/etc/resolv.conf").value_or(""), kClientResolvConf);
    EXPECT_FALSE(dir_.exists("resolv.conf.before-tunnel")) << "nothing is left to put back";
  });
}

TEST_F(ClientTunnel, AServiceKilledWithItsTunnelUpPutsTheResolverBackWhenItStartsAgain) {
  inClient([&] {
    Client client(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(client.StartTun(Context::background(), TunConfig(metricsPort_), metricsPort_).ok())
        << service_->log();
    ASSERT_NE(tryReadFile("/etc/resolv.conf").value_or(""), kClientResolvConf);
    ASSERT_EQ(::kill(service_->pid(), SIGKILL), 0);
    ASSERT_TRUE(service_->ready()) << "the manager starts the service again";
    EXPECT_EQ(tryReadFile("/etc/resolv.conf").value_or(""), kClientResolvConf)
        << "the machine keeps no resolver pointing into a tunnel that is gone";
    EXPECT_FALSE(dir_.exists("resolv.conf.before-tunnel"));
  });
}

// A tunnel configuration with a local SOCKS inbound beside the TUN one and one of the program's
// own rules for the host, so that a connection to it makes the core name it in two lines: the
// rule's hit and the failed dial.
std::string routedTunConfig(int metricsPort, int socksPort, const std::string& host) {
  std::string config = TunConfig(metricsPort);
  config.insert(config.find("],\"metrics\""),
                R"(,{"protocol":"socks","tag":"socks-in","listen":"127.0.0.1","port":)" +
                    std::to_string(socksPort) + "}");
  config.insert(config.size() - 1, R"(,"routing":{"rules":[{"type":"field","domain":[")" + host +
                                       R"("],"outboundTag":"direct","ruleTag":"tw:p:site"}]})");
  return config;
}

// The service's log is open to every user of the machine; a core that ends by itself has its
// last lines quoted there, and those may name where the tunnel's owner went.
TEST_F(ClientTunnel, TheServiceLogQuotesNoDestinationOfATunnelCoreThatDied) {
  const std::string visited = "visited-site.example";
  const int socks = core::FreePort(23000);
  inClient([&] {
    Client client(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(client
                    .StartTun(Context::background(), routedTunConfig(metricsPort_, socks, visited),
                              metricsPort_)
                    .ok())
        << service_->log();
    http::Options via;
    via.socksPort = socks;
    via.timeout = std::chrono::seconds(5);
    (void)http::Client(via).get(Context::background(), "http://" + visited + ":443/");
    ASSERT_TRUE(eventually([&] {
      const auto got = client.TunLog(0);
      return got.ok() && !(*got).lines.empty() &&
             contains((*got).lines.back(), "for [tcp:" + visited + ":443]");
    })) << "the owner reads the rule's hit with its destination";
    const std::vector<int> cores = childrenRunning(service_->pid(), "xray");
    ASSERT_EQ(cores.size(), 1u);
    ASSERT_EQ(::kill(cores[0], SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
      return contains(service_->log(), "ядро режима TUN завершилось само: (signal: killed)");
    })) << service_->log();
  });
  const std::string log = service_->log();
  EXPECT_FALSE(contains(log, visited)) << log;
  EXPECT_TRUE(contains(log,
                       "ядро режима TUN завершилось само: (signal: killed) [Info] "
                       "app/dispatcher: Hit route rule: [tw:p:site] so taking detour [direct] "
                       "for [enc:"))
      << "the rule's hit is quoted with its destination sealed\n"
      << log;
}

std::string lines(std::initializer_list<std::string_view> each) {
  std::string out;
  for (std::string_view line : each) out.append(line).append("\n");
  return out;
}

TEST_F(ClientTunnel, AnotherUserCanNeitherTakeNorCutOffTheOwnersTunnel) {
  inClient([&] {
    Client owner(service_->clientOptions(testsupport::TestCorePath()));
    ASSERT_TRUE(owner.StartTun(Context::background(), TunConfig(metricsPort_), metricsPort_).ok())
        << service_->log();
    const std::string adapter = owner.TunAdapter();

    Request arm = op("enable");
    arm.tun = true;
    Request lease = op("update-block-begin");
    lease.updateToken = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    lease.apps = {testsupport::TestCorePath(), testsupport::TestCorePath()};
    Request repair = op("repair");
    repair.dry = true;
    EXPECT_EQ(asOtherUser({start(), arm, lease, repair, op("tun-stop"), op("ping")}),
              lines({texts::kTunnelForeign, texts::kTunnelForeign, texts::kTunnelForeign,
                     texts::kTunnelForeign, texts::kTunnelForeign, "ok"}));

    EXPECT_TRUE(Client::Probe(service_->socket()).tun) << service_->log();
    EXPECT_TRUE(netinfo::Routed(adapter)) << "the owner's tunnel was cut off";
    EXPECT_FALSE(Client::Probe(service_->socket()).holds) << "a kill switch or lease was armed";
    ASSERT_TRUE(owner.StopTun().ok()) << "the owner lost its own tunnel";
    EXPECT_FALSE(Client::Probe(service_->socket()).tun);
  });
}

// A repair sent while the owner's start is under way waits for the start and is then refused,
// leaving the new tunnel up.
TEST_F(ClientTunnel, AnotherUsersRepairDuringTheOwnersStartLeavesTheTunnelUp) {
  inClient([&] {
    Client owner(service_->clientOptions(testsupport::TestCorePath()));
    std::promise<Status> started;
    std::thread starting([&] {
      started.set_value(
          owner.StartTun(Context::background(), TunConfig(metricsPort_), metricsPort_));
    });
    const bool underWay =
        eventually([&] { return contains(service_->log(), "запуск туннеля, попытка 1"); });
    Request repair = op("repair");
    repair.dry = true;
    const std::string refused = asOtherUser({repair});
    starting.join();
    ASSERT_TRUE(underWay) << service_->log();
    const Status st = started.get_future().get();
    ASSERT_TRUE(st.ok()) << st.error().text() << "\n" << service_->log();
    EXPECT_EQ(refused, lines({texts::kTunnelForeign}));
    EXPECT_TRUE(Client::Probe(service_->socket()).tun) << service_->log();
    EXPECT_TRUE(owner.StopTun().ok());
  });
}

}  // namespace
}  // namespace tw::guardsvc::test
