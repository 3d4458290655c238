/*
 * Feeds JSON subscription bodies to Parse and checks the servers, names and flags that come out. A
 * body is an object with a list of outbounds or an array of such objects, and each of these
 * becomes one server described by its first proxy outbound. Array elements without such a list are
 * passed over, and a body that is no JSON subscription is read as lines of links. The last test
 * covers the helpers that compact one JSON value and split a compact array.
 */
#include "subscription/jsonbody.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "subscription/subscription.h"

namespace tw::subscription {
namespace {

constexpr char kAddr[] = "https://panel.example/sub";

model::Subscription parse(const std::string& body, const Headers& h = {}) {
  return Parse(body, kAddr, h);
}

// The first and last elements alone hold a list of outbounds. The unnamed one becomes number 2
// because servers are counted after the others are dropped, not by place in the array. With no
// outbound to read, the protocol falls back to VLESS with no address and port 0.
TEST(JsonBody, ArrayNamesAndPositions) {
  std::string body = R"([
    {"remarks": "Германия", "outbounds": [{"protocol": "vless"}]},
    {"outbounds": "not a list"},
    {"inbounds": []},
    "text",
    {"name": "  ", "outbounds": []}
  ])";
  model::Subscription s = parse(body, {{"dns", "1.1.1.1"}, {"profile-title", "P"}});
  ASSERT_EQ(s.Servers.size(), 2u);
  EXPECT_EQ(s.Servers[0].Name, "Германия");
  EXPECT_EQ(s.Servers[1].Name, "Сервер 2");
  EXPECT_EQ(s.Servers[1].Protocol, "VLESS");
  EXPECT_EQ(s.Servers[1].Address, "");
  EXPECT_EQ(s.Servers[1].Port, 0);
  EXPECT_EQ(s.DNS, "8.8.8.8");
  EXPECT_EQ(s.Title, "P");
}

// The search passes over "Freedom", whatever its case, and the bare string, then stops at the
// vless entry; taking the first entry would give "wrong" and port 1. A blank serverName in
// tlsSettings does not count, so the one in realitySettings is used.
TEST(JsonBody, FirstProxyOutboundGivesTheServer) {
  std::string body = R"({
    "name": "N",
    "outbounds": [
      {"protocol": "Freedom", "settings": {"vnext": [{"address": "wrong", "port": 1}]}},
      "skip me",
      {"protocol": "vless", "tag": "proxy",
       "settings": {"vnext": [{"address": "de.example", "port": "8443", "users": [{}]}]},
       "streamSettings": {"network": "xhttp", "security": "reality",
                          "tlsSettings": {"serverName": " "},
                          "realitySettings": {"serverName": "www.example.org"}}},
      {"protocol": "trojan", "streamSettings": {"finalmask": {}}}
    ],
    "routing": {"balancers": [{"tag": "b", "selector": ["proxy"]}]}
  })";
  model::Subscription s = parse(body);
  ASSERT_EQ(s.Servers.size(), 1u);
  const model::ServerConfig& v = s.Servers[0];
  EXPECT_EQ(v.Name, "N");
  EXPECT_EQ(v.Protocol, "VLESS");
  EXPECT_EQ(v.Address, "de.example");
  EXPECT_EQ(v.Port, 8443);
  EXPECT_EQ(v.Network, "xhttp");
  EXPECT_EQ(v.Security, "reality");
  EXPECT_EQ(v.SNI, "www.example.org");
  EXPECT_TRUE(v.HasBalancer);
  EXPECT_TRUE(v.RawHasFinalmask);  // an empty finalmask object counts, on any outbound
  EXPECT_FALSE(v.RawUsesXdns);
  EXPECT_TRUE(v.IsRawConfig());
}

TEST(JsonBody, ProtocolTable) {
  struct Case {
    std::string outbound;
    std::string want;
  } cases[] = {
      {R"({"protocol": "VMess"})", "VMESS"},
      {R"({"protocol": "trojan"})", "TROJAN"},
      {R"({"protocol": "hysteria"})", "HYSTERIA2"},
      {R"({"protocol": "hysteria2"})", "HYSTERIA2"},
      {R"({"protocol": "shadowsocks"})", "SHADOWSOCKS"},
      {R"({"protocol": "wireguard"})", "VLESS"},
      {R"({"settings": {}})", "VLESS"},  // no protocol counts as a proxy
      {R"({"protocol": "blackhole"})", "VLESS"},
  };
  for (const Case& c : cases) {
    model::Subscription s = parse(R"({"outbounds": [)" + c.outbound + "]}");
    ASSERT_EQ(s.Servers.size(), 1u) << c.outbound;
    EXPECT_EQ(s.Servers[0].Protocol, c.want) << c.outbound;
  }
}

