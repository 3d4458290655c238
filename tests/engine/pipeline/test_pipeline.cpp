// The configuration pipeline: golden texts of whole builds, then each rewrite step on the edge
// cases that matter to the core that runs its output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "engine/pipeline/host.h"
#include "engine/pipeline/loglevel.h"
#include "engine/pipeline/pipeline_testing.h"
#include "engine/pipeline/routes.h"
#include "engine/pipeline/split.h"
#include "engine/pipeline/stats.h"
#include "engine/pipeline/tun.h"
#include "util/text.h"
#include "xrayconf/generate.h"

namespace tw::engine::pipeline {
namespace {

using namespace testing;
using ojson::Array;
using ojson::Object;
using ojson::Value;
using xrayconf::testing::at;
using xrayconf::testing::compact;
using xrayconf::testing::has;

// The document a step made of the text, or null when it gave the text back unchanged.
Value stepped(std::string_view text, const Step& step) {
  // An unchanged text is recognised by comparing bytes, so a null Value here means that the step's
  // output equals its input exactly. Tests rely on this when they check isNull() to show that a
  // step declined.
  std::string out = rewrite(text, step);
  return out == text ? Value() : parse(out);
}

// Gives each rule one readable name, in rule order, so that index i here is routing.rules.i. The
// ruleTag wins. Without one, the two target tags are joined, which gives the single tag of a rule
// that has one of them: {"balancerTag":"auto"} becomes "auto".
std::vector<std::string> ruleTags(const Value& config) {
  std::vector<std::string> tags;
  // Kept in a local so that the array outlives the loop. If at() returns a temporary, calling
  // asArray() on it in the loop header could leave the loop reading a destroyed value.
  const Value rules = at(config, "routing.rules");
  for (const Value& r : rules.asArray()) {
    const Object& o = r.asObject();
    std::string t = ojson::String(o, "ruleTag");
    if (t.empty()) t = ojson::String(o, "outboundTag") + ojson::String(o, "balancerTag");
    tags.push_back(t);
  }
  return tags;
}

TEST(PipelineGolden, EveryVariantGivesItsExpectedText) {
  for (const Variant& v : allVariants()) {
    SCOPED_TRACE(v.name());
    Built b = build(v);
    // Written as every rewrite writes: compact, sorted, <, > and & escaped.
    EXPECT_EQ(b.text, write(parse(b.text)).value_or(""));
    // The flag must follow the variant's packs alone, whatever its tunnel and split settings are.
    EXPECT_EQ(b.routed, v.packs);
    // The golden file is named after the variant and holds the indented form, so a difference
    // shows up line by line. The exact compact bytes are covered by the check above.
    xrayconf::testing::expectGolden(goldenDir() / (v.name() + ".json"), indented(b.text));
  }
}

// The core takes the first rule that matches, so a rule's position is part of its meaning and a
// reordering would send traffic elsewhere even with the same set of rules.
TEST(PipelineGolden, RulesEndInTheFixedOrder) {
  Variant v{true, true, "bypass", true};
  Value c = parse(build(v).text);
  std::vector<std::string> tags = ruleTags(c);
  // The raw configuration's leading inbound rule, the nine tunnel rules, the split rule, the
  // routing-choice rules, then the configuration's own rules.
  ASSERT_GE(tags.size(), 14u);
  // The indexes follow from the block sizes: 0 is the inbound rule, 1 to 9 the tunnel, 10 the
  // split and 11 the first routing-choice rule. With the two closing rules that makes at least 14.
  // One more tunnel rule would shift every later index.
  EXPECT_EQ(tags[0], "direct");
  EXPECT_EQ(at(c, "routing.rules.1.outboundTag").asString(), kTunDnsTag);
  EXPECT_EQ(at(c, "routing.rules.9.outboundTag").asString(), kTunDirectTag);
  EXPECT_EQ(tags[10], kSplitDirectTag);
  EXPECT_TRUE(startsWith(tags[11], "tw:s:")) << tags[11];
  // Counted from the end, because the number of routing-choice rules in between is not fixed by
  // this test.
  EXPECT_EQ(tags[tags.size() - 2], "direct");
  EXPECT_EQ(tags.back(), "auto");
}

TEST(Pipeline, NumbersKeepTheirWrittenTextThroughEveryStep) {
  for (bool tun : {false, true}) {
    std::string text = build(Variant{true, tun, "only", true}).text;
    // Each number would change if it passed through a double: 1.50 would lose its zero, 1e3 could
    // come out as 1000, and the last has more digits than a double can hold and is above the
    // signed 64-bit maximum. The leading colon ties the match to the start of a value in compact
    // text.
    for (const char* n : {":1.50", ":1e3", ":12345678901234567890"})
      EXPECT_TRUE(contains(text, n)) << n << " in " << text;
  }
}

// The third port is zero here, and that alone must turn off every rewrite. The settings still ask
// for the tunnel, the split and balancer debugging, yet the text has to equal the generator's byte
// for byte and routed has to stay false.
TEST(Pipeline, WithoutAMetricsPortTheGeneratorsTextComesOutUnchanged) {
  Variant v{false, true, "only", true};
  store::Settings s = settingsFor(v);
  s.BalancerDebug = true;
  // These options must repeat what buildConfig is expected to hand the generator for the same
  // ports and settings. A change to the DNS servers in the settings fixture would have to be made
  // here too.
  xrayconf::Options o;
  o.SocksPort = 20000;
  o.DNS = {"9.9.9.9"};
  auto generated = xrayconf::Generate(shareServer(), o);
  ASSERT_TRUE(generated.ok());
  auto built = buildConfig(shareServer(), s, Ports{20000, 0, 0}, sourcesFixture());
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->text, *generated);
  EXPECT_FALSE(built->routed);
}

TEST(Pipeline, GeneratorErrorsComeBackUnchanged) {
  model::ServerConfig s = model::NewServerConfig();
  s.Protocol = "GOPHER";
  auto built = buildConfig(s, store::Settings{}, portsFixture(), sourcesFixture());
  ASSERT_FALSE(built.ok());
  // The error is compared with the one from a direct call, so its wording may change freely, but
  // buildConfig may not wrap it or add to it. The ports have to match those of portsFixture for
  // the two calls to be alike.
  xrayconf::Options o;
  o.SocksPort = 10808;
  o.HTTPPort = 10809;
  EXPECT_EQ(built.error().text(), xrayconf::Generate(s, o).error().text());
}

// The setting overrides the configuration's own level even where that makes the log quieter. This
// differs from the routing step, which leaves debug alone. The second build uses the same input
// with the setting off, to show that debug then survives the whole chain.
TEST(Pipeline, BalancerDebugSetsInfoOverDebug) {
  store::Settings s;
  s.BalancerDebug = true;
  Sources src = sourcesFixture();
  Built b = rewriteAll(R"({"log":{"loglevel":"debug"}})", s, 1, src);
  EXPECT_EQ(at(parse(b.text), "log.loglevel").asString(), "info");
  s.BalancerDebug = false;
  b = rewriteAll(R"({"log":{"loglevel":"debug"}})", s, 1, src);
  EXPECT_EQ(at(parse(b.text), "log.loglevel").asString(), "debug");
}

// Two kinds of input are refused: text that does not parse, such as a truncated object, and valid
// JSON whose root is not an object, such as [1,2] or "text". Both must come back byte for byte.
TEST(Pipeline, MalformedInputComesBackUnchangedFromEveryStep) {
  const std::vector<std::pair<const char*, Step>> steps = {
      {"stats", [](Object& c) { return injectStats(c, 1); }},
      {"routes",
       [](Object& c) { return applyRoutes(c, routingChoice().Rules(routes::BuiltinPacks())); }},
      {"split", [](Object& c) { return applySplit(c, "bypass", {"a"}, "me"); }},
      {"loglevel", withInfoLog},
      {"tun", [](Object& c) { return applyTun(c, tunFixture()); }},
  };
  for (const auto& [name, step] : steps)
    for (std::string_view in : {"", "not json", "[1,2]", "{\"a\":", "\"text\"", "{\"a\":1.50,"}) {
      SCOPED_TRACE(std::string(name) + " on " + std::string(in));
      EXPECT_EQ(rewrite(in, step), in);
    }
  // The whole chain is held to the same rule with the tunnel and the split asked for: an array at
  // the root passes through untouched.
  store::Settings s = settingsFor(Variant{false, true, "only", true});
  EXPECT_EQ(rewriteAll("[{}]", s, 5, sourcesFixture()).text, "[{}]");
}

TEST(Pipeline, OutputEscapesHtmlCharacters) {
  std::string out = rewrite(R"({"a":"<b>&"})", [](Object& c) { return injectStats(c, 9); });
  EXPECT_TRUE(contains(out, R"("a":"\u003cb\u003e\u0026")")) << out;
}

TEST(StatsStep, AddsCountersAndReplacesMetrics) {
  Value c =
      stepped(R"({"stats":{"keep":1},"policy":"x","metrics":{"tag":"old","listen":"0.0.0.0:1"}})",
              [](Object& o) { return injectStats(o, 4321); });
  EXPECT_EQ(compact(at(c, "stats")), R"({"keep":1})");
  EXPECT_EQ(compact(at(c, "policy")),
            R"({"system":{"statsOutboundDownlink":true,"statsOutboundUplink":true}})");
  EXPECT_EQ(compact(at(c, "metrics")), R"({"listen":"127.0.0.1:4321","tag":"tarnwick-metrics"})");
  // A policy that is already an object is merged into: its levels and the other system switches
  // stay. The missing stats section becomes an empty object.
  c = stepped(R"({"policy":{"levels":{"0":{}},"system":{"statsInboundUplink":true}}})",
              [](Object& o) { return injectStats(o, 1); });
  EXPECT_EQ(compact(at(c, "stats")), "{}");
  EXPECT_TRUE(has(c, "policy.levels"));
  EXPECT_TRUE(at(c, "policy.system.statsInboundUplink").asBool());
}

// Builds rules tagged by position, so that a test can tell where each one ended up: the first pair
// becomes tw:s:0, the second tw:s:1.
std::vector<routes::Rule> rulesOf(std::initializer_list<std::pair<const char*, const char*>> acts) {
  std::vector<routes::Rule> out;
  int i = 0;
  for (auto [act, domain] : acts)
    out.push_back({"tw:s:" + std::to_string(i++), act, Object{{"domain", Array{domain}}}});
  return out;
}

Value routed(std::string_view text, const std::vector<routes::Rule>& rules) {
  return stepped(text, [&](Object& c) { return applyRoutes(c, rules); });
}

TEST(RoutesStep, AddsTaggedRulesAndOnlyTheOutboundsTheyUse) {
  const char* base = R"({"outbounds":[{"tag":"proxy"}],"routing":{"rules":[
      {"inboundTag":["socks-in"],"outboundTag":"x"},{"domain":["d"],"inboundTag":["a"]}]}})";
  Value c = routed(base, rulesOf({{"direct", "a.example"}}));
  EXPECT_EQ(compact(at(c, "outbounds")),
            R"([{"tag":"proxy"},{"protocol":"freedom","tag":"tarnwick-route-direct"}])");
  // The rules name block before direct, but the outbounds come out with direct first, so their
  // order does not depend on the rules. The vpn rule adds no outbound, because it uses the main
  // one, "proxy". The three rules take indexes 1 to 3 and push the rule for "d" to 4.
  c = routed(base,
             rulesOf({{"block", "b.example"}, {"direct", "a.example"}, {"vpn", "v.example"}}));
  EXPECT_EQ(compact(at(c, "outbounds.1.tag")), R"("tarnwick-route-direct")");
  EXPECT_EQ(compact(at(c, "outbounds.2.tag")), R"("tarnwick-route-block")");
  // After the leading inbound rule, before the inbound rule that carries a domain.
  EXPECT_EQ(
      compact(at(c, "routing.rules.1")),
      R"({"domain":["b.example"],"outboundTag":"tarnwick-route-block","ruleTag":"tw:s:0","type":"field"})");
  EXPECT_EQ(compact(at(c, "routing.rules.3")),
            R"({"domain":["v.example"],"outboundTag":"proxy","ruleTag":"tw:s:2","type":"field"})");
  EXPECT_EQ(compact(at(c, "routing.rules.4.domain")), R"(["d"])");
}

