// The test core's tunnel inbound: a TUN interface inside a namespace the test makes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/support.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;

TEST(TestCore, TunInboundInsideANamespace) {
  TW_REQUIRE_ROOT();
  auto ns = testsupport::NetNamespace::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  testsupport::TempDir tmp;
  tmp.write(
      "tun.json",
      R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"twtest0"}}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  testsupport::ChildProcess core({"/usr/sbin/ip", "netns", "exec", (*ns)->name(),
                                  testsupport::TestCorePath(), "run", "-c", tmp.file("tun.json")});
  ASSERT_TRUE(core.started()) << core.startError();
  ASSERT_TRUE(core.waitOutput("interface twtest0 is up", 10s)) << core.output();
  EXPECT_EQ((*ns)->exec({"ip", "link", "show", "twtest0", "up"}), 0);
  // Only inside the namespace.
  EXPECT_NE(std::system("ip link show twtest0 >/dev/null 2>&1"), 0);
}

}  // namespace
}  // namespace tw::core
