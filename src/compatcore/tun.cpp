#include "compatcore/tun.h"

#include <arpa/inet.h>

#include <utility>

#include "compatcore/allowlist.h"
#include "compatcore/texts.h"
#include "util/text.h"

namespace tw::compatcore {

namespace {

using ojson::Array;
using ojson::Object;
using ojson::Value;

// The process matchers that stand for the core itself.
constexpr std::string_view kCoreProcesses[] = {"self/", "xray/"};

bool isIp4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool isIp6(const std::string& text) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

std::string addressPart(const std::string& prefix) {
  return prefix.substr(0, prefix.find('/'));
}

// The texts of a list member of the settings; a member that is not a list of texts is refused.
Result<std::vector<std::string>> texts(Object& settings, std::string_view name,
                                       const std::string& owner) {
  std::vector<std::string> out;
  Value* v = findFolded(settings, name);
  if (!v || v->isNull()) return out;
  if (!v->isArray()) return refuse(texts::owned(owner, texts::tunSetting(name)));
  for (const Value& item : v->asArray()) {
    if (!item.isString()) return refuse(texts::owned(owner, texts::tunSetting(name)));
    out.push_back(trim(item.asString()));
  }
  return out;
}

// IPv4 entries are carried; an IPv6 one is refused where dropping it would let traffic pass the
// tunnel (a route), and left out where it only names an address of the interface or a resolver
// the adapter cannot answer on.
Result<std::vector<std::string>> ip4Only(const std::vector<std::string>& entries,
                                         std::string_view name, bool refuseIp6,
                                         const std::string& owner) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    const std::string address = addressPart(e);
    if (isIp4(address)) {
      out.push_back(e);
    } else if (!isIp6(address) || refuseIp6) {
      return refuse(texts::owned(owner, texts::tunValue(name, e)));
    }
  }
  return out;
}

Result<tunadapter::Options> planOf(Object& inbound, const std::string& owner) {
  tunadapter::Options plan;
  Object none;
  Value* s = findFolded(inbound, "settings");
  Object& settings = s && s->isObject() ? s->asObject() : none;
  if (Value* name = findFolded(settings, "name"); name && name->isString())
    plan.name = name->asString();
  if (plan.name.empty() || plan.name.size() > 15 ||
      plan.name.find_first_of("/ \t") != std::string::npos)
    return refuse(texts::owned(owner, texts::tunValue("name", plan.name)));
  if (Value* mtu = findFolded(settings, "mtu"); mtu && !mtu->isNull()) {
    int64_t v = 0;
    if (!mtu->isNumber() || !parseInt64(mtu->asNumber().text, &v) || v < 576 || v > 65535)
      return refuse(texts::owned(owner, texts::tunSetting("mtu")));
    plan.mtu = int(v);
  }
  auto gateway = texts(settings, "gateway", owner);
  if (!gateway) return gateway.error();
  auto dns = texts(settings, "dns", owner);
  if (!dns) return dns.error();
  auto routes = texts(settings, "autoSystemRoutingTable", owner);
  if (!routes) return routes.error();
  auto a = ip4Only(*gateway, "gateway", false, owner);
  if (!a) return a.error();
  auto d = ip4Only(*dns, "dns", false, owner);
  if (!d) return d.error();
  auto r = ip4Only(*routes, "autoSystemRoutingTable", true, owner);
  if (!r) return r.error();
  plan.addresses = std::move(*a);
  plan.dns = std::move(*d);
  plan.routes = std::move(*r);
  return plan;
}

