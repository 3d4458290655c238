#include "xrayconf/adapt.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "model/model.h"
#include "xrayconf/generate.h"
#include "xrayconf/generate_testing.h"

namespace tw::xrayconf {
namespace {

using testing::at;
using testing::compact;
using testing::has;
using testing::parse;

SystemDnsSource fixedServers(std::vector<std::string> servers, int* calls = nullptr) {
  return [servers = std::move(servers), calls] {
    if (calls != nullptr) ++*calls;
    return servers;
  };
}

ojson::Value adapted(std::string_view raw, const Options& opts = {}) {
  auto text = SanitizeRawConfig(raw, opts);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().text());
  return text.ok() ? parse(*text) : ojson::Value();
}

TEST(AdaptGolden, EveryDeliveredConfigurationGivesItsExpectedText) {
  struct Variant {
    const char* suffix;
    std::function<void(Options&)> edit;
  };
  const Variant variants[] = {
      {"", [](Options&) {}},
      {".info-stripgeo",
       [](Options& o) {
         o.BalancerInfo = true;
         o.StripGeo = true;
       }},
  };
  auto names = testing::goldenCases("raw", ".raw.json");
  ASSERT_GE(names.size(), 2u);
  auto dir = testing::goldenDir("raw");
  for (const auto& name : names) {
    std::string raw = testing::readFile(dir / (name + ".raw.json"));
    model::ServerConfig server = model::NewServerConfig();
    server.Protocol = "VLESS";
    server.RawXrayConfig = raw;
    for (const auto& v : variants) {
      SCOPED_TRACE(name + v.suffix);
      Options o;
      o.SocksPort = 10808;
      o.HTTPPort = 10809;
      o.DNS = {"1.1.1.1"};  // a delivered configuration keeps its own DNS block
      o.SystemDNS = fixedServers({"192.168.1.1", "fd00::1"});
      v.edit(o);
      auto text = Generate(server, o);
      ASSERT_TRUE(text.ok()) << text.error().text();
      auto direct = SanitizeRawConfig(raw, o);
      ASSERT_TRUE(direct.ok());
      EXPECT_EQ(*direct, *text);
      testing::expectGolden(dir / (name + v.suffix + ".config.json"), *text);
    }
  }
}

TEST(AdaptMembers, ClientPartsReplaceTheDeliveredOnesAndTheRestPasses) {
  const std::string raw = R"({
    "log": {"loglevel": "debug", "access": "/tmp/access.log"},
    "api": {"tag": "api", "listen": "0.0.0.0:8080", "services": ["HandlerService"]},
    "metrics": {"tag": "metrics", "listen": "0.0.0.0:9090"},
    "inbounds": [{"tag": "socks-in", "port": 1080, "listen": "0.0.0.0", "protocol": "socks"},
                 {"tag": "api-in", "port": 8080, "protocol": "dokodemo-door"}],
    "outbounds": [{"tag": "p", "protocol": "vless", "settings": {"n": 1.50}},
                  {"tag": "direct", "protocol": "freedom"}],
    "dns": {"servers": ["1.1.1.1"], "tag": "dns-q"},
    "routing": {"balancers": [], "rules": [{"type": "field", "port": "53", "outboundTag": "p"}]},
    "stats": {}, "policy": {"system": {"statsOutboundUplink": true}},
    "observatory": {"subjectSelector": ["p"]}, "reverse": {}, "remarks": "<b>&</b>",
    "transport": null})";
  const ojson::Value input = parse(raw);
  const std::pair<const char*, Options> optionSets[] = {
      {"no HTTP port", Options{}},
      {"HTTP port and listen address",
       [] {
         Options o;
         o.SocksPort = 2080;
         o.HTTPPort = 2081;
         o.Listen = "::1";
         return o;
       }()},
  };
  for (const auto& [name, opts] : optionSets) {
    SCOPED_TRACE(name);
    auto text = SanitizeRawConfig(raw, opts);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(R"("remarks": "<b>&</b>")"), std::string::npos);
    EXPECT_TRUE(endsWith(*text, "\n}"));
    ojson::Value out = parse(*text);
    EXPECT_EQ(compact(at(out, "log")), R"({"access":"none","loglevel":"warning"})");
    EXPECT_FALSE(has(out, "api"));
    EXPECT_FALSE(has(out, "metrics"));
    EXPECT_EQ(compact(at(out, "inbounds")), compact(inbounds(opts)));
    for (const char* kept : {"outbounds", "dns", "routing", "stats", "policy", "observatory",
                             "reverse", "remarks", "transport"}) {
      EXPECT_TRUE(has(out, kept)) << kept;
      EXPECT_EQ(at(out, kept), at(input, kept)) << kept;
    }
    EXPECT_EQ(out.asObject().size(), input.asObject().size() - 2);
  }
}

