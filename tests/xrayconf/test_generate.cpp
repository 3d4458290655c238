/*
 * Turns server records into Xray configuration text through Generate and compares the parsed
 * result with expected JSON. Golden records are read from disk and compared as whole texts. The
 * other tests start from a small VLESS record, edit a few fields and look at one part of the
 * document. Outbound cases go through a shared table runner that calls generated(), picks the
 * first outbound and compares a path inside it in compact form. Because that comparison is exact,
 * an extra member fails a case just as a missing one does.
 */
#include "xrayconf/generate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "model/model.h"
#include "xrayconf/generate_testing.h"

namespace tw::xrayconf {
namespace {

using model::ServerConfig;
using testing::at;
using testing::compact;
using testing::has;
using testing::parse;

// Base record for the edited cases. Fields not set here keep what NewServerConfig gives them, and
// expected texts depend on that: an untouched Encryption comes out as "none", while one set to
// blank comes out as an empty string.
ServerConfig vless() {
  ServerConfig s = model::NewServerConfig();
  s.Protocol = "VLESS";
  s.Address = "a.example";
  s.Port = 443;
  s.UUID = "uuid-1";
  return s;
}

// Generates and parses in one step. A failure is recorded with EXPECT, which does not stop the
// test, and a default-constructed value is returned, so later checks in the same test still run
// against that value.
ojson::Value generated(const ServerConfig& s, const Options& opts = {}) {
  auto text = Generate(s, opts);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().text());
  return text.ok() ? parse(*text) : ojson::Value();
}

// The options the golden texts are written with.
Options goldenOptions() {
  // Changing a value here changes the output for the golden servers, so the stored texts would
  // have to change with it.
  Options o;
  o.SocksPort = 10808;
  o.HTTPPort = 10809;
  o.DNS = {"1.1.1.1", "8.8.8.8"};
  // A fixed resolver list, one IPv4 and one IPv6 address, keeps the golden output independent of
  // the machine that runs the tests.
  o.SystemDNS = [] { return std::vector<std::string>{"192.168.1.1", "fd00::1"}; };
  return o;
}

TEST(GenerateGolden, EveryGoldenServerGivesItsExpectedText) {
  auto names = testing::goldenCases("share", ".server.json");
  // Without a lower bound an empty or misplaced golden directory would give no names, the loop
  // would not run and the test would pass having compared nothing.
  ASSERT_GE(names.size(), 10u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto dir = testing::goldenDir("share");
    // The record is read through ServerFromJson rather than built by hand, so a change in how
    // records are decoded can also show up as a golden difference.
    auto record = model::ServerFromJson(parse(testing::readFile(dir / (name + ".server.json"))));
    ASSERT_TRUE(record.ok()) << record.error().text();
    auto text = Generate(*record, goldenOptions());
    ASSERT_TRUE(text.ok()) << text.error().text();
    testing::expectGolden(dir / (name + ".config.json"), *text);
  }
}

TEST(GenerateText, IsIndentedSortedAndHasNoFinalLineBreak) {
  ServerConfig s = model::NewServerConfig();
  s.Protocol = "TROJAN";
  s.Password = "a<b>&c";
  auto text = Generate(s, {});
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(startsWith(*text, "{\n  \"dns\": {\n    \"queryStrategy\": \"UseIPv4\",\n"));
  EXPECT_TRUE(endsWith(*text, "\n}"));
  EXPECT_NE(text->find("\"password\": \"a<b>&c\""), std::string::npos);
  // The line break followed by exactly two spaces ties each search to a top-level key, since a
  // nested key has deeper indentation. The positions must then rise in alphabetical order.
  size_t dns = text->find("\n  \"dns\""), in = text->find("\n  \"inbounds\"");
  size_t log = text->find("\n  \"log\""), out = text->find("\n  \"outbounds\"");
  size_t routing = text->find("\n  \"routing\"");
  EXPECT_TRUE(dns < in && in < log && log < out && out < routing) << *text;
}

TEST(GenerateOptions, PortsListenAddressAndInbounds) {
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    std::string expected;  // compact "inbounds" without the sniffing blocks
  };
  // The inbound expected whenever the options give no usable listen address or SOCKS port:
  // loopback and 10808. Three of the four cases share it.
  const std::string socks10808 =
      R"({"listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"auth":"noauth","udp":true},"tag":"socks-in"})";
  const Case cases[] = {
      {"defaults", [](Options&) {}, "[" + socks10808 + "]"},
      {"negative ports",
       [](Options& o) {
         // The two ports treat a negative number differently. SocksPort -5 falls back to 10808,
         // while HTTPPort -1 means that no HTTP inbound is written, so the list still has one
         // entry.
         o.SocksPort = -5;
         o.HTTPPort = -1;
       },
       "[" + socks10808 + "]"},
      {"blank listen", [](Options& o) { o.Listen = " \t "; }, "[" + socks10808 + "]"},
      {"both inbounds on a listen address written as given",
       [](Options& o) {
         o.Listen = " 0.0.0.0";
         o.SocksPort = 2080;
         o.HTTPPort = 2081;
       },
       R"([{"listen":" 0.0.0.0","port":2080,"protocol":"socks","settings":{"auth":"noauth","udp":true},"tag":"socks-in"},)"
       R"({"listen":" 0.0.0.0","port":2081,"protocol":"http","settings":{},"tag":"http-in"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    c.edit(o);
    ojson::Value list = at(generated(vless(), o), "inbounds");
    ASSERT_TRUE(list.isArray());
    // The sniffing block is the same for SOCKS and HTTP, so it is checked here and then erased
    // from the local list. That keeps the expected texts in the table short, and they would not
    // match if the erase were dropped.
    for (auto& in : list.asArray()) {
      EXPECT_EQ(compact(at(in, "sniffing")),
                R"({"destOverride":["http","tls","quic"],"enabled":true,"routeOnly":false})");
      in.asObject().erase("sniffing");
    }
    EXPECT_EQ(compact(list), c.expected);
  }
}

