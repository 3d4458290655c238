/*
 * Holds Adapt to its contract: given an Xray-style configuration as JSON text, it returns either a
 * text that v2ray can run or an error saying, in Russian, what stands in the way. The tests about
 * refusals keep their inputs in tables of Case, built by small lambdas that splice a fragment into
 * a whole configuration, and hand them to expectVerdicts. The tests about rewriting look into the
 * returned text, either by searching it as it is or by decoding it with ojson and encoding it
 * again without spaces. One test takes its inputs from xrayconf::Generate instead of literals.
 * Each test builds its own input, and none relies on another having run.
 */
#include "compatcore/compat.h"

#include <gtest/gtest.h>

#include "ojson/ojson.h"
#include "xrayconf/generate.h"

namespace tw::compatcore {
namespace {

// Puts the body first in "outbounds", before a freedom outbound, so the outbound under test is at
// index 0. The surroundings are part of the test: the inbound asks to sniff QUIC, and "metrics"
// and "observatory" are present, so an accepted case also shows that none of these leads to a
// refusal by itself. The body must be one complete JSON object, since a comma follows it directly.
std::string outbound(const std::string& body) {
  return R"({"inbounds":[{"tag":"socks","protocol":"socks","port":1080,"sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}}],"outbounds":[)" +
         body +
         R"(,{"tag":"direct","protocol":"freedom"}],"metrics":{"tag":"m"},"observatory":{"subjectSelector":["proxy"]}})";
}

// One row of a verdict table. The words are a fragment of the error text, not the whole of it, so
// a row can pin just the member or value to blame. They are matched byte for byte, so rewording a
// message in Adapt means changing the rows that quote it.
struct Case {
  const char* name;
  std::string config;
  const char* words;  // empty: accepted
};

// Runs Adapt on each row and compares the verdict. It must return void because ASSERT_FALSE leaves
// the function with a plain return; a row accepted by mistake therefore ends the table, and the
// rows after it do not run. A refusal where acceptance was due is reported and the loop goes on.
void expectVerdicts(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Names the row in each failure reported until the end of this iteration; without it failures
    // would show the same line of this helper for whichever row broke.
    SCOPED_TRACE(c.name);
    auto r = Adapt(c.config);
    // Empty words need a branch of their own: find("") returns 0 on any text, so the search below
    // would match whatever error came back. The error text streamed after the check is evaluated
    // only if the check fails, that is, only when there is an error to read.
    if (std::string(c.words).empty()) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      // Has to be an ASSERT, since the next line reads the error, which a successful result does
      // not have.
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().text().find(c.words), std::string::npos) << r.error().text();
    }
  }
}

TEST(CompatCore, RefusesWhatV2rayWouldWeakenOrCannotRun) {
  // The first four rows are accepted and give the refusals their contrast: vless over ws with TLS
  // passes, and the same protocol with "reality", "xtls", a Vision flow or an encryption other
  // than "none" does not. Some rows show that presence is enough: "finalmask" is refused even as
  // an empty object. The "tun" row expects the inbound's tag in the message as well, and the lone
  // "{" expects the error for text that does not parse.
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
  expectVerdicts(cases);
}