TEST(AdaptMembers, DebugKeepsTheAccessLog) {
  Options o;
  o.Debug = true;
  EXPECT_EQ(compact(at(adapted(R"({"log":{"loglevel":"none"}})", o), "log")),
            R"({"access":"","loglevel":"debug"})");
}

TEST(AdaptErrors, TextsThatAreNotObjects) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"outbounds":[]}])", "raw-конфиг не разбирается: JSON-значение не является объектом"},
      {"\"text\"", "raw-конфиг не разбирается: JSON-значение не является объектом"},
      {"{\"outbounds\": [", nullptr},
      {"   ", nullptr},
  };
  for (const auto& [raw, message] : cases) {
    SCOPED_TRACE(raw);
    auto text = SanitizeRawConfig(raw, {});
    ASSERT_FALSE(text.ok());
    if (message != nullptr) {
      EXPECT_EQ(text.error().text(), message);
    } else {
      EXPECT_TRUE(startsWith(text.error().text(), "raw-конфиг не разбирается: "))
          << text.error().text();
      EXPECT_GT(text.error().text().size(), std::string("raw-конфиг не разбирается: ").size());
    }
  }
  // The same through the generator, whatever the record's protocol.
  model::ServerConfig s = model::NewServerConfig();
  s.Protocol = "unknown";
  s.RawXrayConfig = "[1]";
  auto text = Generate(s, {});
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text(), "raw-конфиг не разбирается: JSON-значение не является объектом");
}

TEST(AdaptRules, SocksRulesServeTheHttpInbound) {
  struct Case {
    const char* inboundTag;  // JSON
    const char* expected;    // JSON
  };
  const Case cases[] = {
      {R"(["socks-in"])", R"(["socks-in","http-in"])"},
      {R"(["a",1,"socks-in"])", R"(["a",1,"socks-in","http-in"])"},
      {R"("socks-in,dns-in")", R"("socks-in,dns-in,http-in")"},
      {R"("socks-in")", R"("socks-in,http-in")"},
      {R"(["socks-in","http-in"])", R"(["socks-in","http-in"])"},
      {R"("http-in,socks-in")", R"("http-in,socks-in")"},
      {R"(["other"])", R"(["other"])"},
      {R"("socks-in ,x")", R"("socks-in ,x")"},
      {R"(["Socks-In"])", R"(["Socks-In"])"},
      {"7", "7"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inboundTag);
    std::string raw = std::string(R"({"routing":{"rules":[5,{"inboundTag":)") + c.inboundTag +
                      R"(,"outboundTag":"direct"},{"outboundTag":"x"}]}})";
    Options withHttp;
    withHttp.HTTPPort = 8080;
    ojson::Value out = adapted(raw, withHttp);
    EXPECT_EQ(compact(at(out, "routing.rules.1.inboundTag")), c.expected);
    EXPECT_EQ(compact(at(out, "routing.rules.0")), "5");
    EXPECT_EQ(compact(at(out, "routing.rules.2")), R"({"outboundTag":"x"})");
    EXPECT_EQ(at(out, "routing.rules").asArray().size(), 3u);
    // Without an HTTP inbound no rule changes.
    EXPECT_EQ(compact(at(adapted(raw), "routing.rules.1.inboundTag")), c.inboundTag);
  }
}

