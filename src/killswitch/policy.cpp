/*
 * Builds the ordered rule list that carries out a policy. It depends on the policy and a fixed
 * table of local prefixes, and touches no system state. Small helpers fill in single rules, and
 * RulesFor strings them together; since the first match decides, moving a push_back there changes
 * what gets through.
 */
#include "killswitch/policy.h"

#include <arpa/inet.h>

#include "brand/brand.h"

namespace tw::killswitch {
namespace {

// Expects a valid "address/bits" text. A colon marks IPv6: "fe80::/10" gives 16 address bytes and
// 10 bits.
Prefix prefix(const std::string& text) {
  Prefix p;
  p.text = text;
  const auto slash = text.find('/');
  const std::string addr = text.substr(0, slash);
  p.bits = std::stoi(text.substr(slash + 1));
  p.family = addr.find(':') == std::string::npos ? Family::V4 : Family::V6;
  p.address.resize(p.family == Family::V4 ? 4 : 16);
  inet_pton(p.family == Family::V4 ? AF_INET : AF_INET6, addr.c_str(), p.address.data());
  return p;
}

Rule rule(std::string name, Rule::Match match, bool accept) {
  Rule r;
  r.name = std::move(name);
  r.match = match;
  r.accept = accept;
  return r;
}

void addDns(std::vector<Rule>& rules, bool tunnel) {
  // A rule tests one protocol, so DNS takes two: UDP (17), then TCP (6).
  for (uint8_t proto : {uint8_t(17), uint8_t(6)}) {
    Rule r = tunnel ? rule("dns outside the tunnel", Rule::Match::Dns, false)
                    : rule("dns", Rule::Match::Dns, true);
    r.l4proto = proto;
    rules.push_back(std::move(r));
  }
}

}  // namespace

Names NamesOf(const brand::Passport& p) {
  return Names{p.NftTable, p.WFPSession, p.WFPRulePrefix};
}

const std::vector<Prefix>& LanPrefixes() {
  // Built once, on the first call, so the reference stays valid afterwards.
  static const std::vector<Prefix> prefixes = [] {
    std::vector<Prefix> v;
    for (const char* text :
         {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4",
          "255.255.255.255/32", "fe80::/10", "fc00::/7", "ff00::/8"})
      v.push_back(prefix(text));
    return v;
  }();
  return prefixes;
}

std::vector<Rule> RulesFor(const Policy& policy) {
  std::vector<Rule> rules;
  rules.push_back(rule("replies", Rule::Match::Reply, true));
  rules.push_back(rule("loopback", Rule::Match::Loopback, true));
  for (size_t i = 0; i < policy.apps.size(); ++i) {
    Rule r = rule("app " + policy.apps[i], Rule::Match::App, true);
    r.app = i;
    rules.push_back(std::move(r));
  }
  // Unmarked packets carry mark 0, so a rule for 0 would let nearly everything through.
  if (policy.tunnel && policy.coreMark != 0) {
    Rule r = rule("tunnel core", Rule::Match::Mark, true);
    r.mark = policy.coreMark;
    rules.push_back(std::move(r));
  }
  rules.push_back(rule("tunnel adapter", Rule::Match::Tunnel, true));
  addDns(rules, policy.tunnel);
  if (policy.allowLan) {
    for (const Prefix& p : LanPrefixes()) {
      Rule r = rule("lan " + p.text, Rule::Match::Lan, true);
      r.family = p.family;
      r.prefix = p;
      rules.push_back(std::move(r));
    }
  }
  // One rule per family, because the server ports differ.
  for (Family f : {Family::V4, Family::V6}) {
    Rule r = rule("dhcp", Rule::Match::Dhcp, true);
    r.family = f;
    rules.push_back(std::move(r));
  }
  rules.push_back(rule("neighbour discovery", Rule::Match::NeighbourDiscovery, true));
  // Must stay last: it matches every packet, so a rule after it would never be reached.
  rules.push_back(rule("block", Rule::Match::All, false));
  return rules;
}

}  // namespace tw::killswitch
