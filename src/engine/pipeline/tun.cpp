/*
 * Adds the tunnel to a configuration in one pass: applyTun fixes the main target, appends the
 * inbound and outbounds, inserts the rules and finishes with the DNS part. The DNS part comes last
 * because it gathers server names from the outbounds already in the document. Those names get a
 * resolver of their own, since reaching a proxy server must not depend on a tunnel that needs that
 * server first.
 */
#include "engine/pipeline/tun.h"

#include <utility>

#include "brand/brand.h"
#include "engine/pipeline/rewrite.h"
#include "util/ipaddr.h"
#include "util/text.h"

namespace tw::engine::pipeline {

namespace {

using ojson::Array;
using ojson::Object;

const Array kCoreProcesses = {"self/", "xray/"};

Object tunInbound(const std::string& adapter) {
  return Object{
      {"port", 0},
      {"protocol", "tun"},
      {"settings",
       Object{
           {"autoOutboundsInterface", "auto"},
           {"autoSystemRoutingTable", Array{"0.0.0.0/0"}},
           {"autoSystemWfpBlockLeak", Array{"dns", "misconfigtun"}},
           {"dns", Array{"172.19.77.2"}},
           {"gateway", Array{"172.19.77.1/30"}},
           {"mtu", 9000},
           {"name", adapter},
       }},
      {"sniffing",
       Object{{"destOverride", Array{"http", "tls"}}, {"enabled", true}, {"routeOnly", true}}},
      {"tag", kTunInboundTag},
  };
}

Object outbound(const char* tag, const char* protocol) {
  return Object{{"protocol", protocol}, {"tag", tag}};
}

// A rule for traffic that entered through the adapter.
Object fromTun(Object conditions) {
  conditions["inboundTag"] = Array{kTunInboundTag};
  return conditions;
}

// The member is a parameter because the main target may be a balancer or an outbound.
Object rule(Object conditions, const std::string& member, const std::string& tag) {
  conditions["type"] = "field";
  conditions[member] = tag;
  return conditions;
}

// The core takes the first rule that matches, so narrow rules stand before wide ones. The core's
// own port 53 traffic is picked out before the rest of its traffic goes direct; without that
// direct rule its connections could be sent into the VPN again.
Array tunRules(const Target& target, const TunOptions& opts) {
  Array rules;
  rules.push_back(
      rule(Object{{"port", "53"}, {"process", kCoreProcesses}}, "outboundTag", kTunDnsTag));
  rules.push_back(rule(Object{{"process", kCoreProcesses}}, "outboundTag", kTunDirectTag));
  rules.push_back(rule(fromTun(Object{{"port", "53"}}), "outboundTag", kTunDnsTag));
  Array own = anyList(opts.ownApps);
  if (!own.empty()) {
    // Must precede the direct rule below: the program's request to the check host goes through the
    // VPN, while its other adapter traffic leaves directly.
    if (target.found() && !opts.checkHost.empty()) {
      rules.push_back(
          rule(fromTun(Object{{"domain", Array{"full:" + opts.checkHost}}, {"process", own}}),
               target.member, target.tag));
    }
    rules.push_back(rule(fromTun(Object{{"process", own}}), "outboundTag", kTunDirectTag));
  }
  rules.push_back(
      rule(fromTun(Object{{"network", "udp"}, {"port", "443"}}), "outboundTag", kBlockTag));
  rules.push_back(rule(fromTun(Object{{"network", "udp"}, {"port", "135,137-139,5353,5355"}}),
                       "outboundTag", kBlockTag));
  rules.push_back(rule(fromTun(Object{{"ip", Array{"224.0.0.0/3"}}}), "outboundTag", kBlockTag));
  rules.push_back(rule(fromTun(Object{{"ip", Array{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                   "169.254.0.0/16", "100.64.0.0/10"}}}),
                       "outboundTag", kTunDirectTag));
  return rules;
}

// The name as it is pinned: lower-cased, one trailing dot removed.
std::string pinForm(std::string_view name) {
  // The dot goes before isDomain looks, so "Host.Example." becomes "host.example", while "host."
  // becomes "host" and is refused for having no dot.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return toLower(name);
}

void addName(std::string_view text, std::set<std::string>& names) {
  std::string name = pinForm(text);
  if (isDomain(name)) names.insert(std::move(name));
}

}  // namespace

std::string TunOptions::adapter() const {
  return adapterName.empty() ? brand::Current().TunAdapter : adapterName;
}

bool applyTun(Object& config, const TunOptions& opts) {
  // Taken before the tunnel's own outbounds are added, so that they can never become it.
  const Target target = mainTarget(config);
  listMember(config, "inbounds").push_back(tunInbound(opts.adapter()));
  // This reference is used again after insertRules, which may add "routing" to config, so it
  // relies on Object leaving existing members in place.
  Array& outbounds = listMember(config, "outbounds");
  outbounds.push_back(outbound(kTunDnsTag, "dns"));
  outbounds.push_back(outbound(kTunDirectTag, "freedom"));
  insertRules(config, tunRules(target, opts));
  // An existing "block" outbound is reused, whatever its protocol, so the tag is not defined
  // twice.
  if (!hasTag(outbounds, kBlockTag)) outbounds.push_back(outbound(kBlockTag, "blackhole"));
  applyTunDNS(config, opts);
  return true;
}

void applyTunDNS(Object& config, const TunOptions& opts) {
  Object& dns = objectMember(config, "dns");
  Array servers;
  // The configuration's own non-empty list wins, then the given servers, then the two fixed ones.
  if (const ojson::Value* s = ojson::Find(dns, "servers");
      s && s->isArray() && !s->asArray().empty())
    servers = s->asArray();
  else if (Array given = anyList(opts.dnsServers); !given.empty())
    servers = std::move(given);
  else
    servers = Array{"1.1.1.1", "8.8.8.8"};

  std::set<std::string> names;
  for (const std::string& host : opts.serverHosts) addName(trimView(host), names);
  for (const ojson::Value& o : ojson::ArrayOf(config, "outbounds")) collectDomains(o, names);
  // With no names to resolve outside the tunnel, only the server list is written.
  if (names.empty()) {
    dns["servers"] = std::move(servers);
    return;
  }
  Array domains;
  for (const std::string& n : names) domains.emplace_back("full:" + n);

  if (opts.resolve) {
    // Runs while the configuration is being built, so a slow resolver delays the build.
    auto answers = opts.resolve(std::vector<std::string>(names.begin(), names.end()));
    Object hosts;
    if (const Object* given = ojson::ObjectOf(dns, "hosts")) hosts = *given;
    for (const auto& [name, ips] : answers) {
      // An entry already in "hosts" wins over the fresh answer, and a name without addresses is
      // not pinned.
      if (ips.empty() || ojson::Has(hosts, name)) continue;
      hosts[name] = anyList(ips);
    }
    if (!hosts.empty()) dns["hosts"] = std::move(hosts);
  }
  // "localhost" means the system's resolver to the core; "skipFallback" keeps it from being tried
  // for names outside its list.
  Object localhost{
      {"address", "localhost"}, {"domains", std::move(domains)}, {"skipFallback", true}};
  servers.insert(servers.begin(), std::move(localhost));
  dns["servers"] = std::move(servers);
}

void collectDomains(const ojson::Value& v, std::set<std::string>& names) {
  if (v.isObject()) {
    for (const auto& [key, member] : v.asObject()) {
      // An "address" that is not a string is searched like other members, so names nested inside
      // it are still found.
      if (key == "address" && member.isString()) {
        addName(member.asString(), names);
      } else {
        collectDomains(member, names);
      }
    }
  } else if (v.isArray()) {
    for (const ojson::Value& e : v.asArray()) collectDomains(e, names);
  }
}

bool isDomain(std::string_view text) {
  if (text.empty() || IpAddress::parse(text)) return false;
  if (text.find('.') == std::string_view::npos) return false;
  return text.find_first_of(" :/\\@") == std::string_view::npos;
}

Array anyList(const std::vector<std::string>& list) {
  Array out;
  for (const std::string& s : list) {
    std::string t = trim(s);
    if (!t.empty()) out.emplace_back(std::move(t));
  }
  return out;
}

}  // namespace tw::engine::pipeline