TEST(AdaptBalancers, InfoLevelAndObservatoryApi) {
  struct Case {
    const char* name;
    const char* raw;
    bool balancerInfo;
    int64_t socksPort;
    const char* level;
    const char* api;  // compact JSON, nullptr for absent
  };
  const char* balancerWithBurst =
      R"({"api":{"tag":"x"},"routing":{"balancers":[{"tag":"b"}]},"burstObservatory":{}})";
  const Case cases[] = {
      {"burst observatory, default SOCKS port", balancerWithBurst, true, 0, "info",
       R"({"listen":"127.0.0.1:11808","services":["ObservatoryService"],"tag":"api"})"},
      {"observatory, own SOCKS port",
       R"({"routing":{"balancers":[{"tag":"b"}]},"observatory":{"subjectSelector":[]}})", true,
       2080, "info",
       R"({"listen":"127.0.0.1:3080","services":["ObservatoryService"],"tag":"api"})"},
      {"observation port at the top of the range", balancerWithBurst, true, 64535, "info",
       R"({"listen":"127.0.0.1:65535","services":["ObservatoryService"],"tag":"api"})"},
      {"no observation port above the range", balancerWithBurst, true, 64536, "info", nullptr},
      {"balancers without an observatory",
       R"({"api":{"tag":"x"},"routing":{"balancers":[{"tag":"b"}]}})", true, 0, "info", nullptr},
      {"flag off", balancerWithBurst, false, 0, "warning", nullptr},
      {"empty balancer list", R"({"routing":{"balancers":[]},"observatory":{}})", true, 0,
       "warning", nullptr},
      {"balancers not a list", R"({"routing":{"balancers":{"tag":"b"}},"observatory":{}})", true, 0,
       "warning", nullptr},
      {"routing not an object", R"({"routing":[{"balancers":[1]}],"observatory":{}})", true, 0,
       "warning", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.BalancerInfo = c.balancerInfo;
    o.SocksPort = c.socksPort;
    ojson::Value out = adapted(c.raw, o);
    EXPECT_EQ(compact(at(out, "log.loglevel")), std::string("\"") + c.level + "\"");
    if (c.api == nullptr) {
      EXPECT_FALSE(has(out, "api")) << compact(out);
    } else {
      EXPECT_EQ(compact(at(out, "api")), c.api);
    }
  }
}

TEST(AdaptPorts, PortsOutsideTheRangeAreRefused) {
  const char* raw =
      R"({"routing":{"balancers":[{"tag":"b"}],"rules":[{"inboundTag":["socks-in"]}]},)"
      R"("observatory":{}})";
  struct Case {
    int64_t socksPort;
    int64_t httpPort;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {std::numeric_limits<int64_t>::max() - 500, 0,
       "порт SOCKS 9223372036854775307 вне диапазона 1–65535"},
      {65536, 0, "порт SOCKS 65536 вне диапазона 1–65535"},
      {1080, 65536, "порт HTTP 65536 вне диапазона 1–65535"},
      {1080, std::numeric_limits<int64_t>::max(),
       "порт HTTP 9223372036854775807 вне диапазона 1–65535"},
      {65535, 65535, nullptr},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.socksPort) + " " + std::to_string(c.httpPort));
    Options o;
    o.BalancerInfo = true;
    o.SocksPort = c.socksPort;
    o.HTTPPort = c.httpPort;
    auto text = SanitizeRawConfig(raw, o);
    if (c.error != nullptr) {
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error().text(), c.error);
    } else {
      EXPECT_TRUE(text.ok()) << text.error().text();
    }
  }
}

