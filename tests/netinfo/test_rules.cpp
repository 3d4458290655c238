/*
 * Checks the decision rules of netinfo on hand-made links, routes and resolver texts, so no
 * namespace or root is needed. Small builders make the input, and tables pair it with the expected
 * answer. The rules build on one another: a link's state and kind decide whether its default route
 * counts towards the network type, and own names decide whether a tunnel is foreign. The DNS tests
 * at the end go through real files in a temporary directory.
 */
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "netinfo/netinfo.h"

namespace tw::netinfo {
namespace {

constexpr uint32_t kUpRunning = IFF_UP | IFF_LOWER_UP | IFF_RUNNING;

// The link starts as up and without alias, wireless mark or devType, so a test sets just the field
// its case is about.
Link link(uint32_t index, std::string name, uint16_t type, std::string kind = "",
          std::string driver = "") {
  Link l;
  l.index = index;
  l.name = std::move(name);
  l.type = type;
  l.kind = std::move(kind);
  l.driver = std::move(driver);
  l.up = true;
  return l;
}

// Family 2 is AF_INET on Linux. The gateway is the same for all routes made here, so the cases
// differ in interface and metric alone.
Route via(uint32_t index, uint32_t metric) {
  Route r;
  r.family = 2;
  r.index = index;
  r.gateway = "192.0.2.1";
  r.metric = metric;
  return r;
}

TEST(LinkUp, NeedsAdminAndOperationalState) {
  // Flags and operational state both have a say. IF_OPER_UNKNOWN is decided by the flags:
  // kUpRunning gives true and IFF_UP alone gives false. IF_OPER_LOWERLAYERDOWN gives false even
  // with the full set of flags.
  struct Case {
    uint32_t flags;
    uint8_t oper;
    bool up;
  } cases[] = {
      {kUpRunning, IF_OPER_UP, true},
      {IFF_LOWER_UP, IF_OPER_UP, false},  // administratively down
      {IFF_UP, IF_OPER_DOWN, false},      // no carrier
      {IFF_UP, IF_OPER_DORMANT, false},
      {kUpRunning, IF_OPER_UNKNOWN, true},  // loopback and tunnels report no state
      {IFF_UP, IF_OPER_UNKNOWN, false},     // ... but need their lower layer
      {kUpRunning, IF_OPER_LOWERLAYERDOWN, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linkUp(c.flags, c.oper), c.up) << c.flags << " " << int(c.oper);
  }
}

TEST(Classify, KindOfEachInterface) {
  struct Case {
    Link l;
    const char* kind;
  };
  Link wifi = link(1, "wlp2s0", ARPHRD_ETHER, "", "iwlwifi");
  wifi.wireless = true;
  // Here wireless stays unset, so the wifi answer can't depend on that mark.
  Link wlanType = link(1, "wlan0", ARPHRD_ETHER);
  wlanType.devType = "wlan";
  Link wwan = link(1, "wwan0", ARPHRD_ETHER);
  wwan.devType = "wwan";
  // Type and name look like a plain Ethernet card; the alias is what makes the expected kind
  // empty.
  Link aliasVpn = link(1, "eth1", ARPHRD_ETHER);
  aliasVpn.alias = "Corporate VPN";
  // An empty kind and "other" are different answers: netTypeOf passes over a link of the first
  // sort but reports the second. A link kind alone doesn't rule a link out, as the vlan row is
  // still ethernet. The Ethernet type alone doesn't let it in either, as the tap0 row shows.
  Case cases[] = {
      {link(1, "enp3s0", ARPHRD_ETHER, "", "e1000e"), "ethernet"},
      {link(1, "ens3", ARPHRD_ETHER, "", "virtio_net"), "ethernet"},  // a virtual machine's uplink
      {link(1, "eth0.10", ARPHRD_ETHER, "vlan", "802.1Q VLAN Support"), "ethernet"},
      {wifi, "wifi"},
      {wlanType, "wifi"},
      {link(1, "mon0", ARPHRD_IEEE80211_RADIOTAP), "wifi"},
      {wwan, "cellular"},
      {link(1, "wwan0", ARPHRD_RAWIP, "", "qmi_wwan"), "cellular"},
      // A telephone's USB tethering, whatever case the driver's name has.
      {link(1, "usb0", ARPHRD_ETHER, "", "rndis_host"), "cellular"},
      {link(1, "usb0", ARPHRD_ETHER, "", "RNDIS_HOST"), "cellular"},
      {link(1, "eth2", ARPHRD_ETHER, "", "ipheth"), "cellular"},
      // Interfaces that only live inside this machine.
      {link(1, "veth1a2b", ARPHRD_ETHER, "veth", "veth"), ""},
      {link(1, "virbr0", ARPHRD_ETHER, "bridge", "bridge"), ""},
      {link(1, "docker0", ARPHRD_ETHER, "bridge"), ""},
      {link(1, "vboxnet0", ARPHRD_ETHER, "", "vboxnet"), ""},
      {link(1, "vmnet8", ARPHRD_ETHER), ""},
      {link(1, "tap0", ARPHRD_ETHER, "tun", "tun"), ""},
      {link(1, "ifb0", ARPHRD_ETHER, "ifb", "ifb"), ""},
      {aliasVpn, ""},
      // Tunnels and point-to-point links carry no kind of their own.
      {link(1, "lo", ARPHRD_LOOPBACK), ""},
      {link(1, "tun0", ARPHRD_NONE, "tun", "tun"), ""},
      {link(1, "wg0", ARPHRD_NONE, "wireguard"), ""},
      {link(1, "ppp0", ARPHRD_PPP), ""},
      {link(1, "sit0", ARPHRD_SIT, "sit"), ""},
      {link(1, "gre1", ARPHRD_IPGRE, "gre"), ""},
      // Anything unusual is some other network.
      {link(1, "ib0", ARPHRD_INFINIBAND), "other"},
      {link(1, "can0", ARPHRD_CAN), "other"},
  };
  for (const auto& c : cases) {
    // The driver is printed too because usb0 and wwan0 each stand in more than one row.
    EXPECT_EQ(classify(c.l), c.kind) << c.l.name << " " << c.l.driver;
  }
}

TEST(TunnelLike, RecognisesVpnInterfaces) {
  struct Case {
    Link l;
    bool tunnel;
  };
  Link aliasVpn = link(1, "eth1", ARPHRD_ETHER);
  aliasVpn.alias = "OpenVPN Connect";
  // No single field settles it. The tap0 row has the Ethernet type but the tun kind, and
  // wg-mullvad has neither a telling type nor a kind, just its name. The veth row shows that a
  // link for which classify gives an empty kind is not thereby a tunnel.
  Case cases[] = {
      {link(1, "tun0", ARPHRD_NONE, "tun"), true},
      {link(1, "wg0", ARPHRD_NONE, "wireguard"), true},
      {link(1, "wg-mullvad", ARPHRD_ETHER), true},
      {link(1, "ppp0", ARPHRD_PPP), true},
      {link(1, "ip6tnl1", ARPHRD_TUNNEL6, "ip6tnl"), true},
      {link(1, "tap0", ARPHRD_ETHER, "tun", "tun"), true},
      {link(1, "nordlynx", ARPHRD_NONE), true},
      {aliasVpn, true},
      {link(1, "enp3s0", ARPHRD_ETHER, "", "e1000e"), false},
      {link(1, "wlan0", ARPHRD_ETHER, "", "iwlwifi"), false},
      {link(1, "veth0", ARPHRD_ETHER, "veth", "veth"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnelLike(c.l), c.tunnel) << c.l.name;
}

TEST(NetType, LowestMetricAmongCountedInterfaces) {
  Link wifi = link(2, "wlan0", ARPHRD_ETHER, "", "iwlwifi");
  wifi.wireless = true;
  Link eth = link(3, "enp3s0", ARPHRD_ETHER, "", "e1000e");
  Link bridge = link(4, "virbr0", ARPHRD_ETHER, "bridge");
  Link own = link(5, "tarnwick0", ARPHRD_NONE, "tun");
  own.alias = "Tarnwick Rarid";
  // As a plain Ethernet link this would answer "ethernet" with its metric of 0, so its row passes
  // only if the name match leaves it out.
  Link ownEth = link(6, "TARNWICK1", ARPHRD_ETHER);  // own names match without case
  Link down = link(7, "enp4s0", ARPHRD_ETHER);
  down.up = false;
  Link odd = link(8, "ib0", ARPHRD_INFINIBAND);
  Link phone = link(9, "usb0", ARPHRD_ETHER, "", "rndis_host");
  // The empty entry must match nothing. If it matched links without an alias, wifi and eth would
  // count as own and drop out of the result.
  std::vector<std::string> ownNames{"tarnwick0", "", "tarnwick1"};

  // Metrics are compared across all routes: with 900 and 10 for wifi and 100 for ethernet, 10
  // wins. A tie goes by the order of the links, not the routes, so wifi wins at 100 although its
  // route comes second. A metric of 4294967295, the largest uint32_t, gives an empty answer even
  // as the sole route.
  struct Case {
    const char* what;
    std::vector<Link> links;
    std::vector<Route> routes;
    const char* kind;
  } cases[] = {
      {"no default route", {wifi, eth}, {}, ""},
      {"only route", {wifi, eth}, {via(3, 100)}, "ethernet"},
      {"lower metric wins", {wifi, eth}, {via(2, 600), via(3, 100)}, "ethernet"},
      {"wifi below ethernet", {wifi, eth}, {via(2, 50), via(3, 100)}, "wifi"},
      {"equal metrics: first listed", {wifi, eth}, {via(3, 100), via(2, 100)}, "wifi"},
      {"best of one interface's routes",
       {wifi, eth},
       {via(2, 900), via(3, 100), via(2, 10)},
       "wifi"},
      {"virtual bridge skipped", {wifi, bridge}, {via(4, 1), via(2, 600)}, "wifi"},
      {"own tunnel skipped", {wifi, own}, {via(5, 0), via(2, 600)}, "wifi"},
      {"own by name in capitals", {wifi, ownEth}, {via(6, 0), via(2, 600)}, "wifi"},
      {"down interface skipped", {down, wifi}, {via(7, 0), via(2, 600)}, "wifi"},
      {"unusual type", {odd}, {via(8, 10)}, "other"},
      {"tethered telephone", {phone, wifi}, {via(9, 100), via(2, 600)}, "cellular"},
      {"largest metric never wins", {wifi}, {via(2, 4294967295u)}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netTypeOf(c.links, c.routes, ownNames), c.kind) << c.what;
  }
}

TEST(ForeignVpn, OnlyOtherProgramsTunnels) {
  Link eth = link(1, "enp3s0", ARPHRD_ETHER, "", "e1000e");
  Link ours = link(2, "tarnwick0", ARPHRD_NONE, "tun");
  ours.alias = "Tarnwick Rarid";
  Link wg = link(3, "wg0", ARPHRD_NONE, "wireguard");
  std::vector<Link> links{eth, ours, wg};
  // The first entry differs from the interface name in case, and still has to mark index 2 as own.
  std::vector<std::string> own{"Tarnwick0", "tarnwick1", "tarnwick"};
  EXPECT_FALSE(foreignVpnOf(links, 1, own));
  EXPECT_FALSE(foreignVpnOf(links, 2, own));
  EXPECT_TRUE(foreignVpnOf(links, 3, own));
  EXPECT_FALSE(foreignVpnOf(links, 9, own));                 // unknown interface
  // The same interface as two lines above turns foreign once the own list is empty, so the list
  // decides and not the link itself.
  EXPECT_TRUE(foreignVpnOf(links, 2, {}));                   // not declared as own
  EXPECT_FALSE(foreignVpnOf(links, 2, {"tarnwick rarid"}));  // own by alias
}

TEST(FindLink, NameOrAliasIgnoringCase) {
  Link a = link(1, "enp3s0", ARPHRD_ETHER);
  Link b = link(2, "tarnwick0", ARPHRD_NONE);
  b.alias = "Tarnwick Rarid";
  std::vector<Link> links{a, b};
  // The first element spells out std::pair to fix the list's type; the others can then be plain
  // braces.
  for (auto [name, index] : {std::pair{"TARNWICK RARID", 2u}, {"Tarnwick0", 2u}, {"ENP3S0", 1u}}) {
    const Link* found = findLink(links, name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->index, index) << name;
  }
  // The first link has no alias, so an empty search must not be taken as equal to it.
  EXPECT_EQ(findLink(links, ""), nullptr);
  // A shared beginning is not enough: this is a prefix of both the name and the alias of the
  // second link.
  EXPECT_EQ(findLink(links, "tarnwick"), nullptr);
}

TEST(ResolvConf, UsableServersInOrderWithoutRepeats) {
  // Addresses are brought to one spelling before repeats are dropped, so 2001:DB8:0:0::1 and
  // 2001:db8::1 give one entry. Loopback, unspecified, site-local (fec0::/10, which reaches up to
  // feff) and scoped link-local servers are left out, and a bad line doesn't stop the ones after
  // it.
  struct Case {
    const char* text;
    std::vector<std::string> servers;
  } cases[] = {
      {"nameserver 192.0.2.53\nnameserver 198.51.100.1\n", {"192.0.2.53", "198.51.100.1"}},
      {"# comment\nsearch lan\nnameserver\t192.0.2.53 # router\noptions edns0\n", {"192.0.2.53"}},
      {"nameserver 192.0.2.53\nnameserver 192.0.2.53\n", {"192.0.2.53"}},
      {"nameserver 2001:DB8:0:0::1\nnameserver 2001:db8::1\n", {"2001:db8::1"}},
      {"nameserver 127.0.0.53\nnameserver ::1\nnameserver 0.0.0.0\nnameserver ::\n", {}},
      {"nameserver fec0:0:0:ffff::1\nnameserver feff::1\n", {}},  // site-local
      {"nameserver fe80::1%wlan0\nnameserver bogus\nnameserver 192.0.2.9\n", {"192.0.2.9"}},
      {";nameserver 192.0.2.1\n  nameserver 192.0.2.2\r\n", {"192.0.2.2"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseResolvConf(c.text), c.servers) << c.text;
  // parseResolvConf gives an empty list for a loopback server, so this separate check is what
  // tells a local stub from a file with no servers.
  EXPECT_TRUE(namesLocalStub("nameserver 127.0.0.53\noptions edns0\n"));
  EXPECT_FALSE(namesLocalStub("nameserver 192.0.2.1\n"));
}

// Passes its own two paths to SystemDNSServers in files_, so the result doesn't depend on the
// resolver setup of the machine.
class SystemDns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the path keeps the tests of this class out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("tw-resolv-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Only the paths are set here. A file exists once a test writes it, which leaves the
    // missing-file cases open.
    files_.main = (dir_ / "resolv.conf").string();
    files_.upstream = (dir_ / "upstream.conf").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next call reads it. Opening truncates, so a second write replaces the first.
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::filesystem::path dir_;
  ResolverFiles files_;
};

TEST_F(SystemDns, LocalStubLeadsToUpstreamServers) {
  write(files_.main, "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  write(files_.upstream, "nameserver 192.0.2.53\nnameserver 2001:db8::53\n");
  // The stub address itself must not appear, and the upstream order is kept.
  EXPECT_EQ(SystemDNSServers(files_), (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
}

TEST_F(SystemDns, PlainFileWinsAndMissingFilesGiveNothing) {
  write(files_.main, "nameserver 192.0.2.1\n");
  write(files_.upstream, "nameserver 192.0.2.53\n");
  EXPECT_EQ(SystemDNSServers(files_), std::vector<std::string>{"192.0.2.1"});
  std::filesystem::remove(files_.upstream);
  // The main file now names just the stub and the upstream file is gone, so the answer is empty
  // rather than 127.0.0.53.
  write(files_.main, "nameserver 127.0.0.53\n");
  EXPECT_TRUE(SystemDNSServers(files_).empty());
  std::filesystem::remove(files_.main);
  EXPECT_TRUE(SystemDNSServers(files_).empty());
}

}  // namespace
}  // namespace tw::netinfo