TEST(GenerateOptions, DnsLogAndFixedBlocks) {
  ojson::Value d = generated(vless());
  EXPECT_EQ(compact(at(d, "dns")),
            R"({"queryStrategy":"UseIPv4","servers":["8.8.8.8","1.1.1.1"]})");
  EXPECT_EQ(compact(at(d, "log")), R"({"access":"none","loglevel":"warning"})");
  // Private, loopback and link-local IPv4 ranges are sent to the outbound tagged "direct", so the
  // tag here and the one in the outbound list must stay equal.
  EXPECT_EQ(
      compact(at(d, "routing")),
      R"({"domainStrategy":"AsIs","rules":[{"ip":["127.0.0.0/8","10.0.0.0/8","172.16.0.0/12",)"
      R"("192.168.0.0/16","169.254.0.0/16"],"outboundTag":"direct","type":"field"}]})");
  EXPECT_EQ(compact(at(d, "outbounds.1")), R"({"protocol":"freedom","tag":"direct"})");
  EXPECT_EQ(compact(at(d, "outbounds.2")), R"({"protocol":"blackhole","tag":"block"})");
  EXPECT_EQ(at(d, "outbounds").asArray().size(), 3u);

  Options o;
  o.DNS = {"tcp://9.9.9.9", " 1.0.0.1 ", "1.1.1.1"};
  o.Debug = true;
  o.BalancerInfo = true;  // no meaning for a generated configuration
  o.StripGeo = true;
  d = generated(vless(), o);
  EXPECT_EQ(compact(at(d, "dns.servers")), R"(["tcp://9.9.9.9"," 1.0.0.1 ","1.1.1.1"])");
  EXPECT_EQ(compact(at(d, "log")), R"({"access":"","loglevel":"debug"})");
  // StripGeo leaves the single address rule in place, so the count is the same as with default
  // options.
  EXPECT_EQ(at(d, "routing.rules").asArray().size(), 1u);
}

// One row of an outbound table: an edit applied to the base record and the one place in the result
// to compare. An empty path selects the whole proxy outbound.
struct OutboundCase {
  const char* name;
  std::function<void(ServerConfig&)> edit;
  const char* path;      // inside the proxy outbound
  const char* expected;  // compact JSON; nullptr: the member is absent
};

// Builds a new base record for each row, so an edit cannot leak into the next one and rows may be
// reordered freely.
void runOutboundCases(const std::vector<OutboundCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig s = vless();
    c.edit(s);
    ojson::Value proxy = at(generated(s), "outbounds.0");
    // Checked for each row because the paths usually point deeper and would not notice a changed
    // tag.
    EXPECT_EQ(compact(at(proxy, "tag")), R"("proxy")");
    std::string path = c.path;
    // Absence needs its own check. A member written as an empty string compares as "\"\"", which
    // is a different result from a member that was left out.
    if (c.expected == nullptr) {
      EXPECT_FALSE(has(proxy, path)) << compact(proxy);
    } else {
      EXPECT_EQ(compact(path.empty() ? proxy : at(proxy, path)), c.expected);
    }
  }
}