// Members v2ray 4.34 does not read are refused wherever they ask for something; names are read
// without regard to letter case, as v2ray reads them.
TEST(CompatCore, AcceptsOnlyWhatV2rayReads) {
  // Makes the argument the value of "streamSettings" in a vmess outbound that is otherwise
  // acceptable, so a refusal comes from the stream alone.
  auto proxy = [](const std::string& stream) {
    return outbound(
        R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"u"}]}]},"streamSettings":)" +
        stream + "}");
  };
  // Adds members to the top level of a minimal configuration. A comma stands before them, so the
  // argument must hold at least one member and must not begin with a comma of its own.
  auto top = [](const std::string& members) {
    return R"({"inbounds":[],"outbounds":[{"tag":"direct","protocol":"freedom"}],)" + members + "}";
  };
  const std::vector<Case> cases = {
      {"empty, false and zero unknowns",
       proxy(
           R"({"network":"ws","security":"tls","tlsSettings":{"pinnedPeerCertSha256":"","echConfigList":[],"echForceQuery":false,"curvePreferences":null},"wsSettings":{"heartbeatPeriod":0,"host":""},"sockopt":{"dialerProxy":"","tcpKeepAliveIdle":0.0},"realitySettings":{}})"),
       ""},
      {"long s and Kelvin sign fold as v2ray folds them",
       proxy(R"({"\u017fecurity":"reality","realitySettings":{"publicKey":"k"}})"),
       "защита \"reality\""},
      {"twins by long s", proxy(R"({"security":"tls","\u017fecurity":"none"})"),
       "различаются только регистром"},
      {"twins in a map", top(R"("dns":{"hosts":{"a.test":"1.1.1.1","A.test":"2.2.2.2"}})"),
       "различаются только регистром"},
      {"tls in any case", proxy(R"({"Security":"TLS","TlsSettings":{"SERVERNAME":"a"}})"), ""},
      {"stream sockopt", proxy(R"({"sockopt":{"mark":255,"tcpKeepAliveInterval":30}})"),
       "sockopt.tcpKeepAliveInterval"},
      {"ws host beside another Host header",
       proxy(
           R"({"network":"ws","wsSettings":{"path":"/","host":"cdn.test","headers":{"host":"other.test"}}})"),
       "wsSettings.host"},
      {"session resumption both asked for and refused",
       proxy(
           R"({"security":"tls","tlsSettings":{"enableSessionResumption":true,"disableSessionResumption":true}})"),
       "tlsSettings.disableSessionResumption"},
      {"raw beside tcp settings",
       proxy(
           R"({"network":"raw","rawSettings":{"header":{"type":"none"}},"tcpSettings":{"acceptProxyProtocol":true}})"),
       "заданы и rawSettings, и tcpSettings"},
      {"grpc settings on tcp", proxy(R"({"grpcSettings":{"serviceName":"x"}})"), "grpcSettings"},
      {"certificate option",
       proxy(R"({"security":"tls","tlsSettings":{"certificates":[{"ocspStapling":3600}]}})"),
       "certificates[0].ocspStapling"},
      {"trojan flow",
       outbound(
           R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"a","port":1,"password":"p","flow":"x"}]}})"),
       "settings.servers[0].flow"},
      {"fallback by name",
       R"({"inbounds":[{"protocol":"vless","settings":{"clients":[],"decryption":"none","fallbacks":[{"name":"a.test","dest":80}]}}]})",
       "settings.fallbacks[0].name"},
      {"inbound domainOverride", R"({"inbounds":[{"protocol":"socks","domainOverride":["http"]}]})",
       "domainOverride"},
      {"legacy port", top(R"("port":1080)"), "устаревший ключ \"port\""},
      {"legacy inboundDetour in capitals", top(R"("INBOUNDDETOUR":[{"protocol":"socks"}])"),
       "устаревший ключ \"inboundDetour\""},
      {"legacy routing settings",
       top(R"("routing":{"settings":{"rules":[{"type":"field","outboundTag":"direct"}]}})"),
       "routing.settings"},
      {"balancer strategy",
       top(R"("routing":{"balancers":[{"tag":"b","selector":["p"],"strategy":{"type":"leastPing"}}]})"),
       ""},
      {"balancer fallback",
       top(R"("routing":{"balancers":[{"tag":"b","selector":["p"],"fallbackTag":"direct"}]})"),
       "routing.balancers[0].fallbackTag"},
      {"rule tag and empty unknown condition",
       top(R"("routing":{"rules":[{"type":"field","ruleTag":"r","ip":["1.1.1.1"],"localIP":[],"outboundTag":"direct"}]})"),
       ""},
      {"dns fallback", top(R"("dns":{"servers":["1.1.1.1"],"disableFallback":true})"),
       "dns.disableFallback"},
      {"dns server option",
       top(R"("dns":{"servers":[{"address":"1.1.1.1","skipFallback":true}],"queryStrategy":"UseIPv4"})"),
       "dns.servers[0].skipFallback"},
      {"log masking", top(R"("log":{"loglevel":"warning","maskAddress":"quarter"})"),
       "log.maskAddress"},
      {"policy level", top(R"("policy":{"levels":{"0":{"handshake":4,"statsUserOnline":true}}})"),
       "policy.levels.0.statsUserOnline"},
      {"api listen", top(R"("api":{"tag":"api","listen":"0.0.0.0:1"})"), "api.listen"},
      {"fakedns", top(R"("fakedns":[{"ipPool":"198.18.0.0/15"}])"), "поле \"fakedns\""},
      {"what v2ray skips and costs nothing",
       top(R"("metrics":{"tag":"m"},"observatory":{"subjectSelector":["p"]},"burstObservatory":{},"stats":{},"policy":{"system":{"statsOutboundUplink":true}})"),
       ""},
  };
  expectVerdicts(cases);
}