// A balancer is preferred to the first outbound as the main target, and the rule then carries
// balancerTag without an outboundTag. Just the first outbound counts, being the core's default, so
// the tag "later" on the second one is not used instead.
TEST(RoutesStep, VpnRulesFollowTheMainTargetOrAreDropped) {
  auto vpn = rulesOf({{"vpn", "v.example"}});
  Value c = routed(R"({"outbounds":[{"tag":"p"}],"routing":{"balancers":[{"tag":"bal"}]}})", vpn);
  EXPECT_EQ(at(c, "routing.rules.0.balancerTag").asString(), "bal");
  EXPECT_FALSE(has(c, "routing.rules.0.outboundTag"));
  // A first outbound without a tag and no balancer: no target, nothing added.
  const std::string untagged = R"({"outbounds":[{"protocol":"vless"},{"tag":"later"}]})";
  EXPECT_TRUE(routed(untagged, vpn).isNull());
  // Called directly, because stepped() sees the text and not the step's own result: false must be
  // returned both when all rules were dropped and when there were none.
  Object o = parse(untagged).asObject();
  EXPECT_FALSE(applyRoutes(o, vpn));
  EXPECT_FALSE(applyRoutes(o, {}));
}

// A log section that exists keeps its access value, or its lack of one, and just the level is
// raised. Where the section is missing or not an object, a new one is made with access "none",
// since the core would otherwise print its access log to standard output.
TEST(RoutesStep, LogLevelBecomesInfoUnlessDebug) {
  const auto rules = rulesOf({{"block", "b.example"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"log":{"loglevel":"debug"}})", R"({"loglevel":"debug"})"},
      {R"({"log":{"loglevel":"warning","access":"x"}})", R"({"access":"x","loglevel":"info"})"},
      {R"({"log":{"loglevel":"error"}})", R"({"loglevel":"info"})"},
      {R"({"log":{"loglevel":"none"}})", R"({"loglevel":"info"})"},
      {R"({"log":{}})", R"({"loglevel":"info"})"},
      {R"({})", R"({"access":"none","loglevel":"info"})"},
      {R"({"log":"x"})", R"({"access":"none","loglevel":"info"})"},
  };
  for (const auto& [in, log] : cases) EXPECT_EQ(compact(at(routed(in, rules), "log")), log) << in;
}

