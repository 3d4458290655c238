/*
 * Checks the reading direction: JSON text is summarised for display, either a single finalmask by
 * ParseFinalmask or a whole configuration by InspectRawConfig, which fills in the same kind of
 * summary for its nodes. Both return an optional, empty when there is nothing to show or the text
 * cannot be read. Malformed entries inside a readable document are skipped, so the inputs mix good
 * entries with junk. The last tests take the results further, into the one-line TechLine and into
 * JSON.
 */
#include "xrayconf/inspect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::xrayconf {
namespace {

// Reduces layers to their labels so that a whole list, including its order and length, can be
// compared at once.
std::vector<std::string> labels(const std::vector<FinalmaskLayer>& layers) {
  std::vector<std::string> out;
  for (const auto& l : layers) out.push_back(l.Label);
  return out;
}

std::vector<std::string> tags(const std::vector<RawProxyNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Tag);
  return out;
}

// Layer types are matched without regard to case, and order is kept. Of the six tcp entries, the
// number, the object without a type and the blank type are skipped, which leaves three labels. An
// unknown type such as "MyLayer" is shown in its own spelling. Text after the closing brace is
// tolerated.
TEST(ParseFinalmask, LayerLabels) {
  auto s = ParseFinalmask(R"(  {"tcp": [{"type": "fragment"}, {"type": "Header-Custom"}, 7,
      {"settings": {}}, {"type": " "}, {"type": "MyLayer"}],
    "udp": [{"type": "XDNS"}, {"type": "xmc"}, {"type": "noise"}, {"type": "realm"},
      {"type": "xicmp"}, {"type": "sudoku"}, {"type": "salamander"}]} trailing)");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(labels(s->TCP),
            (std::vector<std::string>{"Фрагментация", "Своё рукопожатие", "MyLayer"}));
  EXPECT_EQ(labels(s->UDP),
            (std::vector<std::string>{"Туннель в DNS", "Под Minecraft", "Шум", "Realm",
                                      "Туннель в ICMP", "Sudoku", "Salamander"}));
  EXPECT_TRUE(s->QuicParams.empty());
}

// This layer type takes its label from the header setting. A missing or empty header gives plain
// "mKCP", known names are matched in any case, and an unknown one is shown in lower case, so
// "Custom" ends up as "custom".
TEST(ParseFinalmask, MkcpLegacyHeaders) {
  struct Case {
    std::string settings;
    std::string want;
  } cases[] = {
      {"", "mKCP"},
      {R"(, "settings": {})", "mKCP"},
      {R"(, "settings": {"header": ""})", "mKCP"},
      {R"(, "settings": {"header": "SRTP"})", "Под SRTP (видеозвонок)"},
      {R"(, "settings": {"header": "dns"})", "Под DNS"},
      {R"(, "settings": {"header": "utp"})", "Под uTP (торрент)"},
      {R"(, "settings": {"header": "dtls"})", "Под DTLS"},
      {R"(, "settings": {"header": "wechat"})", "Под WeChat"},
      {R"(, "settings": {"header": "WireGuard"})", "Под WireGuard"},
      {R"(, "settings": {"header": "Custom"})", "Под custom"},
  };
  for (const Case& c : cases) {
    // The settings fragment is inserted right after the type value, so a non-empty one has to
    // begin with its own comma.
    auto s = ParseFinalmask(R"({"udp": [{"type": "MKCP-legacy")" + c.settings + "}]}");
    ASSERT_TRUE(s.has_value()) << c.settings;
    EXPECT_EQ(labels(s->UDP), std::vector<std::string>{c.want}) << c.settings;
  }
}

