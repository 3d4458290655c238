// The pipeline's output run by the compatibility core (Debian's v2ray behind our launcher):
// every golden configuration it can run passes its test run, and routing rules take effect on
// real traffic through a v2ray server on loopback.
#include <gtest/gtest.h>

#include <fstream>

#include "core/process.h"
#include "engine/pipeline/pipeline_testing.h"
#include "support/loopback_vmess.h"
#include "support/support.h"
#include "util/http.h"
#include "util/text.h"

namespace tw::engine::pipeline {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class PipelineCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(files_.EnsureExtracted().ok()); }

  core::TestConfigResult test(const std::string& config) {
    std::ofstream(files_.Dir() + "/config.json") << config;
    return core::TestConfig(Context::background().withTimeout(30s), files_, "config.json");
  }

  testsupport::TempDir tmp_;
  core::MemoryBundle bundle_ = testsupport::CompatCoreBundle();
  core::Files files_{tmp_.file("core"), bundle_};
};

// v2ray 4.34 matches no process names: the launcher refuses configurations whose rules name
// programs rather than run them with the rules missing. The tunnel's TUN inbound it carries
// through its adapter, with the tunnel's lookups as v2ray can make them.
TEST_F(PipelineCoreTest, GoldenConfigurationsPassTheTestRunWhereV2rayCanRunThem) {
  for (const Variant& v : allVariants()) {
    SCOPED_TRACE(v.name());
    const std::string text = build(v).text;
    auto r = test(text);
    const bool runnable = v.split == "off";
    EXPECT_EQ(r.rejected, !runnable) << r.output;
  }
}

TEST_F(PipelineCoreTest, RoutingRulesBlockAndBypassOnRealTraffic) {
  auto site = [](const char* body) {
    return std::make_unique<testsupport::HttpStandIn>([body](httplib::Server& s) {
      s.Get("/", [body](const httplib::Request&, httplib::Response& r) {
        r.set_content(body, "text/plain");
      });
    });
  };
  auto blocked = site("blocked");
  auto direct = site("direct");
  auto proxied = site("proxied");

  const int serverPort = testsupport::FreeLoopbackPort();
  tmp_.write("server.json", testsupport::LoopbackVmessConfig(serverPort, true));
  testsupport::ChildProcess server({"/usr/bin/v2ray", "-config", tmp_.file("server.json")});
  ASSERT_TRUE(server.started()) << server.startError();
  ASSERT_TRUE(testsupport::WaitPort(serverPort, 10s)) << server.output();

  model::ServerConfig s = testsupport::LoopbackVmessServer("loopback", serverPort);

  auto portSet = [](const char* id, const char* act, int port) {
    routes::Set set;
    set.ID = id;
    set.Name = id;
    set.Act = act;
    set.On = true;
    set.AsJSON = true;
    set.JSON = R"([{"ip":["127.0.0.1"],"port":")" + std::to_string(port) + R"("}])";
    return set;
  };
  store::Settings settings;
  settings.Routes.Sets = {portSet("blk", "block", blocked->port()),
                          portSet("dir", "direct", direct->port())};
  settings.Routes.Normalize();
  Ports ports{testsupport::FreeLoopbackPort(), 0, testsupport::FreeLoopbackPort()};
  Sources src;
  src.packs = std::make_shared<const routes::PackList>();
  auto built = buildConfig(s, settings, ports, src);
  ASSERT_TRUE(built.ok()) << built.error().text();
  ASSERT_TRUE(built->routed);
  ASSERT_FALSE(test(built->text).rejected);

  core::Process core(files_);
  ASSERT_TRUE(core.Start("config.json").ok());
  ASSERT_TRUE(core.AwaitReady(Context::background(), int(ports.socks), 15s))
      << core.FailureReason();
  http::Options via;
  via.socksPort = int(ports.socks);
  via.timeout = 10s;
  http::Client client(via);
  auto get = [&](const testsupport::HttpStandIn& web, const char* host) {
    return client.get(Context::background(),
                      "http://" + std::string(host) + ":" + std::to_string(web.port()) + "/");
  };

  auto r = get(*proxied, "localhost");
  ASSERT_TRUE(r.ok()) << r.error().text() << core.FailureReason();
  EXPECT_EQ(r->body, "proxied");
  r = get(*direct, "127.0.0.1");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "direct");
  EXPECT_FALSE(get(*blocked, "127.0.0.1").ok());
  EXPECT_EQ(blocked->requests(), 0);
  EXPECT_EQ(direct->requests(), 1);
  core.Stop();

  // Once stopped, all of the server's access log is in: the proxied request passed it, the
  // direct one did not.
  server.stop();
  EXPECT_TRUE(contains(server.output(), "localhost:" + std::to_string(proxied->port())))
      << server.output();
  EXPECT_FALSE(contains(server.output(), ":" + std::to_string(direct->port()))) << server.output();
  EXPECT_FALSE(contains(server.output(), ":" + std::to_string(blocked->port()))) << server.output();
}

}  // namespace
}  // namespace tw::engine::pipeline