// Quotes and the spaces around a name are stripped, empty results are dropped, and duplicates are
// found without regard to case, with the first spelling kept. So firefox.EXE falls to Firefox.exe,
// and TG to tg.
TEST(SplitStep, CleansTheApplicationList) {
  EXPECT_EQ(cleanApps({"\" Firefox.exe \"", "firefox.EXE", "", "  ", "\"\"", "tg", "TG", "b"}),
            (std::vector<std::string>{"Firefox.exe", "tg", "b"}));
  Object o = parse(R"({"outbounds":[{"tag":"p"}]})").asObject();
  // Three ways to end up with no split: a list that cleans to nothing, the mode "off", and an
  // unknown mode, which acts like "off". The step edits the object in place, so the check below
  // also shows that none of the calls left a partial change.
  EXPECT_FALSE(applySplit(o, "bypass", {"", "\"\""}, "me"));
  EXPECT_FALSE(applySplit(o, "off", {"a"}, "me"));
  EXPECT_FALSE(applySplit(o, "weird", {"a"}, "me"));
  EXPECT_EQ(compact(Value(o)), R"({"outbounds":[{"tag":"p"}]})");
}

TEST(SplitStep, BypassAndOnlyRules) {
  const char* base = R"({"outbounds":[{"tag":"p"}],"routing":{"rules":[{"ruleTag":"tw:p:ru"}]}})";
  // The split rule goes in front of the routing-choice rule already there, and "a" and "A" count
  // as one program.
  Value c = stepped(base, [](Object& o) { return applySplit(o, "bypass", {"a", "A"}, "me"); });
  EXPECT_EQ(compact(at(c, "routing.rules.0")),
            R"({"outboundTag":"tarnwick-split-direct","process":["a"],"type":"field"})");
  EXPECT_EQ(compact(at(c, "outbounds.1")),
            R"({"protocol":"freedom","tag":"tarnwick-split-direct"})");
  // The program's own name is appended without a search of the list, which is why "me" appears
  // twice. The rule for the listed programs has to stand before the catch-all for tcp and udp, or
  // the catch-all would send them out directly as well.
  c = stepped(base, [](Object& o) { return applySplit(o, "only", {"me", "b"}, "me"); });
  EXPECT_EQ(compact(at(c, "routing.rules.0")),
            R"({"outboundTag":"p","process":["me","b","me"],"type":"field"})");
  EXPECT_EQ(compact(at(c, "routing.rules.1")),
            R"({"network":"tcp,udp","outboundTag":"tarnwick-split-direct","type":"field"})");
  EXPECT_EQ(at(c, "routing.rules.2.ruleTag").asString(), "tw:p:ru");
  // An empty own name is not appended, so the list stays ["b"], and the balancer is again taken
  // over the first outbound.
  c = stepped(R"({"outbounds":[{"tag":"p"}],"routing":{"balancers":[{"tag":"bal"}]}})",
              [](Object& o) { return applySplit(o, "only", {"b"}, ""); });
  EXPECT_EQ(compact(at(c, "routing.rules.0")),
            R"({"balancerTag":"bal","process":["b"],"type":"field"})");
  // No main target: the configuration comes back as it was, without the outbound.
  EXPECT_TRUE(stepped(R"({"outbounds":[{"protocol":"x"}]})", [](Object& o) {
                return applySplit(o, "only", {"b"}, "me");
              }).isNull());
}