// Rows are built from the members that have a usable value. Port hopping needs ports, since an
// interval alone gives no row, and a blank interval drops just the suffix. Upload stands before
// download in the bandwidth row, either may be missing, and a plain number such as 5 is accepted
// like a string.
TEST(ParseFinalmask, QuicRows) {
  struct Case {
    std::string quic;
    std::vector<QuicParam> want;
  } cases[] = {
      {R"({"brutalDown": "100 mbps"})", {{"Полоса", "↓ 100 mbps"}}},
      {R"({"congestion": "brutal", "brutalUp": "10 mbps", "brutalDown": "50 mbps"})",
       {{"Конгешн", "brutal"}, {"Полоса", "↑ 10 mbps   ↓ 50 mbps"}}},
      {R"({"udpHop": {"ports": "20000-30000", "interval": " "}})",
       {{"Port hopping", "20000-30000"}}},
      {R"({"udpHop": {"ports": "443,8443", "interval": "30"}, "congestion": " "})",
       {{"Port hopping", "443,8443, каждые 30 с"}}},
      {R"({"udpHop": {"interval": "30"}, "brutalUp": 5})", {{"Полоса", "↑ 5"}}},
  };
  for (const Case& c : cases) {
    auto s = ParseFinalmask(R"({"quicParams": )" + c.quic + "}");
    ASSERT_TRUE(s.has_value()) << c.quic;
    EXPECT_EQ(s->QuicParams, c.want) << c.quic;
  }
}

// A summary needs at least one layer or one QUIC row. Valid JSON that yields neither, for example
// a layer without a type or a hop interval without ports, gives the same empty result as broken
// text.
TEST(ParseFinalmask, NothingUsableGivesNoSummary) {
  for (const char* text :
       {"", "   ", "{}", "[]", "xdns", "{\"tcp\": [{}]}", "{\"tcp\": {\"type\": \"noise\"}}",
        "{\"quicParams\": []}", "{\"quicParams\": {\"udpHop\": {\"interval\": \"1\"}}}",
        "{\"udp\": [", " [{\"type\": \"noise\"}]"}) {
    EXPECT_FALSE(ParseFinalmask(text).has_value()) << text;
  }
}