// The SOCKS5 inbound that stands in for the TUN inbound: its tag, so the rules for traffic
// from the tunnel still apply; its sniffing, less "routeOnly", which v2ray lacks (a sniffed name
// then also becomes the destination, which the proxy resolves).
Object loopbackInbound(Object& tun, const TunLoopback& loopback) {
  Object in{{"listen", "127.0.0.1"},
            {"port", Value(loopback.port)},
            {"protocol", "socks"},
            {"settings",
             Object{{"auth", "password"},
                    {"accounts", Array{Object{{"pass", loopback.pass}, {"user", loopback.user}}}},
                    {"ip", "127.0.0.1"},
                    {"udp", true}}}};
  if (Value* tag = findFolded(tun, "tag")) in["tag"] = *tag;
  if (Value* sniffing = findFolded(tun, "sniffing"); sniffing && sniffing->isObject()) {
    Object kept = sniffing->asObject();
    erase_if(kept, [](const auto& m) { return equalsFoldAscii(m.first, "routeOnly"); });
    in["sniffing"] = std::move(kept);
  }
  return in;
}

Object& objectIn(Object& o, std::string_view name) {
  Value* v = findFolded(o, name);
  if (!v || !v->isObject()) {
    o[std::string(name)] = Object{};
    v = findFolded(o, name);
  }
  return v->asObject();
}

void markOutbounds(Object& config) {
  Value* outbounds = findFolded(config, "outbounds");
  if (!outbounds || !outbounds->isArray()) return;
  for (Value& b : outbounds->asArray()) {
    if (!b.isObject()) continue;
    Object& sockopt = objectIn(objectIn(b.asObject(), "streamSettings"), "sockopt");
    erase_if(sockopt, [](const auto& m) { return equalsFoldAscii(m.first, "mark"); });
    sockopt["mark"] = Value(int64_t(tunadapter::kMark));
  }
}

bool onlyCoreProcesses(const Value& process) {
  auto isCore = [](const Value& v) {
    if (!v.isString()) return false;
    for (std::string_view c : kCoreProcesses)
      if (v.asString() == c) return true;
    return false;
  };
  if (process.isString()) return isCore(process);
  if (!process.isArray() || process.asArray().empty()) return false;
  for (const Value& v : process.asArray())
    if (!isCore(v)) return false;
  return true;
}

Status translateProcessRules(Object& config) {
  Value* routing = findFolded(config, "routing");
  Value* rules =
      routing && routing->isObject() ? findFolded(routing->asObject(), "rules") : nullptr;
  if (!rules || !rules->isArray()) return {};
  Array kept;
  for (Value& rule : rules->asArray()) {
    Value* process = rule.isObject() ? findFolded(rule.asObject(), "process") : nullptr;
    if (!process || isEmpty(*process)) {
      kept.push_back(std::move(rule));
      continue;
    }
    if (!onlyCoreProcesses(*process))
      return refuse(texts::owned(texts::kOwnerConfig, texts::kProcessRule));
  }
  *rules = Value(std::move(kept));
  return {};
}

}  // namespace

Result<std::optional<tunadapter::Options>> TakeTun(Object& config, const TunLoopback& loopback) {
  Value* inbounds = findFolded(config, "inbounds");
  if (!inbounds || !inbounds->isArray()) return std::optional<tunadapter::Options>();
  std::optional<tunadapter::Options> plan;
  for (Value& b : inbounds->asArray()) {
    if (!b.isObject()) continue;
    Object& in = b.asObject();
    const Value* protocol = findFolded(in, "protocol");
    if (!protocol || !protocol->isString() || asciiLower(protocol->asString()) != "tun") continue;
    const Value* tag = findFolded(in, "tag");
    const std::string owner =
        std::string(texts::kOwnerInbound) +
        (tag && tag->isString() && !tag->asString().empty() ? " \"" + tag->asString() + "\"" : "");
    if (plan) return refuse(texts::owned(owner, texts::kSecondTun));
    auto p = planOf(in, owner);
    if (!p) return p.error();
    plan = std::move(*p);
    plan->socksPort = loopback.port;
    plan->user = loopback.user;
    plan->pass = loopback.pass;
    b = Value(loopbackInbound(in, loopback));
  }
  if (!plan) return plan;
  TW_TRY(translateProcessRules(config));
  markOutbounds(config);
  return plan;
}

}  // namespace tw::compatcore
