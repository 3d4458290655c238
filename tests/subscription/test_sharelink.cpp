/*
 * Table-driven checks of ParseServer() on share links of five protocols. Each row pairs a link
 * with an edit that turns the default config into the expected server, or with no edit when the
 * link must be refused. expectParses() parses the link, builds the expected server and compares
 * the two as JSON text. Small helpers per protocol hold the fields its rows share, so a row states
 * what its own link changes. The closing tests cover unsupported lines, a link with a great many
 * keys, and agreement between the Parser method and the free function.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "subscription/subscription.h"
#include "util/base64.h"

namespace tw::subscription {
namespace {

using model::ServerConfig;

std::string b64(std::string_view s) {
  return base64::encode(s);
}
// Needed for payloads whose bytes reach the two characters in which the alphabets differ. After
// the twelve bytes of "aes-256-gcm:", the text "pw>>>?" encodes as "cHc+Pj4/" in the standard
// alphabet and as "cHc-Pj4_" in this one, so the Shadowsocks rows use both and the decoder has to
// read either.
std::string b64url(std::string_view s) {
  return base64::encode(s, base64::Alphabet::Url, false);
}

struct LinkCase {
  const char* name;
  std::string link;
  // Edits the template into the expected server; empty: the link must be refused.
  std::function<void(ServerConfig&)> want;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.name;
}

// The edit runs after the defaults and the protocol are set, so a row lists only what its link
// changes. Fields a row leaves out are still compared: the parser must leave them at the value
// NewServerConfig() gives.
ServerConfig server(const std::string& protocol, const std::function<void(ServerConfig&)>& edit) {
  ServerConfig s = model::NewServerConfig();
  s.Protocol = protocol;
  edit(s);
  return s;
}

// Comparing indented text instead of structs lets GoogleTest print a difference by line, with the
// field names in it. An encoding error is returned as the text, so the comparison still has
// something to show.
std::string json(const ServerConfig& s) {
  auto text = ojson::Encode(model::ToJson(s), "  ");
  return text ? *text : text.error().text();
}

// The protocol comes from the suite and not from the row, so each accepted link also proves that
// its scheme selected the right protocol.
void expectParses(const LinkCase& c, const std::string& protocol) {
  auto got = ParseServer(c.link);
  // A row with nullptr holds an empty std::function, which tests false here. Calling it would
  // throw std::bad_function_call, so this branch has to return before server() runs the edit.
  if (!c.want) {
    EXPECT_FALSE(got.ok()) << "accepted " << c.link;
    return;
  }
  // ASSERT leaves the function on failure, so *got below is read only when there is a server.
  ASSERT_TRUE(got.ok()) << c.link << ": " << got.error().text();
  EXPECT_EQ(json(*got), json(server(protocol, c.want))) << c.link;
}

// VLESS -------------------------------------------------------------------------------------

class Vless : public testing::TestWithParam<LinkCase> {};
TEST_P(Vless, Parses) {
  expectParses(GetParam(), "VLESS");
}

// The server for a plain link with user id "id". Without a usable fragment the name falls back to
// the address, hence one argument for both fields. The lambda captures copies because it is stored
// in a LinkCase and runs long after this call returned. Rows that differ in a few fields call
// basicVless()(s) first and then overwrite; the other order would undo their changes.
auto basicVless(std::string address = "example.com", int64_t port = 443) {
  return [address, port](ServerConfig& s) {
    s.Name = address;
    s.Address = address;
    s.Port = port;
    s.UUID = "id";
  };
}

// Ports are lenient: "abc", an empty port and one beyond 32 bits give 443, while 0, -5 and 70000
// are readable numbers and pass through without a range check. Escapes are strict: one that cannot
// be decoded refuses the whole link, even in a key without a value, as in "a&%". IPv6 addresses
// lose their brackets, and a missing closing bracket is tolerated.
INSTANTIATE_TEST_SUITE_P(
    Cases, Vless,
    testing::Values(
        LinkCase{"reality link",
                 "vless://0c1e-uuid@example.com:8443?encryption=none&flow=xtls-rprx-vision"
                 "&type=xhttp&security=reality&sni=www.example.org&fp=chrome&pbk=PUBKEY&sid=ab12"
                 "&path=%2Fx&host=h.example&mode=auto&alpn=h2%2Chttp%2F1.1&serviceName=svc"
                 "&extra=%7B%22a%22%3A1%7D&fm=%7B%22tcp%22%3A%5B%5D%7D#My%20Server",
                 [](ServerConfig& s) {
                   s.Name = "My Server";
                   s.Address = "example.com";
                   s.Port = 8443;
                   s.UUID = "0c1e-uuid";
                   s.Flow = "xtls-rprx-vision";
                   s.Network = "xhttp";
                   s.Security = "reality";
                   s.SNI = "www.example.org";
                   s.Fingerprint = "chrome";
                   s.PublicKey = "PUBKEY";
                   s.ShortID = "ab12";
                   s.Path = "/x";
                   s.Host = "h.example";
                   s.Mode = "auto";
                   s.ALPN = "h2,http/1.1";
                   s.ServiceName = "svc";
                   // Extra and Finalmask are JSON carried inside a query value. The expected text
                   // is the percent-decoded value, character for character.
                   s.Extra = R"({"a":1})";
                   s.Finalmask = R"({"tcp":[]})";
                 }},
        LinkCase{"scheme in capitals", "VLESS://id@example.com:443", basicVless()},
        LinkCase{"leading and trailing white space", "  vless://id@example.com \t", basicVless()},
        LinkCase{"blank fragment names after host", "vless://id@example.com#%20%20", basicVless()},
        LinkCase{"plus in fragment is a space", "vless://id@example.com#a+b",
                 [](ServerConfig& s) {
                   // The name is set after the base edit, which would otherwise put the address
                   // back over it.
                   basicVless()(s);
                   s.Name = "a b";
                 }},
        LinkCase{"IPv6 with port", "vless://id@[2001:db8::1]:8443",
                 basicVless("2001:db8::1", 8443)},
        LinkCase{"IPv6 without port", "vless://id@[2001:db8::1]", basicVless("2001:db8::1")},
        LinkCase{"IPv6 without closing bracket", "vless://id@[::1", basicVless("::1")},
        LinkCase{"port abc", "vless://id@example.com:abc", basicVless()},
        LinkCase{"empty port", "vless://id@example.com:", basicVless()},
        LinkCase{"port 0 stays", "vless://id@example.com:0", basicVless("example.com", 0)},
        LinkCase{"port 70000 stays", "vless://id@example.com:70000",
                 basicVless("example.com", 70000)},
        LinkCase{"port with plus sign", "vless://id@example.com:+8443",
                 basicVless("example.com", 8443)},
        LinkCase{"negative port", "vless://id@example.com:-5", basicVless("example.com", -5)},
        LinkCase{"port beyond 32 bits", "vless://id@example.com:4294967739", basicVless()},
        LinkCase{"no @: all is the user id", "vless://example.com:8443",
                 [](ServerConfig& s) {
                   // With no "@" there is no host part, so 8443 is not taken as a port: it stays
                   // in the user id, the address and name keep their defaults, and the port is
                   // 443.
                   s.UUID = "example.com:8443";
                   s.Port = 443;
                 }},
        LinkCase{"user id is not decoded", "vless://a%2Bb@example.com",
                 [](ServerConfig& s) {
                   // Here "%2B" stays as three characters, whereas the Trojan and Hysteria2 rows
                   // expect their passwords decoded.
                   basicVless()(s);
                   s.UUID = "a%2Bb";
                 }},
        LinkCase{"empty type, security and encryption stay empty",
                 "vless://id@example.com?type=&security=&encryption=",
                 [](ServerConfig& s) {
                   // A key that is present without a value gives an empty field, which is not the
                   // same as an absent key: that one leaves the field to its default.
                   basicVless()(s);
                   s.Network = "";
                   s.Security = "";
                   s.Encryption = "";
                 }},
        LinkCase{"blank pieces skipped, repeated key keeps the last",
                 "vless://id@example.com?sni=a&& &sni=b&fp",
                 [](ServerConfig& s) {
                   // The query splits into "sni=a", an empty piece, a blank piece, "sni=b" and
                   // "fp". The bare "fp" carries no value and leaves the fingerprint at its
                   // default.
                   basicVless()(s);
                   s.SNI = "b";
                 }},
        LinkCase{"escaped and plain keys and values repeat alike, the last kept",
                 "vless://id@example.com?sni=c&s%6Ei=d%2Be&type=grpc&ty%70e=w%73&fp=%79&fp=z",
                 [](ServerConfig& s) {
                   // Keys are compared after decoding: "s%6Ei" is "sni" and "ty%70e" is "type", so
                   // both replace the plain key before them. "d%2Be" becomes "d+e" and "w%73"
                   // becomes "ws". For fp the order is reversed, with the escaped "y" first and
                   // the plain "z" last.
                   basicVless()(s);
                   s.SNI = "d+e";
                   s.Network = "ws";
                   s.Fingerprint = "z";
                 }},
        LinkCase{"keys past the sixteenth are read like the first ones and repeat them",
                 "vless://id@example.com?type=ws&sni=a&k0&k1&k2&k3&k4&k5&k6&k7&k8&k9&k10&k11&k12"
                 "&k13&fp=b&sni=c",
                 [](ServerConfig& s) {
                   // type, sni and k0 to k13 make sixteen keys, so fp is the seventeenth and the
                   // second sni the eighteenth. The late sni must still replace the "a" given as
                   // the second key.
                   basicVless()(s);
                   s.Network = "ws";
                   s.SNI = "c";
                   s.Fingerprint = "b";
                 }},
        LinkCase{"keys are case-sensitive", "vless://id@example.com?SNI=a&Type=ws", basicVless()},
        LinkCase{"path before the query is ignored", "vless://id@example.com:2053/ws/x?type=ws",
                 [](ServerConfig& s) {
                   // The port ends at the slash, so "2053/ws/x" gives 2053. The rest does not
                   // reach Path, which is filled from the query key of that name.
                   basicVless("example.com", 2053)(s);
                   s.Network = "ws";
                 }},
        LinkCase{"certificate name and pin trimmed",
                 "vless://id@example.com?vcn=+n.example+&pcs=%20AB%0A",
                 [](ServerConfig& s) {
                   // Trimming comes after decoding: "+n.example+" turns into " n.example " first,
                   // and "%20AB%0A" into a space, "AB" and a line feed.
                   basicVless()(s);
                   s.VerifyPeerCertByName = "n.example";
                   s.PinnedPeerCertSha256 = "AB";
                 }},
        LinkCase{"KCP parameters with type in capitals",
                 "vless://id@example.com?type=KCP&mtu=1350&tti=20&uplinkCapacity=abc"
                 "&downlinkCapacity=+10+&congestion=TRUE&seed=s3&headerType=wechat-video",
                 [](ServerConfig& s) {
                   // The type is matched without regard to case, yet Network keeps the spelling of
                   // the link. "abc" is no number, so the uplink capacity is left at its default
                   // without refusing the link; "+10+" decodes to " 10 " and is read as 10.
                   basicVless()(s);
                   s.Network = "KCP";
                   s.KCPMtu = 1350;
                   s.KCPTti = 20;
                   s.KCPDownlinkCapacity = 10;
                   s.KCPCongestion = true;
                   s.KCPSeed = "s3";
                   s.KCPHeaderType = "wechat-video";
                 }},
        LinkCase{"mkcp with congestion 1", "vless://id@example.com?type=mkcp&congestion=1",
                 [](ServerConfig& s) {
                   // "mkcp" opens the KCP keys just as "kcp" does, and "1" counts as true for
                   // congestion like "TRUE" above.
                   basicVless()(s);
                   s.Network = "mkcp";
                   s.KCPCongestion = true;
                 }},
        LinkCase{"KCP keys ignored for ws",
                 "vless://id@example.com?type=ws&mtu=1350&congestion=true&seed=x",
                 [](ServerConfig& s) {
                   // mtu, congestion and seed are readable here but belong to another transport,
                   // so the KCP fields must all keep their defaults.
                   basicVless()(s);
                   s.Network = "ws";
                 }},
        LinkCase{"bad escape in a value refuses", "vless://id@example.com?sni=%zz", nullptr},
        LinkCase{"bad escape in a key refuses", "vless://id@example.com?s%ni=a", nullptr},
        LinkCase{"bad escape in a blank-valued key refuses", "vless://id@example.com?a&%", nullptr},
        LinkCase{"bad escape in the fragment refuses", "vless://id@example.com#100%", nullptr}));

// Trojan ------------------------------------------------------------------------------------

class Trojan : public testing::TestWithParam<LinkCase> {};
TEST_P(Trojan, Parses) {
  expectParses(GetParam(), "TROJAN");
}

// The extra edit runs last so that it can override the base, as the security row does with "none".
// It is tested first because rows without changes leave it empty, and calling an empty
// std::function throws.
auto trojan(std::function<void(ServerConfig&)> more = nullptr) {
  return [more](ServerConfig& s) {
    s.Name = "example.com";
    s.Address = "example.com";
    s.Port = 443;
    s.Password = "pw";
    s.Security = "tls";
    if (more) more(s);
  };
}

// The row with encryption, flow, pbk and sid expects the bare base server: a value leaking from
// the VLESS keys into any compared field would fail it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trojan,
    testing::Values(
        LinkCase{"password decoded, security defaults to tls",
                 "trojan://pa%2Bss+word@example.com:443?sni=s.example#T",
                 trojan([](ServerConfig& s) {
                   // In the password "%2B" is a literal plus while a bare "+" is a space, so
                   // "pa%2Bss+word" becomes "pa+ss word". Security is not in the link and comes
                   // from the base edit.
                   s.Name = "T";
                   s.Password = "pa+ss word";
                   s.SNI = "s.example";
                 })},
        LinkCase{"explicit security none",
                 "Trojan://pw@example.com?security=none&type=grpc&serviceName=g",
                 trojan([](ServerConfig& s) {
                   s.Security = "none";
                   s.Network = "grpc";
                   s.ServiceName = "g";
                 })},
        LinkCase{"VLESS-only keys are not read",
                 "trojan://pw@example.com?encryption=x&flow=f&pbk=k&sid=1", trojan()},
        LinkCase{"KCP parameters apply", "trojan://pw@example.com?type=kcp&mtu=900&seed=z",
                 trojan([](ServerConfig& s) {
                   s.Network = "kcp";
                   s.KCPMtu = 900;
                   s.KCPSeed = "z";
                 })},
        LinkCase{"bad escape in the password refuses", "trojan://pw%g1@example.com", nullptr}));

// Hysteria2 ---------------------------------------------------------------------------------

class Hysteria2 : public testing::TestWithParam<LinkCase> {};
TEST_P(Hysteria2, Parses) {
  expectParses(GetParam(), "HYSTERIA2");
}

auto hy2(std::string finalmask) {
  return [finalmask](ServerConfig& s) {
    s.Name = "example.com";
    s.Address = "example.com";
    s.Port = 443;
    s.Password = "pw";
    s.Network = "hysteria";
    s.Security = "tls";
    s.Finalmask = finalmask;
  };
}

// A bare rate is given a unit, so up=100 becomes "100 mbps", while "1.5 gbps" keeps its own. 0,
// "fast" and -5 yield no rate. In these rows a rate that is kept brings congestion "brutal" with
// it. hop-interval without mport adds no udpHop. An fm value that is a JSON object replaces
// everything built from the other keys and loses only its outer blanks; the space inside {"udp":
// []} stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, Hysteria2,
    testing::Values(
        LinkCase{"security and type are fixed",
                 "hysteria2://a%2Bb+c@example.com:8443?security=none&type=ws&sni=s&alpn=h3"
                 "&vcn=v&pcs=p&fp=chrome#H",
                 [](ServerConfig& s) {
                   // The base edit already holds "hysteria" and "tls", so security=none and
                   // type=ws in the link must have no effect. The fp key is not applied either:
                   // Fingerprint keeps its default.
                   hy2("")(s);
                   s.Name = "H";
                   s.Port = 8443;
                   s.Password = "a+b c";
                   s.SNI = "s";
                   s.ALPN = "h3";
                   s.VerifyPeerCertByName = "v";
                   s.PinnedPeerCertSha256 = "p";
                 }},
        LinkCase{"short scheme in capitals", "HY2://pw@example.com", hy2("")},
        LinkCase{"salamander, hopping and a rate",
                 "hy2://pw@example.com?obfs=Salamander&obfs-password=s%2B1&up=100"
                 "&mport=+20000-30000+",
                 hy2(R"({"udp":[{"type":"salamander","settings":{"password":"s+1"}}],)"
                     R"("quicParams":{"udpHop":{"ports":"20000-30000"},"brutalUp":"100 mbps",)"
                     R"("congestion":"brutal"}})")},
        LinkCase{"salamander without password makes no layer",
                 "hy2://pw@example.com?obfs=salamander&obfs-password=%20", hy2("")},
        LinkCase{"an empty obfs-password hides obfsPassword",
                 "hy2://pw@example.com?obfs=salamander&obfs-password=&obfsPassword=x", hy2("")},
        LinkCase{"camel-case fallbacks",
                 "hy2://pw@example.com?obfs=salamander&obfsPassword=x&mport=1000&hopInterval=30"
                 "&upmbps=0&downmbps=1.5+gbps",
                 hy2(R"({"udp":[{"type":"salamander","settings":{"password":"x"}}],)"
                     R"("quicParams":{"udpHop":{"ports":"1000","interval":"30"},)"
                     R"("brutalDown":"1.5 gbps","congestion":"brutal"}})")},
        LinkCase{"given congestion, rates without digits dropped",
                 "hy2://pw@example.com?congestion=bbr&up=fast&down=-5&hop-interval=9",
                 hy2(R"({"quicParams":{"congestion":"bbr"}})")},
        LinkCase{"fm object used unchanged",
                 "hy2://pw@example.com?fm=+%7B%22udp%22%3A+%5B%5D%7D+&obfs=salamander"
                 "&obfs-password=x",
                 hy2(R"({"udp": []})")},
        LinkCase{"fm that is not an object is ignored", "hy2://pw@example.com?fm=xdns&up=5",
                 hy2(R"({"quicParams":{"brutalUp":"5 mbps","congestion":"brutal"}})")},
        LinkCase{"bad escape in the password refuses", "hysteria2://%@example.com", nullptr}));

// Shadowsocks -------------------------------------------------------------------------------

class Shadowsocks : public testing::TestWithParam<LinkCase> {};
TEST_P(Shadowsocks, Parses) {
  expectParses(GetParam(), "SHADOWSOCKS");
}

// Without a fragment the name is the fixed text "Shadowsocks" and not the address as in the suites
// above. Everything is captured by value because the edit outlives the call.
auto ss(std::string method, std::string password, std::string address, int64_t port,
        std::string name = "Shadowsocks") {
  return [=](ServerConfig& s) {
    s.Name = name;
    s.Address = address;
    s.Port = port;
    s.Method = method;
    s.Password = password;
  };
}

// Two layouts are covered: encoded user info before a readable host, and one Base64 block holding
// "method:password@host:port". Text that came out of Base64 is not percent-decoded again, so
// "ab+cd/ef%41==" survives; plain user info is, so "pa%2Bss+x" becomes "pa+ss x". The port is
// decoded too: "1%32" is 12. The block is split at its last "@", which lets a password such as
// "p@ss+w%rd" contain one. A block without "@" leaves the address empty and the port 443.
INSTANTIATE_TEST_SUITE_P(
    Cases, Shadowsocks,
    testing::Values(
        LinkCase{
            "URL-safe unpadded user info, slash, plugin query",
            "ss://" + b64url("aes-256-gcm:pw>>>?") + "@1.2.3.4:8388/?plugin=obfs-local%3Bx#Name",
            ss("aes-256-gcm", "pw>>>?", "1.2.3.4", 8388, "Name")},
        LinkCase{"older all-Base64 form",
                 "ss://" + b64("aes-256-gcm:pw>>>?@1.2.3.4:8388") + "#Name",
                 ss("aes-256-gcm", "pw>>>?", "1.2.3.4", 8388, "Name")},
        LinkCase{"no port gives 443", "ss://" + b64("chacha20-ietf-poly1305:pw") + "@example.com",
                 ss("chacha20-ietf-poly1305", "pw", "example.com", 443)},
        LinkCase{"unreadable port gives 443", "ss://" + b64("m:pw") + "@example.com:x//",
                 ss("m", "pw", "example.com", 443)},
        // A 2022-style key is Base64 itself; its "+" must survive.
        LinkCase{"Base64 password with plus kept as decoded",
                 "ss://" + b64("2022-blake3-aes-128-gcm:ab+cd/ef%41==") + "@example.com:443#K",
                 ss("2022-blake3-aes-128-gcm", "ab+cd/ef%41==", "example.com", 443, "K")},
        LinkCase{"older form splits at the last @",
                 "ss://" + b64("aes-128-gcm:p@ss+w%rd@host.example:8388"),
                 ss("aes-128-gcm", "p@ss+w%rd", "host.example", 8388)},
        LinkCase{"plain user info is percent-decoded",
                 "SS://chacha20-ietf-poly1305:pa%2Bss+x@example.com:1%32",
                 ss("chacha20-ietf-poly1305", "pa+ss x", "example.com", 12)},
        LinkCase{"user info that is not Base64 of a pair stays as written",
                 "ss://" + b64url("nocolon") + "@example.com:1",
                 ss(b64url("nocolon"), "", "example.com", 1)},
        LinkCase{"IPv6 brackets stay in the address", "ss://" + b64("m:pw") + "@[2001:db8::1]:8388",
                 ss("m", "pw", "[2001:db8::1]", 8388)},
        LinkCase{"older form without @", "ss://" + b64("m:pw"), ss("m", "pw", "", 443)},
        LinkCase{"older form that is not Base64 refuses", "ss://not base64!#x", nullptr},
        LinkCase{"bad escape in the fragment refuses", "ss://" + b64("m:pw") + "@h:1#%", nullptr},
        LinkCase{"bad escape in the host refuses", "ss://" + b64("m:pw") + "@h%:1", nullptr},
        LinkCase{"bad escape in a plain password refuses", "ss://m:p%@h:1", nullptr}));

// VMess -------------------------------------------------------------------------------------

class Vmess : public testing::TestWithParam<LinkCase> {};
TEST_P(Vmess, Parses) {
  expectParses(GetParam(), "VMESS");
}

std::string vmess(std::string_view json) {
  return "vmess://" + b64(json);
}

// Encryption "auto" is the result when the payload has no scy member. As in trojan(), the extra
// edit comes last so that it can replace any of these.
auto vm(std::function<void(ServerConfig&)> more = nullptr) {
  return [more](ServerConfig& s) {
    s.Name = "n";
    s.Address = "1.2.3.4";
    s.Port = 8443;
    s.UUID = "u";
    s.Encryption = "auto";
    if (more) more(s);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Vmess,
    testing::Values(
        LinkCase{"all members",
                 vmess(R"({"v":"2","ps":"n","add":"1.2.3.4","port":"8443","id":"u","aid":"4",)"
                       R"("scy":"aes-128-gcm","net":"ws","type":"none","host":"h","path":"/p",)"
                       R"("tls":"tls","sni":"s","alpn":"h2","fp":"chrome"})"),
                 vm([](ServerConfig& s) {
                   // The payload also carries alpn and fp, but ALPN and Fingerprint are expected
                   // to keep their defaults.
                   s.AlterID = 4;
                   s.Encryption = "aes-128-gcm";
                   s.Network = "ws";
                   s.Host = "h";
                   s.Path = "/p";
                   s.Security = "tls";
                   s.SNI = "s";
                 })},
        LinkCase{"members out of the usual order, a repeated one keeping its last value",
                 vmess(R"({"add":"1.2.3.4","ps":"x","v":"2","port":8443,"id":"u","aid":"3",)"
                       R"("extra":{"a":1},"aid":"4","p\u0073":"n"})"),
                 vm([](ServerConfig& s) { s.AlterID = 4; })},
        LinkCase{"port as a number", vmess(R"({"ps":"n","add":"1.2.3.4","port":8443,"id":"u"})"),
                 vm()},
        LinkCase{"aid as a number",
                 vmess(R"({"ps":"n","add":"1.2.3.4","port":8443,"id":"u","aid":2})"),
                 vm([](ServerConfig& s) { s.AlterID = 2; })},
        LinkCase{"unreadable port and aid",
                 vmess(R"({"ps":"n","add":"1.2.3.4","port":"8443.0","id":"u","aid":"x"})"),
                 vm([](ServerConfig& s) { s.Port = 443; })},
        LinkCase{"empty ps gives an empty name",
                 vmess(R"({"ps":"","add":"1.2.3.4","port":8443,"id":"u"})"),
                 vm([](ServerConfig& s) { s.Name = ""; })},
        LinkCase{"null ps falls back to add",
                 vmess(R"({"ps":null,"add":"1.2.3.4","port":8443,"id":"u"})"),
                 vm([](ServerConfig& s) { s.Name = "1.2.3.4"; })},
        LinkCase{"no ps and no add", vmess(R"({"id":"u"})"),
                 [](ServerConfig& s) {
                   // With neither ps nor add the name is the fixed text "VMess", and the address
                   // stays at its default. The vm() base is not used because it would fill in
                   // both.
                   s.Name = "VMess";
                   s.Port = 443;
                   s.UUID = "u";
                   s.Encryption = "auto";
                 }},
        LinkCase{"blank tls gives none",
                 vmess(R"({"ps":"n","add":"1.2.3.4","port":8443,"id":"u","tls":" "})"), vm()},
        LinkCase{
            "URL-safe unpadded payload with line breaks",
            "vmess://" +
                b64url(R"({"ps":"n?>","add":"1.2.3.4","port":8443,"id":"u"})").insert(10, "\r\n"),
            vm([](ServerConfig& s) { s.Name = "n?>"; })},
        LinkCase{"trailing text after the object is ignored",
                 vmess(R"({"ps":"n","add":"1.2.3.4","port":8443,"id":"u"} trailing)"), vm()},
        LinkCase{"payload that is a list refuses", vmess(R"([{"ps":"n"}])"), nullptr},
        LinkCase{"payload that is not JSON refuses", vmess("hello"), nullptr},
        LinkCase{"payload that is not Base64 refuses", "vmess://%%%", nullptr}));

TEST(ParseServer, RefusesOtherLines) {
  // "vless:/x" and "ss:/x" have a known scheme but a single slash, so a match on the scheme name
  // alone would wrongly accept them. Blank lines and comments get the same error text as a foreign
  // scheme.
  for (const char* line : {"olcrtc://abc", "OLCRTC://abc", "http://example.com", "# comment", "",
                           "   ", "vless:/x", "wireguard://k@h:1", "ss:/x"}) {
    auto got = ParseServer(line);
    // Ends the test at the first accepted line, before error() is called on a result that holds a
    // server.
    ASSERT_FALSE(got.ok()) << line;
    EXPECT_EQ(got.error().text(), "неподдерживаемая ссылка") << line;
  }
}

// A panel can put any number of keys in a link; reading one must stay linear in its length.
// The bound only catches a blow-up: 100,000 keys took seconds when every key was looked up
// among all the earlier ones.
TEST(ParseServer, LinkWithAHundredThousandKeys) {
  std::string link = "vless://id@example.com:443?type=ws";
  constexpr int kKeys = 100000;
  for (int i = 0; i < kKeys; ++i) link += "&k" + std::to_string(i) + "=v";
  // The second type comes 100,000 keys after the first, so "grpc" proves that the last value still
  // wins at this size. sni appears nowhere earlier and shows that the tail was read.
  link += "&type=grpc&sni=a.example#n";
  // How the time grows with the keys is the query benchmark's to measure.
  auto got = ParseServer(link);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Network, "grpc");
  EXPECT_EQ(got->SNI, "a.example");
}

TEST(ParseServer, ParserValueAndFunctionAgree) {
  // The clock is pinned to the epoch while the free function takes none, so equal results also
  // show that the time has no influence on this server link.
  Parser p{[] { return std::chrono::system_clock::time_point{}; }};
  std::string link = "vless://id@example.com:1?type=ws#n";
  auto a = p.ParseServer(link);
  auto b = ParseServer(link);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace tw::subscription