Value tunned(std::string_view text, const TunOptions& o) {
  return stepped(text, [&](Object& c) { return applyTun(c, o); });
}

TEST(TunStep, AddsTheInboundOutboundsAndRules) {
  TunOptions o = tunFixture();
  // With no resolver there are no lookups ahead of time, so the result does not depend on the
  // network.
  o.resolve = nullptr;
  Value c = tunned(R"({"outbounds":[{"tag":"p"}]})", o);
  EXPECT_EQ(
      compact(at(c, "inbounds")),
      R"([{"port":0,"protocol":"tun","settings":{"autoOutboundsInterface":"auto",)"
      R"("autoSystemRoutingTable":["0.0.0.0/0"],"autoSystemWfpBlockLeak":["dns","misconfigtun"],)"
      R"("dns":["172.19.77.2"],"gateway":["172.19.77.1/30"],"mtu":9000,"name":"tarnwick0"},)"
      R"("sniffing":{"destOverride":["http","tls"],"enabled":true,"routeOnly":true},"tag":"tarnwick-tun"}])");
  EXPECT_EQ(
      compact(at(c, "outbounds")),
      R"([{"tag":"p"},{"protocol":"dns","tag":"tarnwick-dns"},)"
      R"({"protocol":"freedom","tag":"tarnwick-tun-direct"},{"protocol":"blackhole","tag":"block"}])");
  // Nine is the full set, with both a check host and own programs given. The next test takes these
  // away one at a time.
  ASSERT_EQ(at(c, "routing.rules").asArray().size(), 9u);
  // The check-host rule lets the program's own connection check go through the proxy. It has to
  // come before the rule that sends the own programs out directly, which would otherwise match
  // first. The "full:" prefix limits it to that exact name.
  EXPECT_EQ(
      compact(at(c, "routing.rules.3")),
      R"({"domain":["full:check.example.com"],"inboundTag":["tarnwick-tun"],"outboundTag":"p",)"
      R"("process":["/opt/core/xray","/usr/bin/tarnwick","tarnwick"],"type":"field"})");
  EXPECT_EQ(
      compact(at(c, "routing.rules.0")),
      R"({"outboundTag":"tarnwick-dns","port":"53","process":["self/","xray/"],"type":"field"})");
  EXPECT_EQ(compact(at(c, "routing.rules.8.ip")),
            R"(["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","169.254.0.0/16","100.64.0.0/10"])");
}

