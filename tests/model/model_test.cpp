/*
 * Checks the server and subscription records: their derived flags and labels, the JSON they are
 * written as, and what reading accepts, fills in or refuses. The read helpers decode a text and
 * turn the value into a record, and compact() goes the other way. A server with its fields filled
 * in feeds the round trips and is also nested in the sample subscription. Error texts are compared
 * word for word. The last test repeats the round trip with seeded random records.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <string>

#include "model/fields.h"
#include "support/random_record.h"

namespace tw::model {
namespace {

// Text that is not JSON is a mistake in the test and is recorded as a failure here; errors from
// ServerFromJson go back untouched, so that tests can compare them.
Result<ServerConfig> readServer(std::string_view json) {
  Result<ojson::Value> v = ojson::Decode(json);
  EXPECT_TRUE(v.ok()) << json;
  if (!v.ok()) return v.error();
  return ServerFromJson(*v);
}

// The same split as for servers: bad syntax fails the test, while a refusal by the record's reader
// is the caller's to judge.
Result<Subscription> readSubscription(std::string_view json) {
  Result<ojson::Value> v = ojson::Decode(json);
  EXPECT_TRUE(v.ok()) << json;
  if (!v.ok()) return v.error();
  return SubscriptionFromJson(*v);
}

// A value that cannot be encoded gives an empty string besides the recorded failure, so the
// caller's comparison fails as well.
std::string compact(const ojson::Value& v) {
  Result<std::string> s = ojson::Encode(v);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : std::string();
}

// A server with every field set to a value other than its default.
ServerConfig fullServer() {
  ServerConfig s;
  // Has to be one of the known protocols in capitals, or the record could be written but not read
  // back.
  s.Protocol = "VMESS";
  // Text outside ASCII, angle brackets, an ampersand and quotes exercise the escaping, as do the
  // backslash and line end in the password.
  s.Name = "Сервер <1> & \"два\"";
  s.Address = "2001:db8::1";
  s.Port = 8443;
  s.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  s.Encryption = "auto";
  s.Flow = "xtls-rprx-vision";
  s.AlterID = 64;
  s.Method = "aes-128-gcm";
  s.Password = "p\\w\n";
  s.Network = "xhttp";
  s.Security = "reality";
  s.SNI = "example.com";
  s.VerifyPeerCertByName = "cert.example.com";
  s.PinnedPeerCertSha256 = "ab:cd";
  s.Fingerprint = "chrome";
  s.PublicKey = "pk";
  s.ShortID = "0123";
  s.Path = "/p?q=1&r=2";
  s.Host = "h.example.com";
  s.ServiceName = "svc";
  s.Mode = "packet-up";
  s.ALPN = "h2,http/1.1";
  s.KCPMtu = 1350;
  s.KCPTti = 20;
  s.KCPUplinkCapacity = 5;
  // Zero is a distinct value here, as the template holds -1; a reader that took 0 for absent would
  // fail the round trip.
  s.KCPDownlinkCapacity = 0;
  s.KCPCongestion = true;
  s.KCPSeed = "seed";
  s.KCPHeaderType = "wechat-video";
  // These fields hold JSON as plain text, so their quotes are escaped when the server is written
  // and must come back unchanged.
  s.Extra = R"({"xmux":{"maxConcurrency":"16-32"}})";
  s.Finalmask = R"({"udp":[{"type":"xdns"}]})";
  s.RawXrayConfig = R"({"outbounds":[]})";
  s.HasBalancer = true;
  s.RawHasFinalmask = true;
  s.RawUsesXdns = true;
  return s;
}

TEST(ServerConfig, TemplateAndValid) {
  ServerConfig s = NewServerConfig();
  // The template differs from what reading starts with: its protocol is empty and its port 0,
  // where reading an object without them gives VLESS and 443.
  EXPECT_EQ(s.Protocol, "");
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.Encryption, "none");
  EXPECT_EQ(s.Network, "tcp");
  EXPECT_EQ(s.Security, "none");
  EXPECT_EQ(s.KCPUplinkCapacity, -1);
  EXPECT_EQ(s.KCPDownlinkCapacity, -1);
  EXPECT_FALSE(s.KCPCongestion);

  for (const char* p : {"VLESS", "VMESS", "TROJAN", "HYSTERIA2", "SHADOWSOCKS"}) {
    EXPECT_TRUE(Valid(p)) << p;
  }
  // The match is exact: letter case, spaces around the name, short forms and the display label
  // "VMess" are all refused.
  for (const char* p : {"", "vless", "Vless", "VLESS ", " VLESS", "HYSTERIA", "SS", "VMess"}) {
    EXPECT_FALSE(Valid(p)) << p;
  }
}

TEST(ServerConfig, DerivedFlags) {
  struct Case {
    std::string raw, finalmask;
    bool rawHasFinalmask, rawUsesXdns;
    bool isRaw, hasFinalmask, usesXdns;
  };
  // Blank text counts as empty, the ideographic space U+3000 included. A flag or a non-blank text
  // is enough for HasFinalmask. UsesXdns takes its flag, or a finalmask that has "xdns" at some
  // depth as a whole string or member name in that letter case; the bare word xdns is not JSON, so
  // it sets HasFinalmask alone.
  for (const Case& c : std::initializer_list<Case>{
           {"", "", false, false, false, false, false},
           {" \n\t\u3000", " ", false, false, false, false, false},
           {"{}", "", false, false, true, false, false},
           {"", "{}", false, false, false, true, false},
           {"", "", true, false, false, true, false},
           {"", "", false, true, false, false, true},
           {"", R"({"type":"xdns"})", false, false, false, true, true},
           {"", R"({"a":{"b":["x","xdns"]}})", false, false, false, true, true},
           {"", R"({"xdns":1})", false, false, false, true, true},
           {"", R"({"type":"XDNS"})", false, false, false, true, false},
           {"", R"({"type":"xdns2"})", false, false, false, true, false},
           {"", "xdns", false, false, false, true, false},
       }) {
    ServerConfig s = NewServerConfig();
    s.RawXrayConfig = c.raw;
    s.Finalmask = c.finalmask;
    s.RawHasFinalmask = c.rawHasFinalmask;
    s.RawUsesXdns = c.rawUsesXdns;
    EXPECT_EQ(s.IsRawConfig(), c.isRaw) << c.raw;
    EXPECT_EQ(s.HasFinalmask(), c.hasFinalmask) << c.finalmask;
    EXPECT_EQ(s.UsesXdns(), c.usesXdns) << c.finalmask;
  }
}

TEST(SubscriptionInfo, DerivedFacts) {
  SubscriptionInfo i;
  EXPECT_FALSE(i.HasUsage());
  EXPECT_FALSE(i.HasAny());
  i.HealthEvery = 60;  // does not count
  EXPECT_FALSE(i.HasAny());
  i.Announce = " \t";
  EXPECT_FALSE(i.HasAny());

  for (int field = 0; field < 4; ++field) {
    SubscriptionInfo u;
    // The pointers refer to this round's u, so one field at a time is set while the other three
    // stay 0.
    int64_t* f[] = {&u.Upload, &u.Download, &u.Total, &u.ExpireEpochSec};
    *f[field] = -5;
    // Only positive numbers count as usage: -5 does not, 1 does.
    EXPECT_FALSE(u.HasUsage());
    *f[field] = 1;
    EXPECT_TRUE(u.HasUsage());
    EXPECT_TRUE(u.HasAny());
  }
  // The plus turns each captureless lambda into a plain function pointer; the lambdas have
  // different types of their own, which a braced list in a range for could not deduce.
  for (auto set : {+[](SubscriptionInfo& x) { x.Announce = "a"; },
                   +[](SubscriptionInfo& x) { x.SupportURL = "https://t.me/x"; },
                   +[](SubscriptionInfo& x) { x.WebPageURL = "https://x"; },
                   +[](SubscriptionInfo& x) { x.UpdateIntervalHours = 1; }}) {
    SubscriptionInfo x;
    set(x);
    EXPECT_TRUE(x.HasAny());
    EXPECT_FALSE(x.HasUsage());
  }
  SubscriptionInfo used;
  used.Upload = 100;
  used.Download = 23;
  // Upload and download are added: 100 + 23.
  EXPECT_EQ(used.UsedBytes(), 123);
}

TEST(Labels, ProtocolAndSecurity) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the exact stored names have a label; another text, such as "vmess", comes back as it is.
  for (const Case& c : std::initializer_list<Case>{{"VLESS", "VLESS"},
                                                   {"VMESS", "VMess"},
                                                   {"TROJAN", "Trojan"},
                                                   {"HYSTERIA2", "Hysteria2"},
                                                   {"SHADOWSOCKS", "Shadowsocks"},
                                                   {"vmess", "vmess"},
                                                   {"WireGuard", "WireGuard"},
                                                   {"", ""}}) {
    EXPECT_EQ(ProtocolLabel(c.in), c.out) << c.in;
  }
  // Here letter case is not regarded, but spaces are not trimmed: " tls" is unknown and, like
  // "none", gives an empty label, which drops the part from the protocol line.
  for (const Case& c : std::initializer_list<Case>{{"tls", "TLS"},
                                                   {"TLS", "TLS"},
                                                   {"xtls", "XTLS"},
                                                   {"Reality", "Reality"},
                                                   {"REALITY", "Reality"},
                                                   {"none", ""},
                                                   {"", ""},
                                                   {" tls", ""}}) {
    EXPECT_EQ(SecurityLabel(c.in), c.out) << c.in;
  }
}

TEST(Labels, Transport) {
  struct Case {
    const char* network;
    const char* label;
  };
  // Aliases share a label whatever their letter case, so "H2C" gives "HTTP/2" and "SplitHTTP"
  // gives "XHTTP". A name without a label of its own is put in capitals, as "raw" becomes "RAW".
  for (const Case& c : std::initializer_list<Case>{
           {"h2", "HTTP/2"},
           {"H2C", "HTTP/2"},
           {"http", "HTTP/2"},
           {"ws", "WS"},
           {"WebSocket", "WS"},
           {"kcp", "mKCP"},
           {"mKCP", "mKCP"},
           {"tcp", "TCP"},
           {"QUIC", "QUIC"},
           {"grpc", "gRPC"},
           {"gRPC", "gRPC"},
           {"xhttp", "XHTTP"},
           {"SplitHTTP", "XHTTP"},
           {"hysteria", "HYSTERIA"},
           {"raw", "RAW"},
           {"", ""},
       }) {
    ServerConfig s = NewServerConfig();
    s.Network = c.network;
    EXPECT_EQ(TransportLabel(s), c.label) << c.network;
  }
}

TEST(Labels, ServerProtocolLine) {
  struct Case {
    const char* protocol;
    const char* security;
    const char* network;
    const char* finalmask;
    const char* line;
  };
  // Empty parts are left out together with their separator, except the protocol, which keeps its
  // place even when empty and so gives " · TLS". The transport is dropped for HYSTERIA2, compared
  // exactly: the lower-case name keeps its "gRPC". A finalmask of one space adds nothing.
  for (const Case& c : std::initializer_list<Case>{
           {"VLESS", "reality", "xhttp", "{}", "VLESS · Reality · XHTTP · Finalmask"},
           {"HYSTERIA2", "tls", "udp", "", "Hysteria2 · TLS"},
           {"HYSTERIA2", "none", "", "{}", "Hysteria2 · Finalmask"},
           {"VMESS", "none", "ws", "", "VMess · WS"},
           {"TROJAN", "tls", "tcp", " ", "Trojan · TLS · TCP"},
           {"SHADOWSOCKS", "", "", "", "Shadowsocks"},
           {"", "", "", "", ""},
           {"", "tls", "", "", " · TLS"},
           {"hysteria2", "tls", "grpc", "", "hysteria2 · TLS · gRPC"},
       }) {
    ServerConfig s = NewServerConfig();
    s.Protocol = c.protocol;
    s.Security = c.security;
    s.Network = c.network;
    s.Finalmask = c.finalmask;
    EXPECT_EQ(ServerProtocolLine(s), c.line) << c.protocol << "/" << c.network;
  }
}

TEST(ServerJson, WritesEveryFieldInOrder) {
  ServerConfig s = NewServerConfig();
  s.Protocol = "VLESS";
  s.Address = "a<b>&c";
  // Comparing the whole text fixes the order of the members and that defaults are written out. The
  // two certificate fields are the exception: while empty they are absent. Angle brackets and the
  // ampersand stay unescaped by default.
  EXPECT_EQ(compact(ToJson(s)),
            R"({"protocol":"VLESS","name":"","address":"a<b>&c","port":0,"uuid":"",)"
            R"("encryption":"none","flow":"","alterId":0,"method":"","password":"",)"
            R"("network":"tcp","security":"none","sni":"","fingerprint":"","publicKey":"",)"
            R"("shortId":"","path":"","host":"","serviceName":"","mode":"","alpn":"",)"
            R"("kcpMtu":0,"kcpTti":0,"kcpUplinkCapacity":-1,"kcpDownlinkCapacity":-1,)"
            R"("kcpCongestion":false,"kcpSeed":"","kcpHeaderType":"","extra":"",)"
            R"("finalmask":"","rawXrayConfig":"","hasBalancer":false,"rawHasFinalmask":false,)"
            R"("rawUsesXdns":false})");

  // Once set, the two certificate fields appear between sni and fingerprint, not at the end.
  s.VerifyPeerCertByName = "v";
  s.PinnedPeerCertSha256 = "p";
  std::string json = compact(ToJson(s));
  EXPECT_NE(json.find(R"("sni":"","verifyPeerCertByName":"v","pinnedPeerCertSha256":"p",)"
                      R"("fingerprint")"),
            std::string::npos)
      << json;
}

TEST(ServerJson, RoundTrip) {
  for (const ServerConfig& s : {fullServer(), NewServerConfig()}) {
    ServerConfig want = s;
    // The template's empty protocol would be refused on reading, so it gets a known one before the
    // trip.
    if (want.Protocol.empty()) want.Protocol = "TROJAN";
    for (const char* indent : {"", "  "}) {
      Result<std::string> text = ojson::Encode(ToJson(want), indent);
      ASSERT_TRUE(text.ok());
      Result<ServerConfig> back = readServer(*text);
      ASSERT_TRUE(back.ok()) << back.error().text();
      EXPECT_EQ(*back, want);
    }
    // Straight from the ordered value as well.
    Result<ServerConfig> direct = ServerFromJson(ToJson(want));
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(*direct, want);
  }
}

TEST(ServerJson, OnlyAddressReadsWithTheStartValues) {
  Result<ServerConfig> s = readServer(R"({"address":"1.2.3.4"})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The start values of reading are the template with VLESS and 443 put in.
  ServerConfig want = NewServerConfig();
  want.Protocol = "VLESS";
  want.Port = 443;
  want.Address = "1.2.3.4";
  EXPECT_EQ(*s, want);
  EXPECT_EQ(s->Encryption, "none");
  EXPECT_EQ(s->Network, "tcp");
  EXPECT_EQ(s->Security, "none");
  EXPECT_EQ(s->KCPUplinkCapacity, -1);
  EXPECT_EQ(s->KCPDownlinkCapacity, -1);

  // Null keeps the start value; an empty object and null read as the start record.
  Result<ServerConfig> nulls =
      readServer(R"({"protocol":null,"port":null,"network":null,"kcpCongestion":null})");
  ASSERT_TRUE(nulls.ok());
  // The text with nulls has no address, so the expected record is the start record itself.
  want.Address = "";
  EXPECT_EQ(*nulls, want);
  EXPECT_EQ(*readServer("{}"), want);
  EXPECT_EQ(*readServer("null"), want);
}

TEST(ServerJson, ReadingRules) {
  // Letter case of names is not regarded, an exact match wins, unknown members are ignored,
  // an explicit empty text replaces the start value.
  Result<ServerConfig> s =
      readServer(R"({"PROTOCOL":"TROJAN","Port":1,"port":2,"SNI":"s","AlterID":3,"unknown":[1,{}],)"
                 R"("encryption":"","NETWORK":"","kcpuplinkcapacity":0,"HasBalancer":true})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->Protocol, "TROJAN");
  // Both "Port":1 and "port":2 are in the text; the exact spelling gives 2.
  EXPECT_EQ(s->Port, 2);
  EXPECT_EQ(s->SNI, "s");
  EXPECT_EQ(s->AlterID, 3);
  EXPECT_EQ(s->Encryption, "");
  EXPECT_EQ(s->Network, "");
  // An explicit 0 replaces the start value of -1, so zero is not mistaken for a missing member.
  EXPECT_EQ(s->KCPUplinkCapacity, 0);
  EXPECT_TRUE(s->HasBalancer);

  Result<ServerConfig> big =
      readServer(R"({"port":-9223372036854775808,"alterId":9223372036854775807})");
  ASSERT_TRUE(big.ok());
  // Both ends of the 64-bit range are kept exactly, and reading does not check that a port is
  // between 0 and 65535.
  EXPECT_EQ(big->Port, INT64_MIN);
  EXPECT_EQ(big->AlterID, INT64_MAX);
}

TEST(ServerJson, FailedReads) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Integers are judged by how they are written: 443.0 and 1e2 are refused although their values
  // are whole, and 9223372036854775808 is one more than fits. Such messages quote the number as it
  // stood, while a value of another type is only named as unexpected. The field appears in its own
  // spelling, so "Port" is reported as port.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"protocol":"vless"})", "неизвестный протокол сервера: \"vless\""},
           {R"({"protocol":""})", "неизвестный протокол сервера: \"\""},
           {R"({"protocol":"X\"\n"})", "неизвестный протокол сервера: \"X\\\"\\n\""},
           {R"({"protocol":1})", "поле protocol: ожидался текст"},
           {R"({"port":"443"})", "поле port: ожидалось целое число"},
           {R"({"port":443.0})", "поле port: ожидалось целое число, получено 443.0"},
           {R"({"port":1e2})", "поле port: ожидалось целое число, получено 1e2"},
           {R"({"Port":9223372036854775808})",
            "поле port: ожидалось целое число, получено 9223372036854775808"},
           {R"({"port":true})", "поле port: ожидалось целое число"},
           {R"({"name":5})", "поле name: ожидался текст"},
           {R"({"name":{}})", "поле name: ожидался текст"},
           {R"({"hasBalancer":1})", "поле hasBalancer: ожидалось true или false"},
           {R"({"kcpCongestion":"true"})", "поле kcpCongestion: ожидалось true или false"},
           {"[]", "JSON-значение не является объектом"},
           {"\"VLESS\"", "JSON-значение не является объектом"},
       }) {
    Result<ServerConfig> s = readServer(c.json);
    // Has to be fatal, since error() below is meant for a failed result.
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.error().text(), c.error);
  }
}

Subscription sampleSubscription() {
  Subscription sub;
  sub.URL = "https://panel.example/sub/token?a=1&b=<2>";
  sub.Title = "Мой VPN";
  sub.DNS = "1.1.1.1,8.8.8.8";
  sub.Servers = {fullServer(), NewServerConfig()};
  // The second server comes from the template and needs a known protocol to be readable.
  sub.Servers[1].Protocol = "SHADOWSOCKS";
  sub.AddedAtMillis = 1700000000123;
  sub.UpdatedAtMillis = -1;
  // The values are given by position, so a member added in the middle of SubscriptionInfo shifts
  // the ones after it. The byte counts are chosen beyond 32 bits, and INT64_MAX would not survive
  // a detour through a double.
  sub.Info = {"Объявление",
              "https://t.me/support",
              "https://example.com",
              12,
              1LL << 40,
              (1LL << 41) + 7,
              INT64_MAX,
              1893456000,
              300};
  return sub;
}

TEST(SubscriptionJson, WritesFieldsInOrder) {
  Subscription empty;
  // A new record has an empty dns, unlike one read from text without that member, which gets
  // 8.8.8.8.
  EXPECT_EQ(compact(ToJson(empty)),
            R"({"url":"","title":"","dns":"","servers":[],"addedAtMillis":0,)"
            R"("updatedAtMillis":0,"info":{"announce":"","supportUrl":"","webPageUrl":"",)"
            R"("updateIntervalHours":0,"upload":0,"download":0,"total":0,"expireEpochSec":0,)"
            R"("healthEvery":0}})");
  Result<std::string> indented = ojson::Encode(ToJson(empty), "  ");
  ASSERT_TRUE(indented.ok());
  // An empty list stays on one line as [] even when the text is indented.
  EXPECT_NE(indented->find("\"servers\": [],\n"), std::string::npos);
}

TEST(SubscriptionJson, RoundTrip) {
  Subscription sub = sampleSubscription();
  for (bool html : {false, true}) {
    Result<std::string> text = ojson::Encode(ToJson(sub), ojson::EncodeOptions{"", html});
    ASSERT_TRUE(text.ok());
    // The URL and a server's name contain "<", so it is missing from the text exactly when HTML
    // escaping is on; reading must give the same record both ways.
    EXPECT_EQ(text->find('<') == std::string::npos, html);
    Result<Subscription> back = readSubscription(*text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, sub);
  }
}

TEST(SubscriptionJson, ReadingRules) {
  Result<Subscription> bare = readSubscription(R"({"url":"u"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->DNS, "8.8.8.8");
  EXPECT_TRUE(bare->Servers.empty());
  EXPECT_EQ(bare->Info, SubscriptionInfo{});

  Result<Subscription> emptyDns = readSubscription(R"({"dns":"","servers":null,"info":null})");
  ASSERT_TRUE(emptyDns.ok());
  // An explicit empty dns stays empty; only a missing member takes the start value. A null list
  // reads as an empty one.
  EXPECT_EQ(emptyDns->DNS, "");
  EXPECT_TRUE(emptyDns->Servers.empty());

  Result<Subscription> s =
      readSubscription(R"({"URL":"u","Servers":[{"address":"a"},{"protocol":"TROJAN","port":1}],)"
                       R"("INFO":{"Total":5,"announce":"x","other":1},"updatedatmillis":7})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->URL, "u");
  ASSERT_EQ(s->Servers.size(), 2u);
  // Each item of the list begins from the server's start values: the first one names only an
  // address and still gets VLESS and 443, while the second keeps its own protocol and port.
  EXPECT_EQ(s->Servers[0].Protocol, "VLESS");
  EXPECT_EQ(s->Servers[0].Port, 443);
  EXPECT_EQ(s->Servers[1].Protocol, "TROJAN");
  EXPECT_EQ(s->Servers[1].Port, 1);
  EXPECT_EQ(s->Info.Total, 5);
  EXPECT_EQ(s->Info.Announce, "x");
  EXPECT_EQ(s->UpdatedAtMillis, 7);
}

TEST(SubscriptionJson, FailedReads) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Errors carry the way to the failing place, outermost first: servers are numbered from 1, so
  // the second item is "сервер 2", and a bad upload is reported under info and then upload. In the
  // row with a null dns the null passes, and the title after it is what fails.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"servers":[{"address":"a"},{"protocol":"vless"}]})",
            "сервер 2: неизвестный протокол сервера: \"vless\""},
           {R"({"servers":[1]})", "сервер 1: JSON-значение не является объектом"},
           {R"({"servers":{}})", "поле servers: ожидался список"},
           {R"({"dns":null,"title":1})", "поле title: ожидался текст"},
           {R"({"info":[]})", "поле info: ожидался объект"},
           {R"({"info":{"upload":"1"}})", "поле info: поле upload: ожидалось целое число"},
           {R"({"addedAtMillis":1.5})", "поле addedAtMillis: ожидалось целое число, получено 1.5"},
           {"[]", "JSON-значение не является объектом"},
       }) {
    Result<Subscription> s = readSubscription(c.json);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.error().text(), c.error);
  }
}

// Every record of the model through its one table: random values of every field, nested records
// and their lists included, read back from the text to the same record.
TEST(Tables, EveryRecordRoundTripsThroughItsTable) {
  // The seeds are fixed, so a failing record can be made again from the number that the trace adds
  // to the message.
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    testsupport::RandomRecord random(seed);
    auto server = random.make<ServerConfig>();
    // A random text would be refused as a protocol on reading, so a known one is put in, here and
    // in the subscription's servers below.
    server.Protocol = std::string(kVMESS);
    testsupport::ExpectRoundTrip(server);
    testsupport::ExpectRoundTrip(random.make<SubscriptionInfo>());
    auto sub = random.make<Subscription>();
    for (ServerConfig& s : sub.Servers) s.Protocol = std::string(kTROJAN);
    testsupport::ExpectRoundTrip(sub);
    // Stops after the first failing seed rather than repeating the same failure for up to 300 of
    // them.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace tw::model