// Covers the shape of the settings block per protocol. VLESS and VMESS nest users under "vnext",
// Trojan and Shadowsocks use "servers", and Hysteria2 puts address and port directly in the
// settings.
TEST(GenerateOutbound, ProtocolsAndTheirSettings) {
  runOutboundCases({
      {"vless template", [](ServerConfig&) {}, "",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,"users":[{"encryption":"none","id":"uuid-1"}]}]},)"
       R"("streamSettings":{"network":"tcp","security":"none"},"tag":"proxy"})"},
      {"vless blank encryption is still written, flow when given",
       [](ServerConfig& s) {
         // VLESS writes encryption even when it is blank, whereas a blank flow is dropped.
         // Treating both fields alike would break one of these two rows.
         s.Encryption = "";
         s.Flow = "xtls-rprx-vision";
       },
       "settings.vnext.0.users.0", R"({"encryption":"","flow":"xtls-rprx-vision","id":"uuid-1"})"},
      {"vless blank flow", [](ServerConfig& s) { s.Flow = "  "; }, "settings.vnext.0.users.0.flow",
       nullptr},
      {"vmess blank security becomes auto, alterId always written",
       [](ServerConfig& s) {
         s.Protocol = "VMESS";
         // For VMESS the same field supplies the user's "security", and blank is replaced by
         // "auto" instead of being written as it is.
         s.Encryption = " ";
       },
       "settings",
       R"({"vnext":[{"address":"a.example","port":443,"users":[{"alterId":0,"id":"uuid-1","security":"auto"}]}]})"},
      {"vmess security and alterId as stored",
       [](ServerConfig& s) {
         s.Protocol = "VMESS";
         s.Encryption = "zero";
         s.AlterID = 64;
       },
       "settings.vnext.0.users.0", R"({"alterId":64,"id":"uuid-1","security":"zero"})"},
      {"trojan",
       [](ServerConfig& s) {
         s.Protocol = "TROJAN";
         s.Password = "pw";
         // Selecting TLS is enough to get a tlsSettings block. With no TLS fields filled in it is
         // an empty object, not an absent member.
         s.Security = "tls";
       },
       "",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"a.example","password":"pw","port":443}]},)"
       R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{}},"tag":"proxy"})"},
      {"shadowsocks never has stream settings",
       [](ServerConfig& s) {
         s.Protocol = "SHADOWSOCKS";
         s.Method = "aes-256-gcm";
         s.Password = "pw";
         // Network, security and finalmask would each show up in streamSettings for a VLESS
         // record. Setting them here proves that Shadowsocks drops the whole block, finalmask
         // included.
         s.Network = "ws";
         s.Security = "tls";
         s.Finalmask = R"({"udp":[]})";
       },
       "",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"a.example","method":"aes-256-gcm",)"
       R"("password":"pw","port":443}]},"tag":"proxy"})"},
      {"hysteria2 ignores network and security",
       [](ServerConfig& s) {
         // The output protocol is "hysteria" with version 2 in both settings blocks. The password
         // moves to hysteriaSettings.auth, and the transport and security are fixed, so "ws",
         // "reality" and the path from the record leave no trace.
         s.Protocol = "HYSTERIA2";
         s.Password = "hp";
         s.Network = "ws";
         s.Security = "reality";
         s.Path = "/ignored";
       },
       "",
       R"({"protocol":"hysteria","settings":{"address":"a.example","port":443,"version":2},)"
       R"("streamSettings":{"hysteriaSettings":{"auth":"hp","udpIdleTimeout":60,"version":2},)"
       R"("network":"hysteria","security":"tls","tlsSettings":{}},"tag":"proxy"})"},
      {"hysteria2 tls block from the record",
       [](ServerConfig& s) {
         s.Protocol = "HYSTERIA2";
         s.SNI = "h.example";
         s.ALPN = "h3";
       },
       "streamSettings.tlsSettings", R"({"alpn":["h3"],"serverName":"h.example"})"},
  });
}