TEST(AdaptGeo, StripGeoKeepsOnlyPlainMatchers) {
  struct Case {
    const char* rules;     // JSON list
    const char* expected;  // JSON list
  };
  const Case cases[] = {
      {R"([{"domain":["geosite:ru","full:a.ru"],"outboundTag":"d"}])",
       R"([{"domain":["full:a.ru"],"outboundTag":"d"}])"},
      {R"([{"ip":["GEOIP:private"],"outboundTag":"d"}])", "[]"},
      {R"([{"port":"443","outboundTag":"d"}])", R"([{"outboundTag":"d","port":"443"}])"},
      {R"([{"domain":["ext:x.dat:y"],"ip":["1.2.3.4/32",5,true]}])",
       R"([{"ip":["1.2.3.4/32","5","true"]}])"},
      {R"([{"domain":"geosite:ru","port":"80"}])", "[]"},
      {R"([{"domain":[],"network":"udp"}])", "[]"},
      {R"(["text",7,{"ip":["Geoip:ru"]},{"outboundTag":"last"}])", R"([{"outboundTag":"last"}])"},
      {R"([{"domain":[null,{"a":1},"domain:geosite.example"]}])",
       R"([{"domain":["","{\"a\":1}","domain:geosite.example"]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    std::string raw = std::string(R"({"routing":{"rules":)") + c.rules + "}}";
    Options o;
    o.StripGeo = true;
    EXPECT_EQ(compact(at(adapted(raw, o), "routing.rules")), c.expected);
    EXPECT_EQ(at(adapted(raw), "routing.rules"), parse(c.rules));
  }
  Options o;
  o.StripGeo = true;
  EXPECT_EQ(compact(at(adapted(R"({"routing":{"rules":"x"}})", o), "routing")), R"({"rules":"x"})");
}

struct MixCase {
  const char* name;
  std::vector<std::string> servers;
  const char* finalmask;  // JSON object
  const char* expected;   // JSON object
};

void runMixCases(const std::vector<MixCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ojson::Value fm = parse(c.finalmask);
    ASSERT_TRUE(fm.isObject());
    resolverMixer mixer = newResolverMixer(fixedServers(c.servers));
    mixer.mix(fm.asObject());
    EXPECT_EQ(compact(fm), compact(parse(c.expected)));
  }
}

TEST(AdaptMix, StringResolvers) {
  const std::vector<std::string> four = {"192.168.1.1", "8.8.8.8", "1.1.1.1", "9.9.9.9"};
  runMixCases({
      {"three new ones in front, the listed one skipped", four,
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["doh+udp://8.8.8.8:53"]}}]})",
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["doh+udp://192.168.1.1:53",
           "doh+udp://1.1.1.1:53","doh+udp://9.9.9.9:53","doh+udp://8.8.8.8:53"]}}]})"},
      {"prefix from the first resolver that has one; the list is cleaned",
       {"10.0.0.1"},
       R"({"udp":[{"type":"XDNS","settings":{"resolvers":[""," ","+bad","udp://x:53",5353,
           "tls+tcp://1.1.1.1:853","q+udp://2.2.2.2:53"]}}]})",
       R"({"udp":[{"type":"XDNS","settings":{"resolvers":["tls+udp://10.0.0.1:53","+bad",
           "udp://x:53","5353","tls+tcp://1.1.1.1:853","q+udp://2.2.2.2:53"]}}]})"},
      {"duplicate system servers do not count towards three",
       {"1.1.1.1", "1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"},
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["d+udp://9.9.9.9:53"]}}]})",
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["d+udp://1.1.1.1:53","d+udp://2.2.2.2:53",
           "d+udp://3.3.3.3:53","d+udp://9.9.9.9:53"]}}]})"},
      {"IPv6 in brackets, servers untrimmed",
       {"fe80::1%eth0", " 10.0.0.2"},
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["p+udp://1.1.1.1:53"]}}]})",
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["p+udp://[fe80::1%eth0]:53",
           "p+udp:// 10.0.0.2:53","p+udp://1.1.1.1:53"]}}]})"},
      {"no resolver with a prefix: untouched, uncleaned", four,
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["udp://8.8.8.8:53","",7]}}]})",
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["udp://8.8.8.8:53","",7]}}]})"},
      {"every system server already listed: untouched",
       {"8.8.8.8"},
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["a+udp://8.8.8.8:53",""]}}]})",
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["a+udp://8.8.8.8:53",""]}}]})"},
      {"other layers, tcp layers and missing settings untouched", four,
       R"({"tcp":[{"type":"xdns","settings":{"resolvers":["a+udp://1:53"]}}],
           "udp":[{"type":"noise","settings":{"resolvers":["a+udp://1:53"]}},{"type":"xdns"},
                  {"type":"xdns","settings":{"resolvers":"a+udp://1:53"}},"xdns"]})",
       R"({"tcp":[{"type":"xdns","settings":{"resolvers":["a+udp://1:53"]}}],
           "udp":[{"type":"noise","settings":{"resolvers":["a+udp://1:53"]}},{"type":"xdns"},
                  {"type":"xdns","settings":{"resolvers":"a+udp://1:53"}},"xdns"]})"},
      {"no system servers",
       {" ", ""},
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["a+udp://1:53",""]}}]})",
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["a+udp://1:53",""]}}]})"},
  });
}

