// The kernel side of the network facts, inside namespaces the tests make: a veth pair stands for
// the physical network and a TUN interface for a tunnel.
#include <gtest/gtest.h>
#include <linux/if_arp.h>

#include "netinfo/netinfo.h"
#include "netinfo/netns_fixture.h"

namespace tw::netinfo {
namespace {

using test::NetNs;

class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = NetNs::make(&why);
    if (!ns_) GTEST_SKIP() << "skipped: " << why;
    // The "uplink": one end of a veth pair with an address and a gateway behind the other end.
    must({"link", "add", "up0", "type", "veth", "peer", "name", "up1"});
    must({"addr", "add", "10.1.0.1/24", "dev", "up0"});
    must({"addr", "add", "10.2.0.1/24", "dev", "up1"});
    must({"-6", "addr", "add", "fd00:1::1/64", "dev", "up0", "nodad"});
    must({"link", "set", "up0", "up"});
    must({"link", "set", "up1", "up"});
  }
  void must(const std::vector<std::string>& args) {
    std::string out;
    ASSERT_TRUE(ns_->ip(args, &out)) << "ip " << testing::PrintToString(args) << ": " << out;
  }
  // A TUN interface with a reader attached, up, with an address.
  void tun(const std::string& name, const std::string& addr) {
    ASSERT_TRUE(ns_->attachTun(name));
    must({"addr", "add", addr, "dev", name});
    must({"link", "set", name, "up"});
  }
  template <class F>
  void inside(F fn) {
    ns_->inside(fn);
  }
  std::unique_ptr<NetNs> ns_;
};

