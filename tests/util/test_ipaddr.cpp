/*
 * Checks the parsing of IP addresses and networks through tables that pair an input with its
 * canonical text, or with nullopt where it must be refused. Parsing is strict, with no spaces,
 * signs or leading zeros in the decimal parts.
 */
#include <gtest/gtest.h>

#include "util/ipaddr.h"

namespace tw {
namespace {

TEST(IpAddress, ParseGivesFamilyBytesAndCanonicalText) {
  struct Case {
    std::string_view in;
    std::optional<std::string> text;
    bool v4;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"2001:DB8:0:0:0::1", "2001:db8::1", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", false},
      {"::", "::", false},
      {"01.2.3.4", std::nullopt, true},  // no leading zeros in IPv4
      {"1.2.3", std::nullopt, true},
      {"256.1.1.1", std::nullopt, true},
      {"example.org", std::nullopt, true},
      {"", std::nullopt, true},
      {" 1.2.3.4", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.in);
    // Ends the test on a mismatch, so the code below never reads an empty optional. For refused
    // rows the loop moves on and the v4 column is not looked at.
    ASSERT_EQ(ip.has_value(), c.text.has_value()) << c.in;
    if (!ip) continue;
    EXPECT_EQ(ip->text(), *c.text) << c.in;
    EXPECT_EQ(ip->isV4(), c.v4) << c.in;
    EXPECT_EQ(ip->size(), c.v4 ? 4u : 16u) << c.in;
  }
  auto ip = IpAddress::parse("10.20.30.40");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->bytes()[0], 10);
  EXPECT_EQ(ip->bytes()[3], 40);
  EXPECT_EQ(*ip, *IpAddress::parse("10.20.30.40"));
}

// The bits past the prefix are set to zero. With /23 the third byte keeps its top 7 bits, so 7
// becomes 6 and 255 becomes 0; with /33 only the first bit of the third group stays, so ffff
// becomes 8000. The longest prefix is 32 for IPv4 and 128 for IPv6, and an address without a
// prefix is refused.
TEST(IpAddress, NetworksClearHostBits) {
  struct Case {
    std::string_view in;
    std::optional<std::string> text;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.7.255/23", "192.168.6.0/23"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
      {"::1/128", "::1/128"},
      {"1.2.3.4/33", std::nullopt},
      {"::/129", std::nullopt},
      {"1.2.3.4/08", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"1.2.3.4/+8", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"host/8", std::nullopt},
  };
  for (const auto& c : cases) {
    auto net = IpNetwork::parse(c.in);
    ASSERT_EQ(net.has_value(), c.text.has_value()) << c.in;
    if (!net) continue;
    EXPECT_EQ(net->text(), *c.text) << c.in;
  }
}

}  // namespace
}  // namespace tw