TEST(AdaptMix, ObjectResolvers) {
  runMixCases({
      {"a listed system address is skipped and the next takes its place",
       {"192.168.1.1", "8.8.8.8", "1.1.1.1", "9.9.9.9"},
       R"({"udp":[{"type":"xdns","settings":{"resolvers":["keep",
           {"type":"UDP","settings":{"addr":"8.8.8.8:53"}},{"type":"doh","settings":{"addr":"1.1.1.1:53"}}]}}]})",
       R"({"udp":[{"type":"xdns","settings":{"resolvers":[
           {"type":"udp","settings":{"addr":"192.168.1.1:53"}},
           {"type":"udp","settings":{"addr":"1.1.1.1:53"}},
           {"type":"udp","settings":{"addr":"9.9.9.9:53"}},
           "keep",{"type":"UDP","settings":{"addr":"8.8.8.8:53"}},{"type":"doh","settings":{"addr":"1.1.1.1:53"}}]}}]})"},
      {"IPv6 in brackets",
       {"2001:db8::53"},
       R"({"udp":[{"type":"xdns","settings":{"resolvers":[{"type":"udp","settings":{"addr":"[2001:db8::53]:5353"}}]}}]})",
       R"({"udp":[{"type":"xdns","settings":{"resolvers":[{"type":"udp","settings":{"addr":"[2001:db8::53]:53"}},
           {"type":"udp","settings":{"addr":"[2001:db8::53]:5353"}}]}}]})"},
      {"all present: untouched",
       {"8.8.8.8"},
       R"({"udp":[{"type":"xdns","settings":{"resolvers":[{"type":"udp","settings":{"addr":"8.8.8.8:53"}}]}}]})",
       R"({"udp":[{"type":"xdns","settings":{"resolvers":[{"type":"udp","settings":{"addr":"8.8.8.8:53"}}]}}]})"},
  });
}

TEST(AdaptMix, SourceAskedOncePerConfigurationAndOnlyWhenNeeded) {
  const std::string layer =
      R"({"udp":[{"type":"xdns","settings":{"resolvers":["a+udp://9.9.9.9:53"]}}]})";
  const std::string raw = R"({"outbounds":[
      {"streamSettings":{"finalmask":)" +
                          layer + R"(}},
      "not an outbound",
      {"streamSettings":{"finalmask":"text"}},
      {"streamSettings":{"finalmask":)" +
                          layer + R"(}}]})";
  int calls = 0;
  Options o;
  o.SystemDNS = fixedServers({"10.1.1.1"}, &calls);
  ojson::Value out = adapted(raw, o);
  EXPECT_EQ(calls, 1);
  for (const char* path : {"outbounds.0", "outbounds.3"}) {
    EXPECT_EQ(
        compact(at(out, std::string(path) + ".streamSettings.finalmask.udp.0.settings.resolvers")),
        R"(["a+udp://10.1.1.1:53","a+udp://9.9.9.9:53"])");
  }

  calls = 0;
  adapted(R"({"outbounds":[{"streamSettings":{"finalmask":[1]}},{"finalmask":{}}]})", o);
  EXPECT_EQ(calls, 0);

  // A mixer asks its source once however often it is used.
  resolverMixer m(fixedServers({" ", "10.2.2.2"}, &calls));
  EXPECT_EQ(m.systemDNS(), std::vector<std::string>{"10.2.2.2"});
  EXPECT_EQ(m.systemDNS(), std::vector<std::string>{"10.2.2.2"});
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(resolverMixer(nullptr).systemDNS().empty());
}

TEST(AdaptMix, SystemDnsMixFollowsTheSetting) {
  int calls = 0;
  SystemDnsSource source = fixedServers({"10.0.0.53"}, &calls);
  EXPECT_FALSE(static_cast<bool>(SystemDNSMix(true, source)));
  SystemDnsSource on = SystemDNSMix(false, source);
  ASSERT_TRUE(static_cast<bool>(on));
  EXPECT_EQ(on(), std::vector<std::string>{"10.0.0.53"});
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(static_cast<bool>(SystemDNSMix(false, nullptr)));
}

}  // namespace
}  // namespace tw::xrayconf