// Members other clients write that v2ray does without at no cost: they go, and the rest of the
// configuration is read as before.
TEST(CompatCore, DropsTheMembersV2rayDoesWithout) {
  // Deliberately left open: it ends in a comma after "settings", so each use must add at least one
  // more member and the brace that closes the outbound.
  const std::string vless =
      R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"u","encryption":"none"}]}]},)";
  // The last field is searched for in the whole output with regard to case, so it must be a piece
  // that nothing else in that output contains. That is why the fragments are cut so differently:
  // "isten" catches both "Listen" and "listen", "xudp" catches both mux members at once, "Path"
  // leaves a remaining "path" alone, and "auto" is a value because "security" might stand
  // elsewhere.
  struct Harmless {
    const char* name;
    std::string config;
    const char* gone;  // in the adapted text no more
  };
  const Harmless cases[] = {
      {"the configuration's name",
       R"({"remarks":"Сервер 1","outbounds":[{"tag":"direct","protocol":"freedom"}]})", "remarks"},
      {"the API on loopback",
       R"({"api":{"tag":"api","listen":"127.0.0.1:11808","services":["ObservatoryService"]},"outbounds":[]})",
       "listen"},
      {"the API on loopback by name and on IPv6",
       R"({"api":{"tag":"api","Listen":"[::1]:1"},"outbounds":[],"reverse":{}})", "isten"},
      {"the API on localhost", R"({"api":{"tag":"api","listen":"localhost"}})", "listen"},
      {"the DNS log", R"({"log":{"loglevel":"warning","dnsLog":true}})", "dnsLog"},
      {"the domain matcher", R"({"routing":{"domainMatcher":"hybrid","rules":[]}})",
       "domainMatcher"},
      {"sniffing for routing only",
       R"({"inbounds":[{"tag":"in","protocol":"socks","sniffing":{"enabled":true,"destOverride":["http","tls"],"routeOnly":true}}]})",
       "routeOnly"},
      {"XUDP of the mux",
       outbound(
           vless +
           R"("mux":{"enabled":true,"concurrency":8,"xudpConcurrency":16,"xudpProxyUDP443":"reject"}})"),
       "xudp"},
      {"an empty legacy outboundDetour",
       R"({"outboundDetour":[],"outbounds":[{"tag":"direct","protocol":"freedom"}]})",
       "outboundDetour"},
      {"no session resumption, as v2ray does anyway",
       outbound(
           vless +
           R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"a","disableSessionResumption":true}}})"),
       "disableSessionResumption"},
      {"a cipher on a VLESS user, which VLESS has not",
       outbound(
           R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"u","encryption":"none","security":"auto"}]}]}})"),
       "auto"},
      {"the WebSocket host",
       outbound(
           vless +
           R"("streamSettings":{"network":"ws","wsSettings":{"path":"/","host":"cdn.test"}}})"),
       "\"host\""},
      {"the path twice in other letter cases",
       outbound(vless +
                R"("streamSettings":{"network":"ws","wsSettings":{"Path":"/tw","path":"/tw"}}})"),
       "Path"},
  };
  for (const Harmless& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Adapt(c.config);
    // Ends the whole test, not just this row, when a configuration is refused: the next line
    // dereferences the result, which then holds no text.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->find(c.gone), std::string::npos) << *r;
  }
  // The loop above showed only that "Path" is gone. This shows that its twin stays with the value,
  // so the pair was merged and not lost. Twins merge because both say "/tw"; with "/a" and "/b"
  // the configuration is refused.
  auto ws = Adapt(outbound(
      vless + R"("streamSettings":{"network":"ws","wsSettings":{"Path":"/tw","path":"/tw"}}})"));
  ASSERT_TRUE(ws.ok());
  // Adapt writes a space after the colon, so strings searched for in its raw output need that
  // space as well; "path":"/tw" written compactly would not be found.
  EXPECT_NE(ws->find(R"("path": "/tw")"), std::string::npos) << *ws;
  auto host = Adapt(outbound(
      vless +
      R"("streamSettings":{"network":"ws","wsSettings":{"Host":"cdn.test","headers":{"User-Agent":"x"}}}})"));
  ASSERT_TRUE(host.ok()) << host.error().text();
  // The host has to come through under the name "Host" with its value, and the User-Agent header
  // that was already there must not be lost on the way.
  EXPECT_NE(host->find(R"("Host": "cdn.test")"), std::string::npos) << *host;
  EXPECT_NE(host->find(R"("User-Agent": "x")"), std::string::npos) << *host;
}

