// The launcher's rewrite of a tunnel configuration for v2ray and the tunnel adapter.
#include <gtest/gtest.h>

#include "compatcore/compat.h"
#include "compatcore/tun.h"
#include "ojson/ojson.h"

namespace tw::compatcore {
namespace {

using ojson::Object;

// Feeds whole JSON configurations to TakeTun and checks both of its results: the adapter options
// it returns, and the configuration it rewrites in place. The helpers build a configuration from
// text and read members back as JSON, so expectations are compared as strings. Where a rewritten
// configuration is expected to run, several tests also encode it and pass it through Adapt, in
// that order. The calls share this loopback value: 40123 comes back as socksPort, 40124 as
// ownPort, and the user and password as the account of the loopback inbounds.
const TunLoopback kLoopback{40123, "user1", "secret1", 40124};

// The tunnel configuration's shape as the engine and the Guard service write it.
std::string tunnelConfig(const std::string& rules, const std::string& settings = "") {
  // rules is spliced between the brackets as comma-separated objects, so an empty string gives an
  // empty list. settings lands after the default TUN settings and must start with its own comma. A
  // member repeated there overrides the default: a second "gateway" is the one the tests expect
  // back, which relies on the decoder letting the last duplicate win.
  return R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":10808},)"
         R"({"tag":"tarnwick-tun","protocol":"tun","port":0,"settings":{"name":"tarnwick0","mtu":9000,)"
         R"("gateway":["172.19.77.1/30"],"dns":["172.19.77.2","fdfe:dcba:9876::2"],)"
         R"("autoSystemRoutingTable":["0.0.0.0/0"],"autoOutboundsInterface":"auto",)"
         R"("autoSystemWfpBlockLeak":["dns","misconfigtun"])" +
         settings +
         R"(},"sniffing":{"enabled":true,"destOverride":["http","tls"],"routeOnly":true}}],)"
         R"("outbounds":[{"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"192.0.2.2",)"
         R"("port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},)"
         R"("streamSettings":{"network":"tcp","sockopt":{"mark":5}}},)"
         R"({"tag":"tarnwick-dns","protocol":"dns"},{"tag":"tarnwick-tun-direct","protocol":"freedom"}],)"
         R"("routing":{"rules":[)" +
         rules + "]}}";
}

Object decode(const std::string& text) {
  auto o = ojson::DecodeObject(text);
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and can't be used in
  // a function that returns one. A text that fails to decode is recorded as a failure, and the
  // caller goes on with an empty object.
  EXPECT_TRUE(o.ok());
  return o.ok() ? *o : Object{};
}