// The block is chosen by the exact security string. Fields belonging to the other kind of security
// may be filled in on the record and must not leak into the chosen block.
TEST(GenerateOutbound, SecurityBlocks) {
  runOutboundCases({
      {"tls with every source blank", [](ServerConfig& s) { s.Security = "tls"; }, "streamSettings",
       R"({"network":"tcp","security":"tls","tlsSettings":{}})"},
      {"tls with every member, alpn split at commas and semicolons",
       [](ServerConfig& s) {
         s.Security = "tls";
         // The server name is written with its spaces, unlike the ALPN pieces below, which are
         // trimmed.
         s.SNI = " sni.example ";
         s.Fingerprint = "chrome";
         // Splitting gives "h2", " http/1.1", "" and "h3". Trimming removes the space and the
         // empty piece is dropped, which leaves three entries.
         s.ALPN = "h2; http/1.1,,h3";
         s.VerifyPeerCertByName = "v.example";
         s.PinnedPeerCertSha256 = "ab12";
         s.PublicKey = "not for tls";
       },
       "streamSettings.tlsSettings",
       R"({"alpn":["h2","http/1.1","h3"],"fingerprint":"chrome","pinnedPeerCertSha256":"ab12",)"
       R"("serverName":" sni.example ","verifyPeerCertByName":"v.example"})"},
      {"alpn of separators only",
       [](ServerConfig& s) {
         s.Security = "tls";
         // Each piece is blank after the split, so the alpn member is left out instead of being
         // written as an empty list.
         s.ALPN = " , ;";
       },
       "streamSettings.tlsSettings", "{}"},
      {"reality takes only its four members",
       [](ServerConfig& s) {
         s.Security = "reality";
         s.SNI = "r.example";
         s.PublicKey = "pbk";
         // A blank short id is omitted, while ALPN and the certificate name are ignored because
         // they belong to the TLS block.
         s.ShortID = " ";
         s.ALPN = "h2";
         s.VerifyPeerCertByName = "v.example";
       },
       "streamSettings",
       R"({"network":"tcp","realitySettings":{"publicKey":"pbk","serverName":"r.example"},"security":"reality"})"},
      {"security compared exactly: TLS in capitals gets no block",
       [](ServerConfig& s) {
         // The unknown spelling is still passed through as the security value, but no tlsSettings
         // follow and the server name is lost. Callers must store these values in lower case.
         s.Security = "TLS";
         s.SNI = "x";
       },
       "streamSettings", R"({"network":"tcp","security":"TLS"})"},
      {"xtls gets no block", [](ServerConfig& s) { s.Security = "xtls"; }, "streamSettings",
       R"({"network":"tcp","security":"xtls"})"},
      {"blank security and network take their defaults",
       [](ServerConfig& s) {
         // Two spaces and an empty string count equally as blank, giving "none" and "tcp".
         s.Security = "  ";
         s.Network = "";
       },
       "streamSettings", R"({"network":"tcp","security":"none"})"},
  });
}

