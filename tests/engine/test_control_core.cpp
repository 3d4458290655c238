// Proxy mode with the compatibility core: a client that takes the proxy from the desktop's
// settings (as `gsettings get` reads them) reaches a loopback HTTP stand-in through the core.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/files.h"
#include "engine/control.h"
#include "engine/control_fixture.h"
#include "support/support.h"
#include "sysproxy/fixture.h"
#include "sysproxy/sysproxy.h"

namespace tw::engine {
namespace {

using sysproxy::testing::GsettingsGet;

std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  return s;
}

std::string run(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

class ControlCoreTest : public testing::ControlTest {};

TEST_F(ControlCoreTest, TrafficGoesThroughTheCoreTheDesktopProxyNames) {
  sysproxy::testing::KeyfileConfigHome();
  auto desktop = sysproxy::SystemSettings();
  ASSERT_TRUE(desktop->write(sysproxy::testing::UsersManualProxy()).ok());
  core::MemoryBundle compat = testsupport::CompatCoreBundle();
  core::Files files(data_.path() + "/compat", compat);
  testing::TestConfigs configs([](int64_t socks, int64_t http, int64_t,
                                  const indexed&) -> Result<std::string> {
    auto port = [](int64_t p) { return std::to_string(p); };
    return R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)" +
           port(socks) +
           R"(,"settings":{"udp":true}},{"tag":"http-in","protocol":"http","listen":"127.0.0.1","port":)" +
           port(http) + R"(}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})";
  });
  testing::QuietObserver observer;
  Control c(hub_, hooks_, &files, nullptr, *desktop, nets_.nets(), data_.path(), configs, observer);
  auto [ctx, gen] = hub_.begin();
  auto socks = c.startTunnel(ctx, gen, testing::Server("k1"));
  ASSERT_TRUE(socks.ok()) << socks.error().text();
  ASSERT_TRUE(c.protect(ctx, gen, true).ok());

  testsupport::HttpStandIn site([](httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("привет через ядро", "text/plain");
    });
  });
  std::string host = unquote(GsettingsGet("org.gnome.system.proxy.http", "host"));
  std::string port = GsettingsGet("org.gnome.system.proxy.http", "port");
  EXPECT_EQ(GsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(port, std::to_string(hub_.Snapshot().HTTPPort));
  // The stand-in's own address is in the ignore list, so the client is told to go through the
  // proxy for it explicitly, as it would for a site outside.
  std::string body = run("curl -s --max-time 20 --noproxy '' -x http://" + host + ":" + port + " " +
                         site.url("/hello"));
  EXPECT_EQ(body, "привет через ядро");
  EXPECT_EQ(site.requests(), 1);

  c.stopTunnel(gen, true);
  EXPECT_EQ(run("curl -s --max-time 5 --noproxy '' -x http://" + host + ":" + port + " " +
                site.url("/hello")),
            "")
      << "with the core gone the same client gets nothing";
  EXPECT_EQ(GsettingsGet("org.gnome.system.proxy.http", "host"), "'proxy.corp.example'");
}

}  // namespace
}  // namespace tw::engine
