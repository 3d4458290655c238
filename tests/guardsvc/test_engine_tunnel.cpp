// The engine in tunnel mode end to end: the engine, the real Guard client and the service
// process, with the test core as both the engine's core and the service's tunnel core. The whole
// test process runs in a network namespace and a mount namespace of its own, entered before any
// thread starts, with an uplink (one end of a veth pair holding the default route) and a
// resolv.conf of its own, so the service, the cores, the tunnel's interface and routes, the
// resolver change and the kill switch all stay there.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brand/brand.h"
#include "engine/session_fixture.h"
#include "guardsvc/tunnel_kit.h"
#include "killswitch/policy.h"
#include "netinfo/netinfo.h"
#include "ojson/ojson.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::guardsvc::test {
namespace {

using engine::testing::coreServer;
using ::tw::guardclient::Client;

const testsupport::PrivateNetwork kNetwork(kNetworkResolvConf);

// The names of the nftables tables in force, as `nft -j list ruleset` lists them.
std::vector<std::string> nftTables() {
  const std::string json = testsupport::OutputOf({"/usr/sbin/nft", "-j", "list", "ruleset"});
  std::vector<std::string> names;
  auto root = ojson::DecodeObject(json);
  if (!root.ok()) return {"<" + json + ">"};
  for (const ojson::Value& item : ojson::ArrayOf(*root, "nftables"))
    if (item.isObject())
      if (const ojson::Object* table = ojson::ObjectOf(item.asObject(), "table"))
        names.push_back(ojson::String(*table, "name"));
  return names;
}

bool killSwitchArmed() {
  const std::string prefix = killswitch::NamesOf(brand::Release()).table + "_";
  for (const std::string& name : nftTables())
    if (startsWith(name, prefix)) return true;
  return false;
}

class EngineTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNetwork.entered())
      GTEST_SKIP() << "тест требует прав root и своего сетевого пространства";
    ASSERT_TRUE(AddUplink());
    service_ = std::make_unique<TunnelService>(dir_, "/proc/self/ns/net", kNetwork.resolvConf());
    ASSERT_TRUE(service_->ready()) << service_->log();
    // Not this test process: its own traffic stays under the kill switch.
    guard_ = std::make_shared<Client>(service_->clientOptions(testsupport::TestCorePath()));
    const int64_t socks = testsupport::FreeLoopbackPort();
    store_->UpdateSettings([&](store::Settings& s) {
      s.Mode = "tun";
      s.KillSwitch = true;
      s.SocksPort = socks;
      s.HTTPPort = socks + 1;
    });
  }
  void TearDown() override {
    if (engine_) engine_->Shutdown();
    engine_.reset();
    service_.reset();
    RemoveUplink();
  }

  engine::Engine& engine() {
    engine::Options o;
    o.logPath = data_.file("logs/tarnwick.log");
    o.clock = clock_;
    o.endpoints = outside_.endpoints();
    o.coreFiles = std::make_shared<core::Files>(data_.file("core"), bundle_);
    o.pingPorts = engine::testing::ownPingPorts();
    o.proxySettings = std::make_shared<sysproxy::testing::MemorySettings>();
    o.proxyNets = nets_.nets();
    o.reports.collectors = {collector_.url("/report")};
    o.connect.secondCheckPage = outside_.url("/second");
    engine_ = engine::Engine::New(*store_, events_.sink(), guard_, o).value();
    return *engine_;
  }

  void addServer(const model::ServerConfig& server) {
    model::Subscription sub;
    sub.URL = "local:мои";
    sub.Title = sub.URL;
    sub.Servers = {server};
    ASSERT_TRUE(store_->Upsert(sub, 1).ok());
  }

  uint32_t uplink() const { return netinfo::Find("uplink").index; }
  std::string engineLog() { return engine_ ? engine_->log().Text() : ""; }

  testsupport::TempDir dir_;  // the service's
  std::unique_ptr<TunnelService> service_;
  std::shared_ptr<Client> guard_;
  testsupport::TempDir data_;  // the program's
  testsupport::ScopedEnv dataDir_{"TARNWICK_DATA_DIR", data_.path()};
  std::unique_ptr<store::Store> store_ = store::Store::Open();
  engine::testing::Outside outside_;
  testsupport::Collector collector_;
  core::MemoryBundle bundle_ = testsupport::TestCoreBundle();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  engine::testing::ClockPump pump_{*clock_};
  sysproxy::testing::CountingNets nets_;
  engine::testing::Events events_;
  std::unique_ptr<engine::Engine> engine_;
};

TEST_F(EngineTunnel, ConnectsThroughTheServiceAndDisconnectLeavesNothingBehind) {
  addServer(coreServer("Туннельный"));
  engine::Engine& e = engine();
  e.Connect("");
  ASSERT_TRUE(events_.waitForEvent("state", R"("conn":"connected")"))
      << engineLog() << service_->log();
  ASSERT_TRUE(events_.waitForEvent("state", R"("tunUp":true)"));
  engine::Snapshot s = e.Snapshot();
  EXPECT_EQ(s.Conn, engine::Conn::Connected);
  EXPECT_TRUE(s.TunUp);
  EXPECT_TRUE(s.KillSwitchOn);
  const std::string adapter = guard_->TunAdapter();
  EXPECT_TRUE(netinfo::Routed(adapter)) << adapter;
  EXPECT_TRUE(killSwitchArmed());
  const std::string pointed = tryReadFile("/etc/resolv.conf").value_or("");
  EXPECT_TRUE(contains(pointed, std::string("nameserver ") + kTunDns + "\n")) << pointed;

  e.Disconnect();
  s = e.Snapshot();
  EXPECT_EQ(s.Conn, engine::Conn::Disconnected);
  EXPECT_FALSE(s.TunUp);
  EXPECT_FALSE(s.KillSwitchOn);
  EXPECT_FALSE(netinfo::Find(adapter).found) << "the interface is gone";
  auto route = netinfo::DefaultRoute();
  ASSERT_TRUE(route.ok()) << route.error().text();
  EXPECT_EQ(route->index, uplink()) << "internet traffic takes the uplink again";
  auto far = netinfo::RouteTo(kFar);
  ASSERT_TRUE(far.ok()) << far.error().text();
  EXPECT_EQ(far->index, uplink()) << "no route is left into the tunnel";
  EXPECT_EQ(tryReadFile("/etc/resolv.conf").value_or(""), kNetworkResolvConf);
  EXPECT_FALSE(killSwitchArmed());
}

}  // namespace
}  // namespace tw::guardsvc::test