// Shared input with deliberate irregularities: a port given as a string, TLS settings beside
// Reality ones, an outbound with its address directly in the settings, one without a protocol, a
// non-object outbound, and unusable selector and DNS entries. Several tests depend on its exact
// content and order.
constexpr char kConfig[] = R"({
  "dns": {"servers": ["1.1.1.1", {"address": "https://dns.example/q"}, 53, {"port": 1}, " "]},
  "outbounds": [
    {"tag": "de-1", "protocol": "vless",
     "settings": {"vnext": [{"address": "de.example", "port": "443",
                             "users": [{"id": "u", "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "xhttp", "security": "reality",
       "realitySettings": {"serverName": "www.example.org", "fingerprint": "chrome"},
       "tlsSettings": {"serverName": "wrong"},
       "xhttpSettings": {"path": "/x", "host": "h.example"},
       "finalmask": {"udp": [{"type": "xdns"}]}}},
    {"tag": "nl-1", "protocol": "trojan",
     "settings": {"servers": [{"address": "nl.example", "port": 8443}]},
     "streamSettings": {"network": "grpc", "security": "TLS",
       "grpcSettings": {"serviceName": "svc"}, "finalmask": {}}},
    {"tag": "flat", "protocol": "shadowsocks",
     "settings": {"address": "ss.example", "port": 8388}},
    {"tag": "direct", "protocol": "Freedom"},
    {"tag": "noproto", "settings": {"address": "x"}},
    {"tag": "block", "protocol": "blackhole"},
    "junk"
  ],
  "routing": {
    "balancers": [{"tag": "b", "selector": ["de-", "nl-", " ", 5], "strategy": {"type": "leastPing"}}],
    "rules": [{}, {}, {}]
  }
})";

TEST(InspectRawConfig, NodesBalancerDnsRules) {
  auto d = InspectRawConfig(kConfig);
  ASSERT_TRUE(d.has_value());
  // Freedom, in any case, and blackhole are not proxy nodes, and the entry without a protocol is
  // dropped too. The remaining nodes keep the order of the document.
  EXPECT_EQ(tags(d->ProxyNodes), (std::vector<std::string>{"de-1", "nl-1", "flat"}));
  // Selectors match the beginning of a tag: "de-" takes de-1 and "nl-" takes nl-1, while "flat"
  // fits neither. The blank selector must be ignored, because an empty prefix would match every
  // tag.
  EXPECT_EQ(tags(d->BalancerNodes), (std::vector<std::string>{"de-1", "nl-1"}));
  EXPECT_EQ(d->BalancerStrategy, "leastPing");
  // A server may be a string or an object with an address. The number, the object without an
  // address and the blank string are left out.
  EXPECT_EQ(d->DNS, (std::vector<std::string>{"1.1.1.1", "https://dns.example/q"}));
  // Rules are counted without looking inside, so three empty objects count as three.
  EXPECT_EQ(d->RuleCount, 3);

  const RawProxyNode& de = d->ProxyNodes[0];
  EXPECT_EQ(de.Protocol, "vless");
  EXPECT_EQ(de.Address, "de.example");
  // The document has the port as the string "443"; it is converted to a number.
  EXPECT_EQ(de.Port, 443);
  EXPECT_EQ(de.Network, "xhttp");
  EXPECT_EQ(de.Security, "reality");
  // The name has to come from the block that matches the node's security. The TLS block beside it
  // holds "wrong" to catch a mix-up.
  EXPECT_EQ(de.SNI, "www.example.org");
  EXPECT_EQ(de.Fingerprint, "chrome");
  EXPECT_EQ(de.Path, "/x");
  EXPECT_EQ(de.Host, "h.example");
  EXPECT_EQ(de.Flow, "xtls-rprx-vision");
  ASSERT_TRUE(de.Finalmask.has_value());
  EXPECT_EQ(labels(de.Finalmask->UDP), std::vector<std::string>{"Туннель в DNS"});
  EXPECT_EQ(de.TechLine(), "VLESS · Reality · XHTTP · Finalmask");

  const RawProxyNode& nl = d->ProxyNodes[1];
  EXPECT_EQ(nl.Address, "nl.example");
  EXPECT_EQ(nl.Port, 8443);
  EXPECT_EQ(nl.ServiceName, "svc");
  EXPECT_FALSE(nl.Finalmask.has_value());  // an empty finalmask gives no summary
  EXPECT_EQ(nl.TechLine(), "TROJAN · TLS · GRPC");

  const RawProxyNode& flat = d->ProxyNodes[2];
  EXPECT_EQ(flat.Address, "ss.example");
  EXPECT_EQ(flat.Port, 8388);
  // Without streamSettings the node reports tcp and none. TechLine hides both of these, so only
  // the protocol remains.
  EXPECT_EQ(flat.Network, "tcp");
  EXPECT_EQ(flat.Security, "none");
  EXPECT_EQ(flat.TechLine(), "SHADOWSOCKS");
}

TEST(InspectRawConfig, BalancerMembersAndStrategy) {
  // Wraps a balancer fragment in a configuration with three proxy nodes, a-1, b-1 and A-2. The
  // capital letter makes it visible that tag prefixes are case-sensitive.
  auto config = [](const std::string& balancers) {
    return R"({"outbounds": [{"tag": "a-1", "protocol": "vless"}, {"tag": "b-1", "protocol": "vmess"},
               {"tag": "A-2", "protocol": "trojan"}], "routing": {"balancers": )" +
           balancers + "}}";
  };
  // Members are collected over the balancers of the list without duplicates, so the selectors "a-"
  // and "a-1" yield a-1 once. If no selector matches, the three nodes are returned, but an empty
  // balancer list gives none. The strategy comes from the first entry alone: with 7 in front, the
  // "leastPing" behind it is not used. A strategy object with a blank type is shown as its JSON
  // text.
  struct Case {
    std::string balancers;
    std::vector<std::string> members;
    std::string strategy;
  } cases[] = {
      {R"([{"selector": ["a-"], "strategy": "leastLoad"}])", {"a-1"}, "leastLoad"},
      {R"([{"selector": ["zz"]}])", {"a-1", "b-1", "A-2"}, ""},
      {R"([{"selector": []}, {"selector": ["b", "b-1"]}])", {"b-1"}, ""},
      {R"([{"selector": ["a-", "a-1"]}, {"selector": ["a"]}])", {"a-1"}, ""},
      {R"([{"strategy": {"type": " ", "x": 1}}])", {"a-1", "b-1", "A-2"}, R"({"type":" ","x":1})"},
      {R"([{"strategy": {"type": "random"}}])", {"a-1", "b-1", "A-2"}, "random"},
      {R"([7, {"strategy": "leastPing", "selector": ["A"]}])", {"A-2"}, ""},
      {R"([])", {}, ""},
      {R"({})", {}, ""},
  };
  for (const Case& c : cases) {
    auto d = InspectRawConfig(config(c.balancers));
    ASSERT_TRUE(d.has_value()) << c.balancers;
    EXPECT_EQ(tags(d->BalancerNodes), c.members) << c.balancers;
    EXPECT_EQ(d->BalancerStrategy, c.strategy) << c.balancers;
  }
}

TEST(InspectRawConfig, WithoutRoutingOrOutbounds) {
  auto d = InspectRawConfig(R"({"outbounds": [{"protocol": "vmess", "tag": "p"}]})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(tags(d->ProxyNodes), std::vector<std::string>{"p"});
  EXPECT_TRUE(d->BalancerNodes.empty());
  EXPECT_EQ(d->BalancerStrategy, "");
  EXPECT_EQ(d->RuleCount, 0);
  // A missing port reads as 0 and is no reason to drop the node.
  EXPECT_EQ(d->ProxyNodes[0].Port, 0);
  EXPECT_EQ(d->ProxyNodes[0].TechLine(), "VMESS");

  // Sections of the wrong type count as absent. The document itself is readable, so the result is
  // an empty summary and not an empty optional.
  auto empty = InspectRawConfig(R"({"outbounds": {}, "routing": {"rules": {}}, "dns": []})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, RawConfigDetails{});
}

// The top level has to be a JSON object; another valid value, such as a list or a string, is
// treated like broken text.
TEST(InspectRawConfig, UnreadableGivesNothing) {
  for (const char* text : {"", "  \n", "[]", "\"x\"", "{", "not json"}) {
    EXPECT_FALSE(InspectRawConfig(text).has_value()) << text;
  }
}

// The line starts with the protocol in capitals, followed by security, network and finalmask where
// they say something. "TCP" is left out whatever its case, as are "none" and a blank network.
TEST(TechLine, SecurityAndNetworkParts) {
  RawProxyNode n;
  n.Protocol = "vless";
  n.Security = "XTLS";
  n.Network = "TCP";
  EXPECT_EQ(n.TechLine(), "VLESS · XTLS");
  n.Security = "none";
  n.Network = "ws";
  EXPECT_EQ(n.TechLine(), "VLESS · WS");
  n.Network = " ";
  // Having a summary is what adds the last part. Its label does not appear in the line.
  n.Finalmask = FinalmaskSummary{{{"Шум"}}, {}, {}};
  EXPECT_EQ(n.TechLine(), "VLESS · Finalmask");
}

TEST(InspectJson, MemberOrderAndAbsentFinalmask) {
  auto d = InspectRawConfig(kConfig);
  ASSERT_TRUE(d.has_value());
  auto text = ojson::Encode(ToJson(*d), "");
  ASSERT_TRUE(text.ok());
  // With a start position of 0, rfind can match just at the beginning of the text, so this is a
  // prefix test and fixes the order of the first members.
  EXPECT_EQ(text->rfind(R"({"proxyNodes":[{"tag":"de-1","protocol":"vless","address":"de.example",)"
                        R"("port":443,"network":"xhttp")",
                        0),
            0u)
      << *text;
  // A node without a finalmask still writes the member, as null, and it comes last in the node.
  // Readers of this JSON can count on the key being there.
  EXPECT_NE(text->find(R"("flow":"","finalmask":null})"), std::string::npos) << *text;
  EXPECT_NE(
      text->find(R"("finalmask":{"tcp":[],"udp":[{"label":"Туннель в DNS"}],"quicParams":[]})"),
      std::string::npos)
      << *text;
  EXPECT_NE(
      text->find(R"("balancerStrategy":"leastPing","dns":["1.1.1.1","https://dns.example/q"],)"
                 R"("ruleCount":3})"),
      std::string::npos)
      << *text;
}

}  // namespace
}  // namespace tw::xrayconf
