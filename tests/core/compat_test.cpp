#include "compatcore/compat.h"

#include <gtest/gtest.h>

namespace tw::compatcore {
namespace {

std::string outbound(const std::string& body) {
  return R"({"inbounds":[{"tag":"socks","protocol":"socks","port":1080,"sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}}],"outbounds":[)" +
         body +
         R"(,{"tag":"direct","protocol":"freedom"}],"metrics":{"tag":"m"},"observatory":{"subjectSelector":["proxy"]}})";
}

TEST(CompatCore, RefusesWhatV2rayWouldWeakenOrCannotRun) {
  struct Case {
    const char* name;
    std::string config;
    const char* words;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"vless tls",
       outbound(
           R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"u","encryption":"none"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"a","fingerprint":"chrome"}}})"),
       ""},
      {"vmess tcp",
       outbound(
           R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"u"}]}]},"streamSettings":{"network":"tcp","security":"none"}})"),
       ""},
      {"shadowsocks aead",
       outbound(
           R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"a","port":1,"method":"chacha20-ietf-poly1305","password":"p"}]}})"),
       ""},
      {"trojan",
       outbound(
           R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"a","port":1,"password":"p"}]},"streamSettings":{"security":"tls"}})"),
       ""},
      {"reality",
       outbound(
           R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"u","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"reality","realitySettings":{"publicKey":"k"}}})"),
       "защита \"reality\""},
      {"xtls security",
       outbound(R"({"tag":"proxy","protocol":"vless","streamSettings":{"security":"xtls"}})"),
       "защита \"xtls\""},
      {"vless flow",
       outbound(
           R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"u","flow":"xtls-rprx-vision","encryption":"none"}]}]},"streamSettings":{"security":"tls"}})"),
       "flow \"xtls-rprx-vision\""},
      {"vless encryption",
       outbound(
           R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"u","encryption":"mlkem768x25519plus"}]}]}})"),
       "шифрование VLESS"},
      {"hysteria", outbound(R"({"tag":"proxy","protocol":"hysteria","settings":{}})"),
       "протокол \"hysteria\""},
      {"xhttp",
       outbound(
           R"({"tag":"proxy","protocol":"vless","streamSettings":{"network":"xhttp","security":"tls"}})"),
       "транспорт \"xhttp\""},
      {"grpc",
       outbound(R"({"tag":"proxy","protocol":"vless","streamSettings":{"network":"grpc"}})"),
       "транспорт \"grpc\""},
      {"ss 2022",
       outbound(
           R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"a","port":1,"method":"2022-blake3-aes-128-gcm","password":"p"}]}})"),
       "метод Shadowsocks"},
      {"pinned cert",
       outbound(
           R"({"tag":"proxy","protocol":"trojan","streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true,"pinnedPeerCertSha256":"ab"}}})"),
       "pinnedPeerCertSha256"},
      {"ech",
       outbound(
           R"({"tag":"proxy","protocol":"vless","streamSettings":{"security":"tls","tlsSettings":{"echConfigList":"x"}}})"),
       "echConfigList"},
      {"dialer proxy",
       outbound(
           R"({"tag":"proxy","protocol":"vmess","streamSettings":{"sockopt":{"dialerProxy":"other"}}})"),
       "dialerProxy"},
      {"finalmask",
       outbound(R"({"tag":"proxy","protocol":"vmess","streamSettings":{"finalmask":{}}})"),
       "finalmask"},
      {"tun inbound", R"({"inbounds":[{"tag":"t","protocol":"tun"}],"outbounds":[]})",
       "входящий \"t\": протокол \"tun\""},
      {"not json", "{", "конфигурация не читается"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Adapt(c.config);
    if (std::string(c.words).empty()) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().text().find(c.words), std::string::npos) << r.error().text();
    }
  }
}

TEST(CompatCore, AdaptsXraySpellings) {
  auto r = Adapt(outbound(
      R"({"tag":"proxy","protocol":"vmess","streamSettings":{"network":"raw","rawSettings":{"header":{"type":"none"}}}})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NE(r->find(R"("network": "tcp")"), std::string::npos) << *r;
  EXPECT_NE(r->find(R"("tcpSettings")"), std::string::npos);
  EXPECT_EQ(r->find("rawSettings"), std::string::npos);
  EXPECT_EQ(r->find("quic"), std::string::npos);  // v2ray 4.34 refuses to sniff it
  EXPECT_NE(r->find(R"("tls")"), std::string::npos);
}

}  // namespace
}  // namespace tw::compatcore