TEST(TunStep, RuleCountTargetAndBlockFollowTheConfiguration) {
  TunOptions o = tunFixture();
  Value c = tunned(R"({"outbounds":[{"tag":"block","protocol":"blackhole"},{"tag":"p"}],
                      "routing":{"balancers":[{"tag":"bal"}]}})",
                   o);
  EXPECT_EQ(at(c, "routing.rules.3.balancerTag").asString(), "bal");
  // Two outbounds come in and two are added, the DNS one and the direct one, which makes four.
  EXPECT_EQ(at(c, "outbounds").asArray().size(), 4u);  // "block" not added twice
  // The options carry over from here on: without a check host nine rules become eight, and then
  // own programs that are all blank lose their rule too, which leaves seven.
  o.checkHost = "";
  EXPECT_EQ(at(tunned("{}", o), "routing.rules").asArray().size(), 8u);
  o.ownApps = {" ", ""};
  EXPECT_EQ(at(tunned("{}", o), "routing.rules").asArray().size(), 7u);
  // A first outbound without a tag: no check-host rule, the own apps still leave directly.
  o = tunFixture();
  // Without a main target the check-host rule has nowhere to send traffic, so it is left out and
  // the rule for the own programs moves up to index 3.
  c = tunned(R"({"outbounds":[{"protocol":"x"}]})", o);
  EXPECT_EQ(at(c, "routing.rules").asArray().size(), 8u);
  EXPECT_EQ(at(c, "routing.rules.3.outboundTag").asString(), kTunDirectTag);
  // Replaced when of the wrong kind.
  c = tunned(R"({"inbounds":{},"outbounds":"x","routing":[],"dns":1})", o);
  EXPECT_EQ(at(c, "inbounds").asArray().size(), 1u);
  EXPECT_EQ(at(c, "routing.rules").asArray().size(), 8u);
}