// The network string picks the settings block by exact match. The string itself is written
// unchanged, even where no block belongs to it.
TEST(GenerateOutbound, Transports) {
  runOutboundCases({
      {"ws with path and host",
       [](ServerConfig& s) {
         s.Network = "ws";
         // The query part stays inside the path and is not split off into a separate member.
         s.Path = "/p?ed=2048";
         s.Host = "h.example";
       },
       "streamSettings.wsSettings", R"({"headers":{"Host":"h.example"},"path":"/p?ed=2048"})"},
      {"ws without either", [](ServerConfig& s) { s.Network = "ws"; }, "streamSettings.wsSettings",
       "{}"},
      {"grpc multi in any case",
       [](ServerConfig& s) {
         s.Network = "grpc";
         // Mode is compared without regard to case here, unlike network and security. A non-blank
         // mode other than multi, such as "gun", writes false, while a blank one leaves multiMode
         // out.
         s.Mode = "Multi";
         s.ServiceName = "svc";
       },
       "streamSettings.grpcSettings", R"({"multiMode":true,"serviceName":"svc"})"},
      {"grpc gun",
       [](ServerConfig& s) {
         s.Network = "grpc";
         s.Mode = "gun";
       },
       "streamSettings.grpcSettings", R"({"multiMode":false})"},
      {"grpc blank mode", [](ServerConfig& s) { s.Network = "grpc"; },
       "streamSettings.grpcSettings", "{}"},
      {"xhttp with extra, numbers as written",
       [](ServerConfig& s) {
         s.Network = "xhttp";
         s.Path = "/x";
         s.Host = "h";
         s.Mode = "auto";
         // Extra may have leading space and trailing text; the first JSON object is taken. Numbers
         // must keep their spelling: 1.50 would become 1.5 as a double, and 18446744073709551616
         // is 2^64, one more than an unsigned 64-bit integer can hold.
         s.Extra = R"( {"a": 1.50, "b": {"c": 18446744073709551616}} and more)";
       },
       "streamSettings.xhttpSettings",
       R"({"extra":{"a":1.50,"b":{"c":18446744073709551616}},"host":"h","mode":"auto","path":"/x"})"},
      {"xhttp extra that is not an object",
       [](ServerConfig& s) {
         s.Network = "xhttp";
         // The list contains an object, but the text starts with a bracket, so nothing is taken
         // from it and no extra is written.
         s.Extra = R"([{"a":1}])";
       },
       "streamSettings.xhttpSettings", "{}"},
      {"kcp with every field",
       [](ServerConfig& s) {
         s.Network = "kcp";
         s.KCPMtu = 1350;
         s.KCPTti = 20;
         // Zero is a real value and is written, so it has to stay distinguishable from a capacity
         // that was not set, which is left out in the next row.
         s.KCPUplinkCapacity = 0;
         s.KCPDownlinkCapacity = 100;
         s.KCPCongestion = true;
         s.KCPSeed = "seed";
         s.KCPHeaderType = "wechat-video";
         // This finalmask would by itself bring the MTU down to 130, as a later row shows. The
         // explicit 1350 wins.
         s.Finalmask = R"({"udp":[{"type":"xdns"}]})";
       },
       "streamSettings.kcpSettings",
       R"({"congestion":true,"downlinkCapacity":100,"header":{"type":"wechat-video"},"mtu":1350,)"
       R"("seed":"seed","tti":20,"uplinkCapacity":0})"},
      {"mkcp template: unset capacities and header none left out",
       [](ServerConfig& s) {
         // Both "kcp" and "mkcp" lead to kcpSettings, and the network name is written as stored.
         // "None" counts as no header whatever its case.
         s.Network = "mkcp";
         s.KCPHeaderType = "None";
       },
       "streamSettings", R"({"kcpSettings":{},"network":"mkcp","security":"none"})"},
      {"kcp over xdns gets the small mtu",
       [](ServerConfig& s) {
         s.Network = "kcp";
         // The word stands in a note and not in the layer type, yet the MTU is still 130.
         // Detection is therefore wider than a check of the type member.
         s.Finalmask = R"({"udp":[{"type":"other","note":"xdns"}]})";
       },
       "streamSettings.kcpSettings", R"({"mtu":130})"},
      {"kcp with the delivered xdns flag",
       [](ServerConfig& s) {
         s.Network = "kcp";
         // The flag alone is enough for the reduced MTU; the record has no finalmask here.
         s.RawUsesXdns = true;
       },
       "streamSettings.kcpSettings", R"({"mtu":130})"},
      {"network compared exactly: WS gets no block",
       [](ServerConfig& s) {
         s.Network = "WS";
         s.Path = "/p";
       },
       "streamSettings", R"({"network":"WS","security":"none"})"},
      {"httpupgrade takes no block",
       [](ServerConfig& s) {
         // Path and host are set to show that they are dropped for this network, not moved to some
         // other block.
         s.Network = "httpupgrade";
         s.Path = "/p";
         s.Host = "h";
       },
       "streamSettings", R"({"network":"httpupgrade","security":"none"})"},
      {"h2 takes no block",
       [](ServerConfig& s) {
         s.Network = "h2";
         s.Path = "/p";
       },
       "streamSettings", R"({"network":"h2","security":"none"})"},
  });
}