TEST(CompatCore, GivesEachHostOneAddressAsV2rayReadsThem) {
  auto r = Adapt(
      R"({"dns":{"hosts":{"a.test":["", "10.0.0.1","10.0.0.2"],"b.test":[],"c.test":"10.0.0.3"}}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NE(r->find(R"("a.test": "10.0.0.1")"), std::string::npos) << *r;
  EXPECT_EQ(r->find("b.test"), std::string::npos) << *r;
  EXPECT_NE(r->find(R"("c.test": "10.0.0.3")"), std::string::npos) << *r;
}

// Xray's single server straight in "settings" becomes the one entry of v2ray's list, and a rule
// without a type a field rule; what is checked there is checked as ever.
TEST(CompatCore, WritesXraysFlatFormInV2raysTerms) {
  // Pairs an outbound in the flat form with the exact "settings" expected from it. The comparison
  // is made on encoded text, so the expected string must list its keys in alphabetical order,
  // whatever their order in the input: "id", "encryption" comes out as "encryption", "id".
  struct Nested {
    const char* name;
    std::string outbound;
    const char* settings;  // compact, as v2ray reads it
  };
  // Where a member lands depends on the protocol. For vless and vmess the address and port go to
  // the "vnext" entry and the rest to its single user, with "uuid" becoming "id"; for trojan and
  // shadowsocks all of it stays together in one "servers" entry. In the last row both lists are
  // empty, so they do not count as a second server, and the unused "vnext" does not appear in the
  // result.
  const Nested cases[] = {
      {"vless",
       R"({"protocol":"vless","settings":{"address":"a.test","port":443,"id":"u","encryption":"none","level":0}})",
       R"({"vnext":[{"address":"a.test","port":443,"users":[{"encryption":"none","id":"u","level":0}]}]})"},
      {"vmess in other letter cases",
       R"({"protocol":"VMess","Settings":{"Address":"a.test","Port":443,"ID":"u","Security":"auto"}})",
       R"({"vnext":[{"address":"a.test","port":443,"users":[{"id":"u","security":"auto"}]}]})"},
      {"trojan",
       R"({"protocol":"trojan","settings":{"address":"a.test","port":443,"password":"p","email":"e"}})",
       R"({"servers":[{"address":"a.test","email":"e","password":"p","port":443}]})"},
      {"shadowsocks",
       R"({"protocol":"shadowsocks","settings":{"address":"a.test","port":8388,"method":"aes-256-gcm","password":"p"}})",
       R"({"servers":[{"address":"a.test","method":"aes-256-gcm","password":"p","port":8388}]})"},
      {"vmess as v2ray 5 writes it",
       R"({"protocol":"vmess","settings":{"address":"a.test","port":443,"uuid":"u"}})",
       R"({"vnext":[{"address":"a.test","port":443,"users":[{"id":"u"}]}]})"},
      {"an empty list beside",
       R"({"protocol":"trojan","settings":{"address":"a","vnext":[],"servers":[],"password":"p"}})",
       R"({"servers":[{"address":"a","password":"p"}]})"},
  };
  for (const Nested& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Adapt(R"({"outbounds":[)" + c.outbound + "]}");
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto tree = ojson::DecodeObject(*r);
    ASSERT_TRUE(tree.ok());
    const ojson::Value& settings = tree->at("outbounds").asArray()[0].asObject().at("settings");
    // An encoding failure turns into "", which differs from each expected string, so it shows up
    // as a mismatch.
    EXPECT_EQ(ojson::Encode(settings).valueOr(""), c.settings);
  }

  // v2ray 5's stream: the transport by name, one block for it and one for its security.
  auto v5 = Adapt(
      R"({"outbounds":[{"protocol":"vmess","settings":{"address":"a","port":1,"uuid":"u"},"streamSettings":{"transport":"ws","transportSettings":{"path":"/tw","maxEarlyData":2048},"security":"tls","securitySettings":{"server_name":"a.test","next_protocol":["http/1.1"]}}}]})");
  ASSERT_TRUE(v5.ok()) << v5.error().text();
  auto v5tree = ojson::DecodeObject(*v5);
  ASSERT_TRUE(v5tree.ok());
  // Comparing the whole object also proves what is absent. "transport" has become "network",
  // "transportSettings" has become "wsSettings" after the transport's name, and "securitySettings"
  // has become "tlsSettings" with "server_name" and "next_protocol" renamed to "serverName" and
  // "alpn". None of the old names may remain, and "maxEarlyData" is not carried over.
  EXPECT_EQ(
      ojson::Encode(v5tree->at("outbounds").asArray()[0].asObject().at("streamSettings"))
          .valueOr(""),
      R"({"network":"ws","security":"tls","tlsSettings":{"alpn":["http/1.1"],"serverName":"a.test"},"wsSettings":{"path":"/tw"}})");

  // Three starting points, one result: a rule with no type, one with an empty type and one that
  // already says "field" must all come out as field rules.
  auto rules = Adapt(
      R"({"routing":{"rules":[{"ip":["10.0.0.0/8"],"outboundTag":"direct"},{"type":"","port":"53","outboundTag":"direct"},{"type":"field","port":"1","outboundTag":"direct"}]}})");
  ASSERT_TRUE(rules.ok()) << rules.error().text();
  auto tree = ojson::DecodeObject(*rules);
  ASSERT_TRUE(tree.ok());
  for (const ojson::Value& rule : tree->at("routing").asObject().at("rules").asArray())
    EXPECT_EQ(ojson::String(rule.asObject(), "type"), "field");
}

// The forms now read stay held to what v2ray can give.
TEST(CompatCore, TheNewFormsRefuseWhatV2rayWouldWeaken) {
  // The first argument continues right after "protocol":, so it starts with the quoted protocol
  // name and goes on with the settings member. The second, if given, must start with a comma, as
  // it is added after that member.
  auto out = [](const std::string& settings, const std::string& rest = "") {
    return outbound(R"({"tag":"proxy","protocol":)" + settings + rest + "}");
  };
  // The argument is pasted in as the value of "wsSettings" without further checks, so it can also
  // close that value and add a sibling. The row with the same settings object twice uses this to
  // put a "WsSettings" next to "wsSettings".
  auto ws = [&](const std::string& ws) {
    return out(R"("vless","settings":{"address":"a","port":1,"id":"u","encryption":"none"})",
               R"(,"streamSettings":{"network":"ws","security":"tls","wsSettings":)" + ws + "}");
  };
  // The paths expected here are those of the rewritten form: "uot" written straight in "settings"
  // is reported as "settings.servers[0].uot", and "allow_insecure_if_pinned_peer_certificate"
  // under its name in "tlsSettings". So the rewriting has to come before the checks, or flat input
  // would escape them. Two equal "security" strings merge and the value is still refused as
  // REALITY, while two equal settings objects are refused as twins. "localhost.a.test:1" guards
  // against matching loopback by prefix.
  const std::vector<Case> cases = {
      {"flat vless with Vision",
       out(R"("vless","settings":{"address":"a","port":1,"id":"u","encryption":"none","flow":"xtls-rprx-vision"})"),
       "flow \"xtls-rprx-vision\""},
      {"flat vless with its flow in capitals",
       out(R"("VLESS","Settings":{"ADDRESS":"a","port":1,"id":"u","Flow":"xtls-rprx-vision"})"),
       "flow \"xtls-rprx-vision\""},
      {"flat vless with post-quantum encryption",
       out(R"("vless","settings":{"address":"a","port":1,"id":"u","encryption":"mlkem768x25519plus.native.0rtt.x"})"),
       "шифрование VLESS"},
      {"flat shadowsocks 2022",
       out(R"("shadowsocks","settings":{"address":"a","port":1,"method":"2022-blake3-aes-128-gcm","password":"p"})"),
       "метод Shadowsocks \"2022-blake3-aes-128-gcm\""},
      {"flat shadowsocks over UDP in TCP",
       out(R"("shadowsocks","settings":{"address":"a","port":1,"method":"aes-128-gcm","password":"p","uot":true})"),
       "settings.servers[0].uot"},
      {"flat trojan with a flow",
       out(R"("trojan","settings":{"address":"a","port":1,"password":"p","flow":"xtls-rprx-direct"})"),
       "settings.servers[0].flow"},
      {"flat vmess with experiments",
       out(R"("vmess","settings":{"address":"a","port":1,"id":"u","experiments":"AuthenticatedLength"})"),
       "settings.vnext[0].users[0].experiments"},
      {"flat beside a list",
       out(R"("vless","settings":{"address":"a","port":1,"id":"u","vnext":[{"address":"b","port":2,"users":[{"id":"u"}]}]})"),
       "сервер задан и прямо в settings, и в списке \"vnext\""},
      {"the API on every address", R"({"api":{"listen":"0.0.0.0:8080"},"outbounds":[]})",
       "api.listen"},
      {"the API on a name that only starts like loopback",
       R"({"api":{"listen":"localhost.a.test:1"}})", "api.listen"},
      {"the path twice, not the same", ws(R"({"Path":"/a","path":"/b"})"),
       "поля \"Path\" и \"path\" различаются только регистром"},
      {"the same security twice, both REALITY",
       out(R"("vless","settings":{"address":"a","port":1,"id":"u"})",
           R"(,"streamSettings":{"security":"reality","Security":"reality"})"),
       "защита \"reality\""},
      {"the same settings object twice", ws(R"({"path":"/a"},"WsSettings":{"path":"/a"})"),
       "различаются только регистром"},
      {"a rule without a type asking for programs",
       R"({"routing":{"rules":[{"process":["curl"],"outboundTag":"direct"}]}})",
       "rules[0].process"},
      {"sniffing for routing only, some names excluded",
       R"({"inbounds":[{"tag":"in","protocol":"socks","sniffing":{"enabled":true,"routeOnly":true,"domainsExcluded":["a.test"]}}]})",
       "sniffing.domainsExcluded"},
      {"v2ray 5's TLS, insecure unless pinned",
       out(R"("vmess","settings":{"address":"a","port":1,"uuid":"u"})",
           R"(,"streamSettings":{"security":"tls","securitySettings":{"allow_insecure_if_pinned_peer_certificate":true}})"),
       "tlsSettings.allowInsecureIfPinnedPeerCertificate"},
      {"v2ray 5's gRPC",
       out(R"("vmess","settings":{"address":"a","port":1,"uuid":"u"})",
           R"(,"streamSettings":{"transport":"grpc","transportSettings":{}})"),
       "транспорт \"grpc\""},
      {"v2ray 5's block beside the block it would take",
       out(R"("vmess","settings":{"address":"a","port":1,"uuid":"u"})",
           R"(,"streamSettings":{"security":"tls","tlsSettings":{"serverName":"a"},"securitySettings":{"server_name":"b"}})"),
       "streamSettings.securitySettings"},
      {"an outboundDetour that carries a server", R"({"outboundDetour":[{"protocol":"freedom"}]})",
       "устаревший ключ \"outboundDetour\""},
  };
  expectVerdicts(cases);
}

// What v2ray would take in another sense than the configuration gives it, and the forms of the
// same settings that it reads as given.
TEST(CompatCore, RefusesWhatV2rayWouldQuietlyChange) {
  // The freedom outbound carries the tag "proxy", which the ForceIPv4 row expects to find in the
  // message.
  auto direct = [](const std::string& settings) {
    return outbound(R"({"tag":"proxy","protocol":"freedom","settings":)" + settings + "}");
  };
  // The argument is the whole "servers" list, brackets included, so rows can mix plain addresses
  // with objects.
  auto dns = [](const std::string& servers) {
    return R"({"outbounds":[{"tag":"direct","protocol":"freedom"}],"dns":{"servers":)" + servers +
           "}}";
  };
  const std::vector<Case> cases = {
      {"a repeated name deep inside",
       R"({"routing":{"rules":[{"type":"field","ip":["10.0.0.0/8"],"ip":["0.0.0.0/0"],"outboundTag":"direct"}]}})",
       "в \"routing.rules[0]\" поле \"ip\" задано дважды"},
      {"the same name once escaped", R"({"outbounds":[],"outbound\u0073":[]})",
       "поле \"outbounds\" задано дважды"},
      {"names folding alike by the Kelvin sign",
       R"({"inbounds":[{"protocol":"socks","\u212aey":1,"key":2}]})",
       "различаются только регистром"},
      {"ForceIPv4", direct(R"({"domainStrategy":"ForceIPv4"})"),
       "исходящий \"proxy\": стратегия выбора адреса \"ForceIPv4\" не поддерживается"},
      {"UseIPv4v6", direct(R"({"domainStrategy":"UseIPv4v6"})"), "\"UseIPv4v6\""},
      {"UseIPv4 in any case", direct(R"({"DomainStrategy":"useipv4"})"), ""},
      {"AsIs", direct(R"({"domainStrategy":"AsIs"})"), ""},
      {"DNS over TCP", dns(R"(["1.1.1.1","tcp://1.1.1.1"])"), "DNS-сервер \"tcp://1.1.1.1\""},
      {"DNS over QUIC", dns(R"([{"address":"quic+local://1.1.1.1"}])"), "quic+local://"},
      {"DNS over HTTPS, plain and local",
       dns(R"(["https://1.1.1.1/dns-query",{"address":"https+local://1.1.1.1/dns-query"},"localhost","8.8.8.8"])"),
       ""},
  };
  expectVerdicts(cases);
}

// v2ray cannot sniff QUIC. Where a rule matches on a domain or a protocol, QUIC from the inbounds
// that asked to sniff it would pass that rule by: it goes to a blackhole instead.
TEST(CompatCore, QuicTheRulesWouldMissGoesNowhere) {
  // Already contains an outbound tagged "quic-unsniffed", so the name Adapt would like for its
  // blackhole is taken and it has to find another. "Routing" and "Rules" are capitalised so that
  // the rules must be found whatever the case of their names.
  auto config = [](const std::string& inbounds, const std::string& rule) {
    return R"({"inbounds":[)" + inbounds +
           R"(],"outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"quic-unsniffed","protocol":"freedom"}],"Routing":{"Rules":[{"type":"field",)" +
           rule + R"(,"outboundTag":"direct"}]}})";
  };
  // Keeps "quic" in the list even when sniffing is off, so that the switch and not the list
  // decides whether an inbound counts. The first literal is wrapped in std::string because two
  // character pointers cannot be added.
  auto sniffing = [](const char* tag, bool enabled) {
    return std::string(R"({"tag":")") + tag +
           R"(","protocol":"socks","settings":{"udp":true},"sniffing":{"enabled":)" +
           (enabled ? "true" : "false") + R"(,"destOverride":["http","tls","quic"]}})";
  };
  const std::string two =
      sniffing("a", true) + "," + sniffing("b", true) + "," + sniffing("off", false);
  // The opening bracket ties the rule to the first place in the list, and the closing comma
  // requires another rule after it. The place matters because v2ray takes the first rule that
  // matches: further down, an earlier rule could send the traffic elsewhere. Only "a" and "b" are
  // listed, since "off" does not sniff, and the trailing dash in the tag avoids the outbound that
  // already has the name.
  const std::string blocked =
      R"([{"inboundTag":["a","b"],"network":"udp","outboundTag":"quic-unsniffed-","port":"443","type":"field"},)";
  struct Rewrite {
    const char* name;
    std::string config;
    bool blocks;
  };
  // Without a domain or protocol rule nothing depends on sniffing, so address rules alone call for
  // no block; nor does a domain rule when the one inbound has sniffing switched off.
  const Rewrite cases[] = {
      {"beside a domain rule", config(two, R"("domain":["geosite:category-ads-all"])"), true},
      {"beside a protocol rule", config(two, R"("protocol":["bittorrent"])"), true},
      {"beside address rules only", config(two, R"("ip":["10.0.0.0/8"])"), false},
      {"switched off", config(sniffing("off", false), R"("domain":["a.test"])"), false},
  };
  for (const Rewrite& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Adapt(c.config);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Encoded again without spaces, so that the exact strings searched for below do not depend on
    // how Adapt lays out its output.
    auto compact = ojson::Encode(*ojson::Decode(*r));
    ASSERT_TRUE(compact.ok());
    // The closing quote is part of the search: it finds the sniffing entry "quic" but not the
    // tags, where a dash follows the word. The entry must go in each row, including the one with
    // sniffing off.
    EXPECT_EQ(compact->find("quic\""), std::string::npos) << "v2ray cannot sniff it";
    // Compares two booleans, so it fails both when the rule is missing and when it appears without
    // need. The check after it ties the blackhole outbound to the same condition, as a rule
    // pointing at an absent tag would be of no use.
    EXPECT_EQ(compact->find(blocked) != std::string::npos, c.blocks) << *compact;
    EXPECT_EQ(
        compact->find(R"({"protocol":"blackhole","tag":"quic-unsniffed-"})") != std::string::npos,
        c.blocks)
        << *compact;
  }
  // The blocking rule picks out inbounds by tag. This one sniffs QUIC and a domain rule is
  // present, but there is no tag to name, so the configuration has to be refused.
  auto untagged =
      Adapt(config(R"({"protocol":"socks","sniffing":{"enabled":true,"destOverride":["quic"]}})",
                   R"("domain":["a.test"])"));
  ASSERT_FALSE(untagged.ok());
  EXPECT_NE(untagged.error().text().find("распознавание QUIC без тега"), std::string::npos);
}

// v2ray sends the legacy VMess header for an alterId above 0; only the outbound's users change.
TEST(CompatCore, VMessUsersOfOutboundsGoWithAlterIdZero) {
  // The two numbers differ so that the output tells which side was touched: the inbound client's 7
  // must stay, and the outbound user's 4 must become 0. The latter is written "AlterId" in the
  // input and has to be set under the name "alterId", not left beside it.
  auto r = Adapt(
      R"({"inbounds":[{"protocol":"vmess","settings":{"clients":[{"id":"u","alterId":7}]}}],"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"u","AlterId":4}]}]}}]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NE(r->find(R"("alterId": 7)"), std::string::npos) << *r;
  EXPECT_NE(r->find(R"("alterId": 0)"), std::string::npos) << *r;
  EXPECT_EQ(r->find(R"("alterId": 4)"), std::string::npos) << *r;
}