// The proxy servers' names have to be resolvable without the tunnel, because the tunnel itself
// needs those servers to work. Names come both from the options and from the addresses in the
// outbounds.
TEST(TunStep, PinsServerNamesOutsideTheTunnel) {
  TunOptions o = tunFixture();
  o.serverHosts = {" Srv.Example.COM. ", "198.51.100.1", "2001:db8::1", "single",
                   "a b.example",        "a:b.example",  "a/b.example", "a\\b.example",
                   "u@b.example",        "known.example"};
  std::vector<std::string> asked;
  // Records what was asked and answers with awkward cases: an address with spaces, an empty
  // address, a name that already has a hosts entry, and an unasked name with no addresses. Nothing
  // is returned for out.example.
  o.resolve = [&](const std::vector<std::string>& names) {
    asked = names;
    return std::map<std::string, std::vector<std::string>>{
        {"srv.example.com", {" 203.0.113.1 ", ""}},
        {"known.example", {"203.0.113.2"}},
        {"none.example", {}}};
  };
  Value c = tunned(R"({"outbounds":[{"tag":"p","settings":{"vnext":[{"address":"Out.Example."},
                     {"address":7}]}}],"dns":{"hosts":{"known.example":"192.0.2.1"},"servers":["8.8.4.4"]}})",
                   o);
  // One sorted list without duplicates. " Srv.Example.COM. " is trimmed, put in lower case and
  // loses its final dot. IP addresses, the dotless "single", names with spaces or separators, and
  // the numeric address 7 are all left out.
  EXPECT_EQ(asked, (std::vector<std::string>{"known.example", "out.example", "srv.example.com"}));
  // The existing hosts entry for known.example wins over the new answer. out.example got no
  // address, so it has no hosts entry, but it is still listed for the system resolver at
  // "localhost". That server comes first, and skipFallback keeps it from being tried for other
  // names.
  EXPECT_EQ(
      compact(at(c, "dns")),
      R"({"hosts":{"known.example":"192.0.2.1","srv.example.com":["203.0.113.1"]},)"
      R"("servers":[{"address":"localhost","domains":["full:known.example","full:out.example",)"
      R"("full:srv.example.com"],"skipFallback":true},"8.8.4.4"]})");
}