// vnext is asked before servers, and an empty list or a first item that is no object passes the
// turn on. Within servers the first item alone counts: "x" before a good entry gives no address
// and port 0. A numeric address is taken as text, and a port that does not parse becomes 0.
TEST(JsonBody, ServerEntryForms) {
  struct Case {
    std::string settings;
    std::string address;
    int64_t port;
  } cases[] = {
      {R"({"servers": [{"address": "ss.example", "port": 8388}]})", "ss.example", 8388},
      {R"({"vnext": [], "servers": [{"address": "s", "port": 1}]})", "s", 1},
      {R"({"vnext": ["x"], "servers": [{"address": "s", "port": "2"}]})", "s", 2},
      {R"({"servers": ["x", {"address": "second"}]})", "", 0},
      {R"({"address": "flat.example", "port": 443})", "", 0},
      {R"({"vnext": [{"address": 12, "port": "x"}]})", "12", 0},
  };
  for (const Case& c : cases) {
    model::Subscription s =
        parse(R"({"outbounds": [{"protocol": "shadowsocks", "settings": )" + c.settings + "}]}");
    ASSERT_EQ(s.Servers.size(), 1u) << c.settings;
    EXPECT_EQ(s.Servers[0].Address, c.address) << c.settings;
    EXPECT_EQ(s.Servers[0].Port, c.port) << c.settings;
  }
}

TEST(JsonBody, BalancerAndMaskFlags) {
  // The server is returned by value because the parsed subscription dies with this call. at(0)
  // throws if no server came out, where plain indexing would be undefined.
  auto server = [](const std::string& body) { return parse(body).Servers.at(0); };
  EXPECT_FALSE(server(R"({"outbounds": [], "routing": {"balancers": []}})").HasBalancer);
  EXPECT_FALSE(server(R"({"outbounds": [], "routing": {"balancers": {}}})").HasBalancer);
  EXPECT_TRUE(server(R"({"outbounds": [], "routing": {"balancers": [1]}})").HasBalancer);
  // The match on "XDNS" ignores case, steps over the number in the udp list and looks beyond the
  // first outbound.
  auto xdns = server(R"({"outbounds": [{"protocol": "freedom"},
      {"streamSettings": {"finalmask": {"udp": [1, {"type": "XDNS"}]}}}]})");
  EXPECT_TRUE(xdns.RawUsesXdns);
  EXPECT_TRUE(xdns.RawHasFinalmask);
  auto notObject = server(R"({"outbounds": [{"streamSettings": {"finalmask": "xdns"}}]})");
  EXPECT_FALSE(notObject.RawHasFinalmask);
  EXPECT_FALSE(notObject.RawUsesXdns);
}

// The text is squeezed rather than decoded and written anew, so 1.50 and 2e0 keep their spelling
// and both "z" members survive in place. Blanks inside the string stay, and its escaped quote must
// not end it.
TEST(JsonBody, RawConfigIsCompactAsWritten) {
  std::string body =
      " \n[ {\"z\" : 1.50 ,\n \"outbounds\" : [ ] , \"a\" : \"two  words, [x] {y} \\\" q\" ,"
      " \"z\": 2e0 } ] trailing";
  model::Subscription s = parse(body);
  ASSERT_EQ(s.Servers.size(), 1u);
  EXPECT_EQ(s.Servers[0].RawXrayConfig,
            R"({"z":1.50,"outbounds":[],"a":"two  words, [x] {y} \" q","z":2e0})");
}

TEST(JsonBody, Base64OfJsonAndBodiesThatDoNotQualify) {
  std::string config = R"([{"remarks": "R", "outbounds": [{"protocol": "vless"}]}])";
  EXPECT_EQ(parse(testing_fixtures::b64(config)).Servers.at(0).Name, "R");
  for (const char* body : {"[1, 2]", "[]", "{}", R"({"outbounds": {}})", "[{\"outbounds\": [}", "{",
                           "[\"vless://id@h:1\"]"}) {
    EXPECT_TRUE(parse(body).Servers.empty()) << body;
  }
  // A JSON-looking body that is not a JSON subscription is read as lines.
  model::Subscription lines = parse("{broken\nvless://id@h.example:1#L\n##name: X");
  ASSERT_EQ(lines.Servers.size(), 1u);
  // The ##name line renames the server of the link before it, replacing the L from that link.
  EXPECT_EQ(lines.Servers[0].Name, "X");
  EXPECT_EQ(lines.Servers[0].RawXrayConfig, "");
}

TEST(CompactJSON, ExtentsAndElements) {
  // The first complete value is returned and the rest ignored; the "}" in quotes must not close
  // the object.
  EXPECT_EQ(compactJSON(" { \"a\" : [ 1 , \"}\" ] } rest {"), R"({"a":[1,"}"]})");
  // The two backslashes form one escaped backslash, so the quote after them does end the string.
  EXPECT_EQ(compactJSON("[\"\\\\\", 2] x"), R"(["\\",2])");
  EXPECT_EQ(compactJSON("[1, 2"), std::nullopt);
  EXPECT_EQ(compactJSON("\"open"), std::nullopt);
  EXPECT_EQ(compactJSON("]"), std::nullopt);
  EXPECT_EQ(compactJSON(""), std::nullopt);
  // Commas inside nested brackets or strings do not separate elements.
  EXPECT_EQ(compactArrayElements(R"([{"a":[1,2]},"x,y",3,[]])"),
            (std::vector<std::string_view>{R"({"a":[1,2]})", R"("x,y")", "3", "[]"}));
  EXPECT_TRUE(compactArrayElements("[]").empty());
  EXPECT_TRUE(compactArrayElements("{}").empty());
}

}  // namespace
}  // namespace tw::subscription