// v2ray reads what the launcher checked: the names in its spelling, empty unknowns gone.
TEST(CompatCore, PassesOnWhatItChecked) {
  auto r = Adapt(
      R"({"Outbounds":[{"Tag":"proxy","protocol":"vless","SETTINGS":{"vnext":[{"address":"a","port":1,"Users":[{"id":"u","Flow":""}]}]},"StreamSettings":{"Security":"tls","TLSSettings":{"ServerName":"a","pinnedPeerCertSha256":""}}}],"metrics":{"tag":"m"},"routing":{"rules":[{"type":"field","ruleTag":"r","ip":["1.1.1.1"],"outboundTag":"proxy"}]}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // "metrics" and "ruleTag" carry values and must stay, unlike the empty members in the list
  // below.
  for (const char* kept : {R"("outbounds")", R"("tag": "proxy")", R"("settings")", R"("users")",
                           R"("streamSettings")", R"("security": "tls")", R"("tlsSettings")",
                           R"("serverName": "a")", R"("metrics")", R"("ruleTag": "r")"})
    EXPECT_NE(r->find(kept), std::string::npos) << kept << "\n" << *r;
  // The search minds case, so "Outbounds" does not match the correct "outbounds". "Flow" and
  // "pinned" stand for the members that were empty in the input and should be dropped, not merely
  // respelled.
  for (const char* gone : {"Outbounds", "StreamSettings", "TLSSettings", "Flow", "pinned"})
    EXPECT_EQ(r->find(gone), std::string::npos) << gone << "\n" << *r;
}

// What the generator writes for the protocols and transports v2ray has runs unchanged.
TEST(CompatCore, AcceptsTheGeneratorsOutputForWhatV2rayHas) {
  // Four protocols, seven networks and three securities make 84 configurations. Both names of a
  // transport are covered ("tcp" and "raw", "kcp" and "mkcp"), as is "TLS" in capitals.
  for (const char* protocol : {"VMESS", "VLESS", "TROJAN", "SHADOWSOCKS"})
    for (const char* network : {"tcp", "raw", "ws", "h2", "kcp", "mkcp", "quic"})
      for (const char* security : {"none", "tls", "TLS"}) {
        SCOPED_TRACE(std::string(protocol) + " " + network + " " + security);
        model::ServerConfig s;
        s.Protocol = protocol;
        s.Address = "a.test";
        s.Port = 443;
        s.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
        // Compared as std::string because == on two character pointers would compare addresses.
        // Most other fields are filled in for each combination, whether or not its protocol or
        // transport has a use for them.
        s.Encryption = std::string(protocol) == "VLESS" ? "none" : "";
        s.Password = "p";
        s.Method = "aes-256-gcm";
        s.Network = network;
        s.Security = security;
        s.SNI = "a.test";
        s.Fingerprint = "chrome";
        s.ALPN = "h2,http/1.1";
        s.Path = "/p";
        s.Host = "a.test";
        s.KCPMtu = 1350;
        s.KCPTti = 20;
        s.KCPUplinkCapacity = 0;
        s.KCPDownlinkCapacity = 100;
        s.KCPCongestion = true;
        s.KCPSeed = "seed";
        s.KCPHeaderType = "wechat-video";
        xrayconf::Options opts;
        opts.HTTPPort = 10809;
        auto text = xrayconf::Generate(s, opts);
        // A failure of the generator ends the test here, as there would be no text to adapt. A
        // refusal by Adapt below is only recorded, so one run lists all the combinations it
        // refuses, each with the generated text.
        ASSERT_TRUE(text.ok()) << text.error().text();
        auto r = Adapt(*text);
        EXPECT_TRUE(r.ok()) << r.error().text() << "\n" << *text;
      }
}

// "raw" is Xray's other name for the "tcp" transport, so both the network and its settings block
// must be renamed together; with only one of them changed, the block would no longer belong to the
// chosen transport.
TEST(CompatCore, AdaptsXraySpellings) {
  auto r = Adapt(outbound(
      R"({"tag":"proxy","protocol":"vmess","streamSettings":{"network":"raw","rawSettings":{"header":{"type":"none"}}}})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NE(r->find(R"("network": "tcp")"), std::string::npos) << *r;
  EXPECT_NE(r->find(R"("tcpSettings")"), std::string::npos);
  EXPECT_EQ(r->find("rawSettings"), std::string::npos);
  // The bare word can be searched for because this configuration has no routing rules, so no
  // "quic-unsniffed" tag is added.
  EXPECT_EQ(r->find("quic"), std::string::npos);  // v2ray 4.34 refuses to sniff it
  // The stream sets no security, so this can only be the sniffing entry: removing "quic" must
  // leave its neighbours in the list.
  EXPECT_NE(r->find(R"("tls")"), std::string::npos);
}

}  // namespace
}  // namespace tw::compatcore