// The sole server here is an IP address, so no "localhost" entry is made. An empty option list
// falls back to the built-in pair, while a given list is trimmed and its blanks dropped. An empty
// servers array in the configuration is filled like a missing one.
TEST(TunStep, DnsServersWithoutNames) {
  TunOptions o = tunFixture();
  o.serverHosts = {"198.51.100.1"};
  o.dnsServers = {};
  Value c = tunned(R"({"outbounds":[{"settings":{"address":"192.0.2.9"}}]})", o);
  EXPECT_EQ(compact(at(c, "dns")), R"({"servers":["1.1.1.1","8.8.8.8"]})");
  o.dnsServers = {" 9.9.9.9", " "};
  c = tunned(R"({"dns":{"servers":[]}})", o);
  EXPECT_EQ(compact(at(c, "dns.servers")), R"(["9.9.9.9"])");
}

// A name needs a dot and must be neither an IP address nor contain a space, colon, slash,
// backslash or @. This is the filter that decides which server hosts are worth looking up.
TEST(TunStep, IsDomain) {
  for (const char* yes : {"a.b", "xn--p1ai.ru", "sub.example.com"})
    EXPECT_TRUE(isDomain(yes)) << yes;
  for (const char* no :
       {"", "1.2.3.4", "::1", "2001:db8::1", "local", "a b.c", "a:b.c", "a/b.c", "a\\b.c", "a@b.c"})
    EXPECT_FALSE(isDomain(no)) << no;
}