// The text must begin, after optional spaces, with a JSON object that parses. Otherwise the member
// is omitted and generation still succeeds, so a bad finalmask does not cost the user the
// configuration.
TEST(GenerateOutbound, FinalmaskObjectsOnly) {
  runOutboundCases({
      {"object followed by text, numbers as written",
       [](ServerConfig& s) { s.Finalmask = R"(  {"tcp":[{"type":"fragment","n":1.50}]} tail)"; },
       "streamSettings.finalmask", R"({"tcp":[{"n":1.50,"type":"fragment"}]})"},
      {"list", [](ServerConfig& s) { s.Finalmask = R"([{"type":"xdns"}])"; },
       "streamSettings.finalmask", nullptr},
      {"brace but not JSON", [](ServerConfig& s) { s.Finalmask = "{udp: 1"; },
       "streamSettings.finalmask", nullptr},
      {"empty", [](ServerConfig& s) { s.Finalmask = " "; }, "streamSettings.finalmask", nullptr},
  });
}

// Protocol names are matched exactly, so lower-case "vless" is refused like an empty or unknown
// one. The message quotes the name with control characters escaped: the real line break in the
// third case appears as a backslash and an n.
TEST(GenerateErrors, UnknownProtocolIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"vless", R"(протокол "vless" не является outbound'ом Xray)"},
      {"", R"(протокол "" не является outbound'ом Xray)"},
      {"WIREGUARD\n", R"(протокол "WIREGUARD\n" не является outbound'ом Xray)"},
  };
  for (const auto& [protocol, message] : cases) {
    ServerConfig s = vless();
    s.Protocol = protocol;
    auto text = Generate(s, {});
    ASSERT_FALSE(text.ok()) << protocol;
    EXPECT_EQ(text.error().text(), message);
  }
}