// Two of the three rules name just "self/" and "xray/", in either order, and are expected to go.
// None names another program, so no inbound for programs is added here.
TEST(CompatTun, TheTunInboundBecomesALoopbackSocksInboundOfTheSameTag) {
  Object config = decode(tunnelConfig(
      R"({"type":"field","port":"53","process":["self/","xray/"],"outboundTag":"tarnwick-dns"},)"
      R"({"type":"field","process":["xray/","self/"],"outboundTag":"tarnwick-tun-direct"},)"
      R"({"type":"field","inboundTag":["tarnwick-tun"],"port":"53","outboundTag":"tarnwick-dns"})"));
  // config is changed by this call, so everything read from it below is the rewritten form.
  auto plan = TakeTun(config, kLoopback);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  ASSERT_TRUE(plan->has_value());
  // The first star opens the result, the second the optional inside it; both were asserted above,
  // since either may be empty.
  const tunadapter::Options& o = **plan;
  EXPECT_EQ(o.name, "tarnwick0");
  EXPECT_EQ(o.mtu, 9000);
  EXPECT_EQ(o.addresses, std::vector<std::string>{"172.19.77.1/30"});
  EXPECT_EQ(o.dns, (std::vector<std::string>{"172.19.77.2", "fdfe:dcba:9876::2"}));
  EXPECT_EQ(o.routes, std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(o.socksPort, 40123);
  EXPECT_EQ(o.user, "user1");
  EXPECT_EQ(o.pass, "secret1");

  const ojson::Array& inbounds = ojson::ArrayOf(config, "inbounds");
  // Still two inbounds: the TUN one is replaced at its own index, 1, behind the untouched
  // "socks-in". Keeping the tag is what lets rules that name "tarnwick-tun" go on matching.
  ASSERT_EQ(inbounds.size(), 2u);
  const Object& in = inbounds[1].asObject();
  EXPECT_EQ(ojson::String(in, "protocol"), "socks");
  EXPECT_EQ(ojson::String(in, "tag"), "tarnwick-tun");
  EXPECT_EQ(ojson::String(in, "listen"), "127.0.0.1");
  EXPECT_EQ(ojson::Int64(in, "port", 0), 40123);
  const Object* settings = ojson::ObjectOf(in, "settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(ojson::String(*settings, "auth"), "password");
  EXPECT_EQ(ojson::Stringify(*ojson::Find(*settings, "udp")), "true");
  // The expected text has its members in alphabetical order, "pass" before "user", whatever order
  // they were written in. New expectations in this file need the same order.
  EXPECT_EQ(ojson::Stringify(*ojson::Find(*settings, "accounts")),
            R"([{"pass":"secret1","user":"user1"}])");
  // "routeOnly" was true in the input and is dropped, while the other two sniffing members are
  // carried over from the TUN inbound.
  EXPECT_EQ(ojson::Stringify(*ojson::Find(in, "sniffing")),
            R"({"destOverride":["http","tls"],"enabled":true})");

  // Every outbound carries the mark its routing rule lets past the interface, in place of one it
  // had.
  for (const ojson::Value& b : ojson::ArrayOf(config, "outbounds")) {
    // Just the proxy outbound came with streamSettings, holding mark 5. The DNS and freedom
    // outbounds had none, so the objects down to "sockopt" must be created for them.
    const Object* stream = ojson::ObjectOf(b.asObject(), "streamSettings");
    ASSERT_TRUE(stream);
    const Object* sockopt = ojson::ObjectOf(*stream, "sockopt");
    ASSERT_TRUE(sockopt);
    EXPECT_EQ(ojson::Int64(*sockopt, "mark", 0), int64_t(tunadapter::kMark));
  }
  // The rules for the core's own processes go; the rest stay in order.
  const ojson::Array& rules = ojson::ArrayOf(*ojson::ObjectOf(config, "routing"), "rules");
  // The size is asserted before rules[0] is read. The survivor is recognised by its "inboundTag",
  // which neither of the two dropped rules had.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_TRUE(ojson::Has(rules[0].asObject(), "inboundTag"));

  // What is left is what v2ray runs.
  auto encoded = ojson::Encode(ojson::Value(config));
  ASSERT_TRUE(encoded.ok());
  // Adapt takes text, not the object, hence the encoding first. Accepting it shows that no TUN
  // inbound or rule by program is left that Adapt would refuse.
  auto adapted = Adapt(*encoded);
  EXPECT_TRUE(adapted.ok()) << adapted.error().text();
}

TEST(CompatTun, Ipv6AddressesAndRoutesGoToTheAdapterBesideIpv4Ones) {
  // Both members repeat defaults of tunnelConfig and replace them, so the expected lists hold just
  // these values, in this order, with IPv4 and IPv6 side by side.
  Object config =
      decode(tunnelConfig("", R"(,"gateway":["172.19.77.1/30","fdfe:dcba:9876::1/126"],)"
                              R"("autoSystemRoutingTable":["0.0.0.0/0","::/0"])"));
  auto plan = TakeTun(config, kLoopback);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  ASSERT_TRUE(plan->has_value());
  EXPECT_EQ((*plan)->addresses,
            (std::vector<std::string>{"172.19.77.1/30", "fdfe:dcba:9876::1/126"}));
  EXPECT_EQ((*plan)->routes, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  // A round trip: the options are turned into arguments and parsed again, with the credentials
  // given separately as "user:password". A change to the format on one side alone fails here.
  EXPECT_TRUE(tunadapter::ParseOptions(tunadapter::OptionArgs(**plan), "user1:secret1").ok())
      << "the adapter takes what the launcher hands it";
}

// The engine's tunnel rules: v2ray meets the programs' connections on an inbound of their own,
// which every rule over the tunnel names too, so they pass the same rules in the same order.
TEST(CompatTun, RulesByProgramOverTheTunnelBecomeRulesByTheProgramsInbound) {
  // tun and own are JSON members without braces, so each rule below can join them with its other
  // members.
  const std::string tun = R"("inboundTag":["tarnwick-tun"])";
  // The list has a leading space in " Tarnwick" and a "self/" among the programs. The expected
  // ownApps has the name trimmed and "self/" gone. The second rule by program names the same two
  // in the other order without "self/", and still counts as the same set.
  const std::string own = R"("process":["/opt/Tarnwick/Tarnwick"," Tarnwick","self/"])";
  // Seven rules go in and five come out. The first two concern the core's own processes and are
  // dropped; the other five are compared below, in order.
  Object config = decode(tunnelConfig(
      R"({"type":"field","port":"53","process":["self/","xray/"],"outboundTag":"tarnwick-dns"},)"
      R"({"type":"field","process":["self/","xray/"],"outboundTag":"tarnwick-tun-direct"},)"
      "{" +
      tun +
      R"(,"port":"53","outboundTag":"tarnwick-dns","type":"field"},)"
      "{" +
      tun + "," + own +
      R"(,"domain":["full:check.test"],"outboundTag":"proxy","type":"field"},)"
      "{" +
      tun + "," + R"("process":["Tarnwick","/opt/Tarnwick/Tarnwick"])" +
      R"(,"outboundTag":"tarnwick-tun-direct","type":"field"},)"
      "{" +
      tun +
      R"(,"network":"udp","port":"443","outboundTag":"block","type":"field"},)"
      R"({"type":"field","domain":["geosite:private"],"outboundTag":"tarnwick-tun-direct"})"));
  auto plan = TakeTun(config, kLoopback);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  ASSERT_TRUE(plan->has_value());
  // The order is that of the first rule by program: the path, then the bare name, although the
  // second rule lists them the other way round.
  EXPECT_EQ((*plan)->ownApps, (std::vector<std::string>{"/opt/Tarnwick/Tarnwick", "Tarnwick"}));
  EXPECT_EQ((*plan)->ownPort, 40124);
  EXPECT_EQ((*plan)->socksPort, 40123);

  const ojson::Array& inbounds = ojson::ArrayOf(config, "inbounds");
  // The programs' inbound is appended as the third, so the indices of the first two stay as they
  // were.
  ASSERT_EQ(inbounds.size(), 3u);
  const Object& in = inbounds[2].asObject();
  EXPECT_EQ(ojson::String(in, "tag"), "tarnwick-tun-own");
  EXPECT_EQ(ojson::Int64(in, "port", 0), 40124);
  EXPECT_EQ(ojson::String(in, "listen"), "127.0.0.1");
  EXPECT_EQ(ojson::Stringify(*ojson::Find(*ojson::ObjectOf(in, "settings"), "accounts")),
            R"([{"pass":"secret1","user":"user1"}])");
  EXPECT_EQ(ojson::Stringify(*ojson::Find(in, "sniffing")),
            R"({"destOverride":["http","tls"],"enabled":true})")
      << "the check host's rule matches on the sniffed name";

  std::vector<std::string> rules;
  // Whole rules are compared as text, so a lost member, an extra one or a changed order fails, not
  // just a wrong tag.
  for (const ojson::Value& r : ojson::ArrayOf(*ojson::ObjectOf(config, "routing"), "rules"))
    rules.push_back(ojson::Stringify(r));
  // Three outcomes: a rule over the tunnel gets both tags, because programs' traffic now arrives
  // on the other inbound; a rule by program loses "process" and names that inbound alone; a rule
  // with no "inboundTag" stays as it was, since it already applies to every inbound.
  const std::vector<std::string> want = {
      R"({"inboundTag":["tarnwick-tun","tarnwick-tun-own"],"outboundTag":"tarnwick-dns","port":"53","type":"field"})",
      R"({"domain":["full:check.test"],"inboundTag":["tarnwick-tun-own"],"outboundTag":"proxy","type":"field"})",
      R"({"inboundTag":["tarnwick-tun-own"],"outboundTag":"tarnwick-tun-direct","type":"field"})",
      R"({"inboundTag":["tarnwick-tun","tarnwick-tun-own"],"network":"udp","outboundTag":"block","port":"443","type":"field"})",
      R"({"domain":["geosite:private"],"outboundTag":"tarnwick-tun-direct","type":"field"})",
  };
  EXPECT_EQ(rules, want);

  auto encoded = ojson::Encode(ojson::Value(config));
  ASSERT_TRUE(encoded.ok());
  auto adapted = Adapt(*encoded);
  EXPECT_TRUE(adapted.ok()) << adapted.error().text();

  // An inbound that already has the tag keeps it; the programs' inbound takes another.
  Object taken = decode(tunnelConfig("{" + tun + "," + own +
                                     R"(,"outboundTag":"tarnwick-tun-direct","type":"field"})"));
  // Renames "socks-in" to the tag the programs' inbound would take. Two inbounds with one tag
  // could not be told apart by rules, so the new one gets a "2" appended.
  taken["inbounds"].asArray()[0].asObject()["tag"] = "tarnwick-tun-own";
  ASSERT_TRUE(TakeTun(taken, kLoopback).ok());
  EXPECT_EQ(ojson::String(ojson::ArrayOf(taken, "inbounds")[2].asObject(), "tag"),
            "tarnwick-tun-own2");
}

// The tunnel configuration with the proxy outbound and the "dns" section given, as the engine's
// tunnel rewrite writes them for a server named by a host name.
Object namedTunnel(const std::string& proxy, const std::string& dns) {
  Object config = decode(tunnelConfig(""));
  // Works on a copy of the list and stores it back. Only index 0, the proxy, is replaced; the DNS
  // outbound stays at index 1, where a later test reads it.
  ojson::Array outbounds = ojson::ArrayOf(config, "outbounds");
  outbounds[0] = ojson::Value(decode(proxy));
  config["outbounds"] = std::move(outbounds);
  config["dns"] = ojson::Value(decode(dns));
  return config;
}

// What the engine puts in "dns" for the server "vpn.example.test" and the panel
// "panel.example.test", both pinned.
constexpr const char* kPinnedDns =
    R"({"hosts":{"panel.example.test":["192.0.2.9"],"vpn.example.test":["192.0.2.2","192.0.2.3"]},)"
    R"("servers":[{"address":"localhost","domains":["full:panel.example.test",)"
    R"("full:vpn.example.test"],"skipFallback":true},"192.0.2.53"]})";

std::string vmessTo(const std::string& address, const std::string& stream) {
  // The address is spliced in unescaped, so it must need no JSON escaping, and stream must be a
  // complete JSON object.
  return R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":")" + address +
         R"(","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},)"
         R"("streamSettings":)" +
         stream + "}";
}

// The member at the path as JSON; "(none)" when it is not there.
std::string member(const Object& o, const std::vector<std::string>& path) {
  const ojson::Value* v = nullptr;
  const Object* at = &o;
  for (const std::string& name : path) {
    v = at ? ojson::Find(*at, name) : nullptr;
    if (!v) return "(none)";
    // A value that is no object ends the walk: at turns null, and any further name in the path
    // gives "(none)".
    at = v->isObject() ? &v->asObject() : nullptr;
  }
  return ojson::Encode(*v).valueOr("(unwritable)");
}

// Tries the flat form, settings.address, first, then the first entry of "vnext" or of "servers".
// The outbound must have "settings", and a list that is present must not be empty. The result is
// JSON, quotes included.
std::string firstServerAddress(const Object& config) {
  const Object& proxy = ojson::ArrayOf(config, "outbounds")[0].asObject();
  const std::string flat = member(proxy, {"settings", "address"});
  if (flat != "(none)") return flat;
  for (const char* list : {"vnext", "servers"})
    if (const ojson::Value* l = ojson::Find(*ojson::ObjectOf(proxy, "settings"), list))
      return ojson::Encode(*ojson::Find(l->asArray()[0].asObject(), "address")).valueOr("");
  return "(none)";
}

// v2ray 4.34 ignores "skipFallback" (its "localhost" server would be asked every name), panics on
// a list of addresses in "hosts", and its proxies look their servers up with the system resolver,
// which the tunnel points back into the core. The names pinned before the start go into the
// outbounds, the server keeps seeing its name, and the lookups keep to the configuration's
// servers.
TEST(CompatTun, TheServersPinnedNamesGoIntoTheOutboundsAndNoLookupTakesTheSystemResolver) {
  // The server is written with capitals and a trailing dot, while "hosts" has "vpn.example.test".
  // Pinning must match the two, and the name it writes for TLS and the Host header is the plain
  // lower-case form.
  Object config =
      namedTunnel(vmessTo("VPN.example.test.", R"({"network":"ws","security":"tls"})"), kPinnedDns);
  auto plan = TakeTun(config, kLoopback);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  ASSERT_TRUE(plan->has_value());
  // The "localhost" entry is gone together with its "domains" and "skipFallback"; the plain server
  // remains.
  EXPECT_EQ(member(config, {"dns", "servers"}), R"(["192.0.2.53"])");
  EXPECT_EQ(member(config, {"dns", "hosts"}),
            R"({"panel.example.test":"192.0.2.9","vpn.example.test":"192.0.2.2"})");
  EXPECT_EQ(firstServerAddress(config), R"("192.0.2.2")");
  const Object& proxy = ojson::ArrayOf(config, "outbounds")[0].asObject();
  EXPECT_EQ(member(proxy, {"streamSettings", "tlsSettings", "serverName"}),
            R"("vpn.example.test")");
  EXPECT_EQ(member(proxy, {"streamSettings", "wsSettings", "headers", "Host"}),
            R"("vpn.example.test")");
  // What is left is what v2ray runs as asked.
  auto adapted = Adapt(ojson::Encode(ojson::Value(config)).value());
  EXPECT_TRUE(adapted.ok()) << adapted.error().text();
}

TEST(CompatTun, PinningKeepsWhatTheConfigurationSaysAndLeavesWhatItCannotPin) {
  struct Case {
    const char* name;
    std::string proxy;
    std::string dns;
    std::string address;  // of the first server, after
    // Paths and the JSON expected there. A path starting with "dns" is read from the whole
    // configuration, any other from the proxy outbound.
    std::vector<std::pair<std::vector<std::string>, std::string>> members;
  };
  // Left open inside "streamSettings"; the case that uses it adds the last member and the closing
  // braces.
  const std::string trojan =
      R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"vpn.example.test",)"
      R"("port":443,"password":"p"}]},"streamSettings":{"network":"h2","security":"tls",)";
  // The cases hold these rules: a server name or host already set wins, even as lower-case "host",
  // with no second header beside it; an outbound whose servers have different names stays
  // unpinned, as one TLS name can't fit both; when dropping the system resolver empties the server
  // list, two public servers take its place; an empty address is skipped, and an empty list
  // removes its "hosts" entry.
  const std::vector<Case> cases = {
      {"a TLS name and a WebSocket host of the configuration's own",
       vmessTo("vpn.example.test",
               R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"cdn.test"},)"
               R"("wsSettings":{"headers":{"host":"front.test"}}})"),
       kPinnedDns,
       R"("192.0.2.2")",
       {{{"streamSettings", "tlsSettings", "serverName"}, R"("cdn.test")"},
        {{"streamSettings", "wsSettings", "headers", "host"}, R"("front.test")"},
        {{"streamSettings", "wsSettings", "headers", "Host"}, "(none)"}}},
      {"the WebSocket host in Xray's own member",
       vmessTo("vpn.example.test", R"({"network":"ws","wsSettings":{"host":"front.test"}})"),
       kPinnedDns,
       R"("192.0.2.2")",
       {{{"streamSettings", "wsSettings", "headers"}, "(none)"}}},
      {"HTTP/2 over TLS to a trojan server",
       trojan + R"("httpSettings":{"path":"/"}}})",
       kPinnedDns,
       R"("192.0.2.2")",
       {{{"streamSettings", "httpSettings", "host"}, "(none)"},
        {{"streamSettings", "tlsSettings", "serverName"}, R"("vpn.example.test")"}}},
      {"Xray's flat form",
       R"({"tag":"proxy","protocol":"shadowsocks","settings":{"address":"vpn.example.test",)"
       R"("port":8388,"method":"aes-128-gcm","password":"p"}})",
       kPinnedDns,
       R"("192.0.2.2")",
       {{{"streamSettings", "tlsSettings"}, "(none)"}}},
      {"a name the resolver did not answer in time",
       vmessTo("slow.example.test", R"({"network":"tcp"})"),
       kPinnedDns,
       R"("slow.example.test")",
       {}},
      {"servers of different names, of which the outbound could show only one",
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[)"
       R"({"address":"vpn.example.test","port":443,"users":[]},)"
       R"({"address":"panel.example.test","port":443,"users":[]}]},)"
       R"("streamSettings":{"security":"tls"}})",
       kPinnedDns,
       R"("vpn.example.test")",
       {{{"streamSettings", "tlsSettings"}, "(none)"}}},
      {"only the system resolver among the servers",
       vmessTo("vpn.example.test", R"({"network":"tcp"})"),
       R"({"hosts":{"vpn.example.test":"192.0.2.2"},"servers":["localhost",)"
       R"({"address":"LocalHost","domains":["full:vpn.example.test"]}]})",
       R"("192.0.2.2")",
       {{{"dns", "servers"}, R"(["1.1.1.1","8.8.8.8"])"}}},
      {"an empty list of addresses, and one under a prefix",
       vmessTo("vpn.example.test", R"({"network":"tcp"})"),
       R"({"hosts":{"full:vpn.example.test":["","192.0.2.7"],"panel.example.test":[]},)"
       R"("servers":["192.0.2.53"]})",
       R"("192.0.2.7")",
       {{{"dns", "hosts"}, R"({"full:vpn.example.test":"192.0.2.7"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object config = namedTunnel(c.proxy, c.dns);
    // No lookup is passed, so a name absent from "hosts" stays a name, as the "slow.example.test"
    // case expects.
    auto plan = TakeTun(config, kLoopback);
    ASSERT_TRUE(plan.ok()) << plan.error().text();
    EXPECT_EQ(firstServerAddress(config), c.address);
    const Object& proxy = ojson::ArrayOf(config, "outbounds")[0].asObject();
    for (const auto& [path, want] : c.members) {
      // Chooses the root for member; the path keeps its "dns" step, since the search starts at the
      // configuration itself.
      const bool top = path.front() == "dns";
      EXPECT_EQ(member(top ? config : proxy, path), want);
    }
  }
}

// A server's name the program could not pin before the start is looked up by the launcher,
// before there is an interface to lead the core's own lookup back in.
TEST(CompatTun, AServersNameNotPinnedIsLookedUpBeforeTheStart) {
  std::vector<std::string> asked;
  // Records each name it is asked and answers one of them. An empty string means no address was
  // found.
  auto lookup = [&](const std::string& name) {
    asked.push_back(name);
    return name == "slow.example.test" ? std::string("2001:db8::8") : std::string();
  };
  Object config = namedTunnel(vmessTo("Slow.Example.Test", R"({"network":"tcp","security":"tls"})"),
                              kPinnedDns);
  ASSERT_TRUE(TakeTun(config, kLoopback, lookup).ok());
  // Asked once, in lower case although the configuration has capitals, and not for the names
  // already in "hosts". This is checked before the second TakeTun below, which shares the same
  // lookup and list.
  EXPECT_EQ(asked, std::vector<std::string>{"slow.example.test"}) << "a pinned name was asked";
  EXPECT_EQ(firstServerAddress(config), R"("2001:db8::8")");
  // The answer is also added to "hosts", so the core's own DNS knows the name as well as the
  // outbound does.
  EXPECT_EQ(member(config, {"dns", "hosts", "slow.example.test"}), R"("2001:db8::8")");
  const Object& proxy = ojson::ArrayOf(config, "outbounds")[0].asObject();
  EXPECT_EQ(member(proxy, {"streamSettings", "tlsSettings", "serverName"}),
            R"("slow.example.test")");

  // With an empty answer TakeTun still succeeds: the outbound keeps the name, and no "hosts" entry
  // is written for it.
  Object unknown = namedTunnel(vmessTo("gone.example.test", R"({"network":"tcp"})"), kPinnedDns);
  ASSERT_TRUE(TakeTun(unknown, kLoopback, lookup).ok());
  EXPECT_EQ(firstServerAddress(unknown), R"("gone.example.test")");
  EXPECT_EQ(member(unknown, {"dns", "hosts", "gone.example.test"}), "(none)");
}

// v2ray's DNS outbound passes a query of another kind than an address lookup on to where it was
// going, the tunnel's own name server, which its connection reaches only through the interface:
// such queries go to the configuration's first plain name server, through the outbound that
// takes everything else.
TEST(CompatTun, OtherQueriesGoToTheFirstNameServerThroughTheDefaultOutbound) {
  struct Case {
    const char* name;
    std::string dns;
    std::string dnsOutbound;  // the tunnel's DNS outbound after
  };
  const std::vector<Case> cases = {
      {"the engine's servers", kPinnedDns,
       R"({"protocol":"dns","proxySettings":{"tag":"proxy"},)"
       R"("settings":{"address":"192.0.2.53","port":53},)"
       R"("streamSettings":{"sockopt":{"mark":29815}},"tag":"tarnwick-dns"})"},
      {"a server with a scheme first, then one with a port",
       R"({"servers":["https://dns.test/dns-query",{"address":"192.0.2.54","port":5353}]})",
       R"({"protocol":"dns","proxySettings":{"tag":"proxy"},)"
       R"("settings":{"address":"192.0.2.54","port":5353},)"
       R"("streamSettings":{"sockopt":{"mark":29815}},"tag":"tarnwick-dns"})"},
      {"only servers with a scheme", R"({"servers":["https://dns.test/dns-query"]})",
       R"({"protocol":"dns","proxySettings":{"tag":"proxy"},"settings":{},)"
       R"("streamSettings":{"sockopt":{"mark":29815}},"tag":"tarnwick-dns"})"},
      {"no servers at all", R"({})",
       R"({"protocol":"dns","proxySettings":{"tag":"proxy"},)"
       R"("settings":{"address":"1.1.1.1","port":53},)"
       R"("streamSettings":{"sockopt":{"mark":29815}},"tag":"tarnwick-dns"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object config = namedTunnel(vmessTo("vpn.example.test", R"({"network":"tcp"})"), c.dns);
    ASSERT_TRUE(TakeTun(config, kLoopback).ok());
    // Index 1 is the DNS outbound from tunnelConfig; the whole object is compared, so an extra
    // member fails too.
    EXPECT_EQ(ojson::Encode(ojson::ArrayOf(config, "outbounds")[1]).valueOr(""), c.dnsOutbound);
    auto adapted = Adapt(ojson::Encode(ojson::Value(config)).value());
    EXPECT_TRUE(adapted.ok()) << adapted.error().text();
  }
}

// The rule by program for "firefox" matters: with a TUN inbound such a rule would be refused, and
// here it must pass unchanged.
TEST(CompatTun, AConfigurationWithoutTunIsLeftAlone) {
  const std::string text =
      R"({"inbounds":[{"tag":"socks-in","protocol":"socks","port":10808}],)"
      R"("outbounds":[{"tag":"direct","protocol":"freedom"}],)"
      R"("routing":{"rules":[{"type":"field","process":["firefox"],"outboundTag":"direct"}]}})";
  Object config = decode(text);
  // Copied before the call, because TakeTun edits its argument in place.
  const Object before = config;
  auto plan = TakeTun(config, kLoopback);
  ASSERT_TRUE(plan.ok());
  // Success with an empty optional means there is no tunnel to set up, which callers must tell
  // apart from an error.
  EXPECT_FALSE(plan->has_value());
  EXPECT_EQ(ojson::Value(config), ojson::Value(before));
}

TEST(CompatTun, RefusesWhatTheAdapterWouldCarryWrongOrNotAtAll) {
  struct Case {
    const char* name;
    std::string config;
    // A piece of the error text that must appear, so a case can't pass by being refused for some
    // other reason.
    const char* words;
  };
  // The first cases are rules by program that one extra inbound can't express: those reaching
  // beyond the tunnel, or naming two different sets. "self/" beside "curl" doesn't make a rule
  // droppable. The rest override one TUN setting each. "fdfe::1::2/64" has "::" twice, and the
  // error must name it rather than the valid "::/0" before it. "Tarnwick Rarid VPN" has spaces and
  // 18 characters, where Linux allows 15.
  const std::vector<Case> cases = {
      {"a rule by program for every inbound",
       tunnelConfig(R"({"type":"field","process":["self/","curl"],"outboundTag":"proxy"})"),
       "process"},
      {"a rule by program for another inbound",
       tunnelConfig(
           R"({"type":"field","inboundTag":["socks-in"],"process":["curl"],"outboundTag":"proxy"})"),
       "process"},
      {"a rule by program for the tunnel and another inbound",
       tunnelConfig(R"({"type":"field","inboundTag":["tarnwick-tun","socks-in"],)"
                    R"("process":["curl"],"outboundTag":"proxy"})"),
       "process"},
      {"rules naming different programs",
       tunnelConfig(R"({"type":"field","inboundTag":["tarnwick-tun"],"process":["curl"],)"
                    R"("outboundTag":"proxy"},)"
                    R"({"type":"field","inboundTag":["tarnwick-tun"],"process":["wget"],)"
                    R"("outboundTag":"tarnwick-tun-direct"})"),
       "process"},
      {"a program that is no text",
       tunnelConfig(R"({"type":"field","inboundTag":["tarnwick-tun"],"process":[5],)"
                    R"("outboundTag":"proxy"})"),
       "process"},
      {"a route beside one that is an address",
       tunnelConfig("", R"(,"autoSystemRoutingTable":["::/0","fdfe::1::2/64"])"), "fdfe::1::2"},
      {"a route that is no prefix", tunnelConfig("", R"(,"autoSystemRoutingTable":["default"])"),
       "default"},
      {"no interface name", tunnelConfig("", R"(,"name":"")"), "name"},
      {"an interface name Linux cannot have", tunnelConfig("", R"(,"name":"Tarnwick Rarid VPN")"),
       "name"},
      {"an mtu of text", tunnelConfig("", R"(,"mtu":"9000")"), "mtu"},
      // 2^32 + 1576: its low 32 bits alone would pass for a fitting size
      {"an mtu past 32 bits", tunnelConfig("", R"(,"mtu":4294968872)"), "mtu"},
      {"a fractional mtu", tunnelConfig("", R"(,"mtu":1500.5)"), "mtu"},
      {"gateway not a list", tunnelConfig("", R"(,"gateway":"172.19.77.1/30")"), "gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object config = decode(c.config);
    auto plan = TakeTun(config, kLoopback);
    // Must be an ASSERT, as the lines below read the error, which exists just when the call
    // failed.
    ASSERT_FALSE(plan.ok());
    EXPECT_NE(plan.error().text().find(c.words), std::string::npos) << plan.error().text();
    // rfind with position 0 can match at the very start alone, so this checks a prefix. The
    // Russian words mean "compatible core", and every refusal in the table must open with them.
    EXPECT_EQ(plan.error().text().rfind("совместимое ядро", 0), 0u) << plan.error().text();
  }
  // The second protocol is in capitals, so "TUN" has to count as "tun" for this to be refused as a
  // second tunnel.
  Object two = decode(
      R"({"inbounds":[{"protocol":"tun","settings":{"name":"a"}},{"protocol":"TUN","settings":{"name":"b"}}]})");
  EXPECT_FALSE(TakeTun(two, kLoopback).ok()) << "a second TUN inbound";
}

}  // namespace
}  // namespace tw::compatcore