const Link* byName(const std::vector<Link>& links, const std::string& name) {
  for (const auto& l : links) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

TEST_F(Netns, LinksCarryNameAliasStateKindAndAddresses) {
  must({"link", "set", "up0", "alias", "Uplink Adapter"});
  must({"link", "add", "off0", "type", "veth", "peer", "name", "off1"});  // left down
  tun("tw0", "10.9.0.1/24");
  inside([&] {
    auto links = Links();
    ASSERT_TRUE(links) << links.error().text();
    const Link* up0 = byName(*links, "up0");
    ASSERT_NE(up0, nullptr);
    EXPECT_EQ(up0->alias, "Uplink Adapter");
    EXPECT_EQ(up0->kind, "veth");
    EXPECT_EQ(up0->type, ARPHRD_ETHER);
    EXPECT_TRUE(up0->up);
    // The kernel adds its own link-local address after ours.
    ASSERT_GE(up0->addresses.size(), 2u);
    EXPECT_EQ(up0->addresses[0], "10.1.0.1/24");
    EXPECT_EQ(up0->addresses[1], "fd00:1::1/64");

    const Link* off0 = byName(*links, "off0");
    ASSERT_NE(off0, nullptr);
    EXPECT_FALSE(off0->up);

    const Link* tw0 = byName(*links, "tw0");
    ASSERT_NE(tw0, nullptr);
    EXPECT_EQ(tw0->kind, "tun");
    EXPECT_EQ(tw0->type, ARPHRD_NONE);
    EXPECT_EQ(tw0->driver, "tun");
    EXPECT_TRUE(tw0->up);
    EXPECT_TRUE(tunnelLike(*tw0));
    EXPECT_EQ(classify(*tw0), "");

    // Find: by name or alias, in any case.
    auto f = Find("UPLINK adapter");
    EXPECT_TRUE(f.found);
    EXPECT_TRUE(f.up);
    EXPECT_EQ(f.index, up0->index);
    EXPECT_EQ(Find("UP0").index, up0->index);
    auto off = Find("off0");
    EXPECT_TRUE(off.found);
    EXPECT_FALSE(off.up);
    EXPECT_FALSE(Find("nothing0").found);
  });
}

TEST_F(Netns, DefaultRouteIntoTun) {
  tun("tw0", "10.9.0.1/24");
  must({"link", "set", "tw0", "alias", "Tarnwick Rarid"});
  must({"route", "add", "default", "via", "10.1.0.254", "dev", "up0", "metric", "600"});
  must({"route", "add", "default", "dev", "tw0", "metric", "5"});
  inside([&] {
    auto tw0 = Find("tw0");
    ASSERT_TRUE(tw0.found && tw0.up);
    auto route = DefaultRoute();
    ASSERT_TRUE(route) << route.error().text();
    EXPECT_EQ(route->index, tw0.index);
    EXPECT_EQ(route->gateway, "");
    EXPECT_EQ(route->source, "10.9.0.1");
    EXPECT_TRUE(DefaultRouteVia(tw0.index));
    EXPECT_FALSE(DefaultRouteVia(Find("up0").index));
    EXPECT_FALSE(DefaultRouteVia(0));
    EXPECT_TRUE(Routed("tw0"));
    EXPECT_TRUE(Routed("tarnwick rarid"));
    EXPECT_FALSE(Routed("up0"));

    // Someone else's tunnel carries the traffic, unless it is named as our own.
    EXPECT_TRUE(ForeignVPN({}));
    EXPECT_FALSE(ForeignVPN({"TW0"}));
    EXPECT_FALSE(ForeignVPN({"Tarnwick Rarid"}));

    auto defaults = DefaultRoutes();
    ASSERT_TRUE(defaults) << defaults.error().text();
    ASSERT_EQ(defaults->size(), 2u);
    bool sawUplink = false, sawTun = false;
    for (const auto& r : *defaults) {
      if (r.index == Find("up0").index) {
        sawUplink = true;
        EXPECT_EQ(r.gateway, "10.1.0.254");
        EXPECT_EQ(r.metric, 600u);
      } else if (r.index == tw0.index) {
        sawTun = true;
        EXPECT_EQ(r.metric, 5u);
      }
    }
    EXPECT_TRUE(sawUplink && sawTun);
    // Neither a veth nor a tunnel is a network kind of its own.
    EXPECT_EQ(NetType({}), "");
  });
}

TEST_F(Netns, WithoutTunDefaultGoesToTheUplink) {
  must({"route", "add", "default", "via", "10.1.0.254", "dev", "up0"});
  tun("tw0", "10.9.0.1/24");
  inside([&] {
    EXPECT_FALSE(Routed("tw0"));
    EXPECT_FALSE(ForeignVPN({}));
    auto route = DefaultRoute();
    ASSERT_TRUE(route);
    EXPECT_EQ(route->gateway, "10.1.0.254");
    EXPECT_TRUE(Routed("up0"));
  });
}

TEST_F(Netns, DownTunIsNotRouted) {
  // A persistent TUN without a reader has no carrier: it exists, but is not up.
  must({"tuntap", "add", "mode", "tun", "name", "tw1"});
  must({"link", "set", "tw1", "up"});
  inside([&] {
    auto f = Find("tw1");
    EXPECT_TRUE(f.found);
    EXPECT_FALSE(f.up);
    EXPECT_FALSE(Routed("tw1"));
  });
}

TEST_F(Netns, RoutesTowardsAddresses) {
  tun("tw0", "10.9.0.1/24");
  must({"route", "add", "198.51.100.0/24", "via", "10.2.0.2", "dev", "up1"});
  must({"route", "add", "203.0.113.7/32", "dev", "tw0"});
  must({"-6", "route", "add", "2001:db8::/32", "via", "fd00:1::2", "dev", "up0"});
  inside([&] {
    auto up1 = Find("up1").index, tw0 = Find("tw0").index, up0 = Find("up0").index;
    auto r = RouteTo("198.51.100.77");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->index, up1);
    EXPECT_EQ(r->gateway, "10.2.0.2");
    EXPECT_EQ(r->family, AF_INET);

    r = RouteTo("203.0.113.7");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->index, tw0);
    EXPECT_EQ(r->gateway, "");

    r = RouteTo("10.1.0.99");  // the uplink's own network
    ASSERT_TRUE(r);
    EXPECT_EQ(r->index, up0);
    EXPECT_EQ(r->source, "10.1.0.1");

    r = RouteTo("2001:db8:5::1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->index, up0);
    EXPECT_EQ(r->gateway, "fd00:1::2");
    EXPECT_EQ(r->family, AF_INET6);

    // No default route here: the internet is unreachable, and that is an answer, not a hang.
    auto none = RouteTo("1.1.1.1");
    EXPECT_FALSE(none);
    EXPECT_FALSE(DefaultRouteVia(up0));
    EXPECT_FALSE(RouteTo("not-an-address"));
  });
}

TEST_F(Netns, MultipathDefaultRouteGivesEveryNextHop) {
  must({"route", "add", "default", "nexthop", "via", "10.1.0.254", "dev", "up0", "nexthop", "via",
        "10.2.0.254", "dev", "up1"});
  inside([&] {
    auto defaults = DefaultRoutes();
    ASSERT_TRUE(defaults) << defaults.error().text();
    ASSERT_EQ(defaults->size(), 2u);
    EXPECT_EQ((*defaults)[0].index, Find("up0").index);
    EXPECT_EQ((*defaults)[0].gateway, "10.1.0.254");
    EXPECT_EQ((*defaults)[1].index, Find("up1").index);
    EXPECT_EQ((*defaults)[1].gateway, "10.2.0.254");
  });
}

}  // namespace
}  // namespace tw::netinfo