// Every protocol, transport and security the records can carry gives a configuration whose
// outbound reflects them.
TEST(GenerateCombinations, EveryProtocolTransportAndSecurity) {
  // 5 protocols, 13 networks and 5 securities give 325 combinations. The empty strings stand for
  // fields left blank in a record.
  const char* protocols[] = {"VLESS", "VMESS", "TROJAN", "SHADOWSOCKS", "HYSTERIA2"};
  const char* networks[] = {"tcp",  "raw",         "ws", "grpc", "xhttp", "splithttp", "kcp",
                            "mkcp", "httpupgrade", "h2", "http", "quic",  ""};
  const char* securities[] = {"none", "tls", "reality", "xtls", ""};
  for (const char* p : protocols) {
    for (const char* n : networks) {
      for (const char* sec : securities) {
        SCOPED_TRACE(std::string(p) + "/" + n + "/" + sec);
        ServerConfig s = vless();
        s.Protocol = p;
        s.Network = n;
        s.Security = sec;
        s.SNI = "sni.example";
        s.Finalmask =
            R"({"udp":[{"type":"xdns","settings":{"resolvers":["x+udp://1.1.1.1:53"]}}]})";
        ojson::Value d = generated(s);
        ASSERT_TRUE(d.isObject());
        // The five sections are dns, inbounds, log, outbounds and routing, whatever the server
        // looks like.
        EXPECT_EQ(d.asObject().size(), 5u);
        ojson::Value proxy = at(d, "outbounds.0");
        std::string p_ = p;
        if (p_ == "SHADOWSOCKS") {
          EXPECT_FALSE(has(proxy, "streamSettings"));
          // The checks below read streamSettings, which this protocol does not have.
          continue;
        }
        ojson::Value st = at(proxy, "streamSettings");
        EXPECT_TRUE(has(st, "finalmask"));
        // Network and security from the record have no effect here, so the comparisons with n and
        // sec further down would fail for this protocol.
        if (p_ == "HYSTERIA2") {
          EXPECT_EQ(compact(at(st, "network")), R"("hysteria")");
          EXPECT_EQ(compact(at(st, "tlsSettings.serverName")), R"("sni.example")");
          continue;
        }
        // The dereference reads the first character, which is the terminator for an empty string.
        // That selects the default "tcp", and "none" in the same way on the next line.
        EXPECT_EQ(at(st, "network").asString(), *n ? n : "tcp");
        EXPECT_EQ(at(st, "security").asString(), *sec ? sec : "none");
        // Comparing two booleans checks both directions: the block is there for "tls" and absent
        // for the other values. The same holds for reality below.
        EXPECT_EQ(has(st, "tlsSettings"), std::string(sec) == "tls");
        EXPECT_EQ(has(st, "realitySettings"), std::string(sec) == "reality");
      }
    }
  }
}

// The system resolver source is a callback with a cost, so the number of calls is part of the
// contract: none when no finalmask gets written, one per generation otherwise, however many layers
// use the result.
TEST(GenerateSystemDns, SourceAskedOnceAndOnlyForAWrittenFinalmask) {
  std::atomic<int> calls{0};
  Options o;
  // The counter is captured by reference and has to outlive the options holding this callback,
  // which is why it is declared first.
  o.SystemDNS = [&] {
    ++calls;
    // The blank entry must be skipped, and the IPv6 address needs brackets once a port is added to
    // it.
    return std::vector<std::string>{"192.168.1.1", " ", "fe80::1"};
  };
  ServerConfig s = vless();

  ASSERT_TRUE(Generate(s, o).ok());
  s.Finalmask = "not json";
  ASSERT_TRUE(Generate(s, o).ok());
  EXPECT_EQ(calls, 0);

  // A usable finalmask triggers the call even without an xdns layer in it.
  s.Finalmask = R"({"tcp":[{"type":"fragment"}]})";
  ASSERT_TRUE(Generate(s, o).ok());
  EXPECT_EQ(calls, 1);

  // Two layers with resolvers in different forms, plain strings and objects. The second type is
  // spelled "Xdns" and is still recognised.
  s.Finalmask =
      R"({"udp":[{"type":"xdns","settings":{"resolvers":["dot+udp://8.8.8.8:53"]}},)"
      R"({"type":"Xdns","settings":{"resolvers":[{"type":"udp","settings":{"addr":"9.9.9.9:53"}}]}}]})";
  calls = 0;
  ojson::Value d = generated(s, o);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(compact(at(d, "outbounds.0.streamSettings.finalmask.udp.0.settings.resolvers")),
            R"(["dot+udp://192.168.1.1:53","dot+udp://[fe80::1]:53","dot+udp://8.8.8.8:53"])");
  // For object entries the same is done through settings.addr, and the type is copied along.
  EXPECT_EQ(compact(at(d, "outbounds.0.streamSettings.finalmask.udp.1.settings.resolvers")),
            R"([{"settings":{"addr":"192.168.1.1:53"},"type":"udp"},)"
            R"({"settings":{"addr":"[fe80::1]:53"},"type":"udp"},)"
            R"({"settings":{"addr":"9.9.9.9:53"},"type":"udp"}])");

  // Without a source nothing is mixed.
  d = generated(s, {});
  EXPECT_EQ(compact(at(d, "outbounds.0.streamSettings.finalmask.udp.0.settings.resolvers")),
            R"(["dot+udp://8.8.8.8:53"])");
}

}  // namespace
}  // namespace tw::xrayconf
