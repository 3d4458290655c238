// What the launcher hands the adapter, read back as the adapter reads it.
#include <gtest/gtest.h>

#include "tunadapter/options.h"

namespace tw::tunadapter {
namespace {

// Writes an Options out as arguments with OptionArgs and reads them back with ParseOptions, which
// takes the credentials as a separate string. The first test expects each field to survive the
// round trip. The second adds one bad argument at a time to a minimal good command line, or spoils
// the credentials, and expects a refusal.
TEST(TunOptions, TheLaunchersCommandLineReadsBackWhole) {
  Options o;
  o.name = "tarnwick0";
  o.mtu = 9000;
  o.addresses = {"172.19.77.1/30", "fdfe:dcba:9876::1/126"};
  o.dns = {"172.19.77.2", "fdfe:dcba:9876::2"};
  o.routes = {"0.0.0.0/0", "10.1.0.0/16", "::/0"};
  o.socksPort = 40123;
  // The three forms a program can take: a full path, here with a space in it, a bare file name,
  // and a folder with its closing slash.
  o.ownApps = {"/opt/Tarnwick Dev/Tarnwick-Dev", "Tarnwick-Dev", "/usr/lib/tarnwick/"};
  o.ownPort = 40124;
  o.corePid = 777;
  auto back = ParseOptions(OptionArgs(o), "user:pa:ss");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->name, o.name);
  EXPECT_EQ(back->mtu, 9000);
  EXPECT_EQ(back->addresses, o.addresses);
  EXPECT_EQ(back->dns, o.dns);
  EXPECT_EQ(back->routes, o.routes);
  EXPECT_EQ(back->socksPort, 40123);
  EXPECT_EQ(back->ownApps, o.ownApps);
  EXPECT_EQ(back->ownPort, 40124);
  EXPECT_EQ(back->corePid, 777);
  EXPECT_EQ(back->user, "user");
  // The credentials split at the first colon, so a password may hold colons itself.
  EXPECT_EQ(back->pass, "pa:ss");
}

TEST(TunOptions, RefusesWhatWouldNameAnotherInterfaceOrNoLoopback) {
  // Accepted as it stands, which the last check proves, so a refusal in the cases comes from what
  // they add.
  const std::vector<std::string> base = {"--name=tw0", "--socks=1080"};
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* credentials;
  };
  // Limits are passed by a single step where there is one: 16 characters where Linux allows an
  // interface name 15, /33 for IPv4 and /129 for IPv6. The own programs and their port are refused
  // unless both are given.
  const std::vector<Case> cases = {
      {"name too long", {"--name=abcdefghijklmnop"}, "u:p"},
      {"name with a slash", {"--name=a/b"}, "u:p"},
      {"mtu too small", {"--mtu=100"}, "u:p"},
      {"route not a prefix", {"--route=0.0.0.0/33"}, "u:p"},
      {"ipv6 route too long", {"--route=::/129"}, "u:p"},
      {"ipv6 address with two gaps", {"--address=fd00::1::2/64"}, "u:p"},
      {"dns with a length", {"--dns=1.1.1.1/32"}, "u:p"},
      {"unknown option", {"--table=5"}, "u:p"},
      {"programs without their inbound", {"--own=curl"}, "u:p"},
      {"an inbound without programs", {"--own-socks=1081"}, "u:p"},
      {"an empty program", {"--own=", "--own-socks=1081"}, "u:p"},
      {"not an option", {"tw0"}, "u:p"},
      {"no credentials", {}, nullptr},
      {"credentials without a user", {}, ":p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_FALSE(ParseOptions(args, c.credentials).ok());
  }
  EXPECT_FALSE(ParseOptions({"--socks=1080"}, "u:p").ok()) << "no name";
  EXPECT_TRUE(ParseOptions(base, "u:p").ok());
}

}  // namespace
}  // namespace tw::tunadapter