TEST(TunOptions, GatheredFromTheStoreAndTheSettings) {
  TunFacts f;
  f.directHosts = {"ya.ru", "vk.com"};
  f.defaultCheckPage = "https://check.example.com:8443/generate_204";
  f.coreExe = "/data/core/xray";
  // With the optional facts left empty, the check host comes from the default page without its
  // port and path, the core is the sole own program, and the adapter name falls back to the
  // brand's.
  TunOptions o = tunOptions(f);
  EXPECT_EQ(o.serverHosts, f.directHosts);
  EXPECT_EQ(o.checkHost, "check.example.com");
  EXPECT_EQ(o.ownApps, std::vector<std::string>{"/data/core/xray"});
  EXPECT_EQ(o.adapter(), brand::Current().TunAdapter);

  model::Subscription a;
  a.URL = "https://user@panel.example.com:8443/sub/x";
  a.Servers = {model::NewServerConfig(), model::NewServerConfig()};
  a.Servers[0].Address = "s1.example.net";
  a.Servers[1].Address = "203.0.113.5";
  model::Subscription b;
  b.URL = "not a url";
  b.Servers = {model::NewServerConfig()};
  b.Servers[0].Address = "s2.example.net";
  f.subscriptions = {std::make_shared<const model::Subscription>(a),
                     std::make_shared<const model::Subscription>(b)};
  f.checkUrl = "http://own-check.example/x";
  f.selfExe = "/usr/bin/tarnwick";
  f.adapterName = "tarnwick1";
  o = tunOptions(f);
  // Each subscription gives the host of its URL, without user and port, and then its servers. The
  // direct hosts come last. "not a url" adds nothing. IP addresses are still present at this point
  // and are sorted out when the tunnel step picks the names to look up.
  EXPECT_EQ(o.serverHosts,
            (std::vector<std::string>{"panel.example.com", "s1.example.net", "203.0.113.5",
                                      "s2.example.net", "ya.ru", "vk.com"}));
  EXPECT_EQ(o.checkHost, "own-check.example");
  // The program's own executable adds two entries, its full path and its bare file name.
  EXPECT_EQ(o.ownApps,
            (std::vector<std::string>{"/data/core/xray", "/usr/bin/tarnwick", "tarnwick"}));
  EXPECT_EQ(o.adapter(), "tarnwick1");
}

TEST(ResolveAhead, AnswersFromTheSystemResolver) {
  auto ctx = Context::background();
  EXPECT_TRUE(resolveAhead(ctx, {}, std::chrono::seconds(30)).empty());
  auto m = resolveAhead(ctx, {"localhost", "127.0.0.1"}, std::chrono::seconds(30));
  EXPECT_EQ(m["localhost"], std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(m["127.0.0.1"], std::vector<std::string>{"127.0.0.1"});
  std::vector<std::string> logged;
  auto r = aheadResolver([&](const std::string& l) { logged.push_back(l); });
  EXPECT_EQ(r({"localhost"}).size(), 1u);
  ASSERT_EQ(logged.size(), 1u);
  // Just the start of the line is compared, because the elapsed time that follows differs from run
  // to run.
  EXPECT_TRUE(startsWith(logged[0], "Адреса серверов узнаны заранее: 1 из 1 имён за "))
      << logged[0];
  EXPECT_FALSE(ownExecutable().empty());
}

// Thousands of names share a bounded set of lookup threads, and every name is answered: the
// thread of each lookup is counted by its kernel id, which no later thread takes.
TEST(ResolveAhead, ThousandsOfNamesShareABoundedNumberOfThreads) {
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i)
    names.push_back("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1");
  struct Seen {
    std::mutex mu;
    std::set<pid_t> threads;
  };
  // Shared ownership lets each copy of the lookup function keep the record alive, even one held by
  // a thread that outlasts this scope.
  auto seen = std::make_shared<Seen>();
  auto m = resolveAhead(Context::background(), names, std::chrono::seconds(120),
                        [seen](const std::string& name) {
                          {
                            // Lookups run on several threads at once, so the set is changed under
                            // the lock. The inner block releases it before the answer is built.
                            std::lock_guard l(seen->mu);
                            seen->threads.insert(gettid());
                          }
                          return std::vector<std::string>{name};
                        });
  EXPECT_EQ(m.size(), names.size());
  EXPECT_EQ(m["10.3.7.1"], std::vector<std::string>{"10.3.7.1"});
  std::lock_guard l(seen->mu);
  EXPECT_LE(seen->threads.size(), 32u);
  // At least one recorded thread proves that the function passed in did the lookups; without this
  // an empty set would satisfy the upper bound.
  EXPECT_GE(seen->threads.size(), 1u);
  // The system resolver answers the same numeric names itself.
  EXPECT_EQ(resolveAhead(Context::background(), names, std::chrono::seconds(120)).size(),
            names.size());
}

}  // namespace
}  // namespace tw::engine::pipeline
