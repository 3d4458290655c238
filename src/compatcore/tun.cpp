#include "compatcore/tun.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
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

// Entries that are addresses (with a length, for a prefix) are carried; anything else is refused.
Status checkAddresses(const std::vector<std::string>& entries, std::string_view name,
                      const std::string& owner) {
  for (const std::string& e : entries) {
    const std::string address = addressPart(e);
    if (!isIp4(address) && !isIp6(address))
      return refuse(texts::owned(owner, texts::tunValue(name, e)));
  }
  return {};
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
  TW_TRY(checkAddresses(*gateway, "gateway", owner));
  TW_TRY(checkAddresses(*dns, "dns", owner));
  TW_TRY(checkAddresses(*routes, "autoSystemRoutingTable", owner));
  plan.addresses = std::move(*gateway);
  plan.dns = std::move(*dns);
  plan.routes = std::move(*routes);
  return plan;
}

// The SOCKS5 inbound that stands in for the TUN inbound: its tag, so the rules for traffic
// from the tunnel still apply; its sniffing, less "routeOnly", which v2ray lacks (a sniffed name
// then also becomes the destination, which the proxy resolves).
Object loopbackInbound(Object& tun, const TunLoopback& loopback, int port) {
  Object in{{"listen", "127.0.0.1"},
            {"port", Value(port)},
            {"protocol", "socks"},
            {"settings",
             Object{{"auth", "password"},
                    {"accounts", Array{Object{{"pass", loopback.pass}, {"user", loopback.user}}}},
                    {"ip", "127.0.0.1"},
                    {"udp", true}}}};
  if (Value* tag = findFolded(tun, "tag")) in["tag"] = *tag;
  if (Value* sniffing = findFolded(tun, "sniffing"); sniffing && sniffing->isObject()) {
    Object kept = sniffing->asObject();
    eraseFolded(kept, "routeOnly");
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
    eraseFolded(sockopt, "mark");
    sockopt["mark"] = Value(int64_t(tunadapter::kMark));
  }
}

bool isCoreProcess(const std::string& p) {
  for (std::string_view c : kCoreProcesses)
    if (p == c) return true;
  return false;
}

// The programs of a rule's "process" member, without the core's own matchers, sorted; nullopt
// when an entry is not a text.
std::optional<std::vector<std::string>> programsOf(const Value& process) {
  std::vector<std::string> out;
  auto add = [&](const Value& v) {
    if (!v.isString()) return false;
    std::string p = trim(v.asString());
    if (!p.empty() && !isCoreProcess(p)) out.push_back(std::move(p));
    return true;
  };
  if (process.isArray()) {
    for (const Value& v : process.asArray())
      if (!add(v)) return std::nullopt;
  } else if (!add(process)) {
    return std::nullopt;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The tags a rule's "inboundTag" names.
std::vector<std::string> inboundTagsOf(Object& rule) {
  std::vector<std::string> out;
  const Value* v = findFolded(rule, "inboundTag");
  if (!v) return out;
  if (v->isString()) out.push_back(v->asString());
  if (v->isArray())
    for (const Value& t : v->asArray())
      if (t.isString()) out.push_back(t.asString());
  return out;
}

void setInboundTags(Object& rule, const std::vector<std::string>& tags) {
  eraseFolded(rule, "inboundTag");
  Array list;
  for (const std::string& t : tags) list.emplace_back(t);
  rule["inboundTag"] = std::move(list);
}

// A tag no inbound has, for the inbound of the programs kept out of the tunnel.
std::string freeTag(Array& inbounds, const std::string& base) {
  for (int i = 1;; ++i) {
    std::string tag = base + (i == 1 ? "" : std::to_string(i));
    bool taken = false;
    for (Value& b : inbounds) {
      const Value* t = b.isObject() ? findFolded(b.asObject(), "tag") : nullptr;
      taken = taken || (t && t->isString() && t->asString() == tag);
    }
    if (!taken) return tag;
  }
}

// Rules by program, for what v2ray can run. The core's own processes never reach the interface
// (their connections are marked and routed past it), so their matchers go, and a rule left with
// none goes too. The other programs' connections the adapter sends to an inbound of their own: a
// rule by program over the tunnel's inbound becomes a rule by that inbound, and every other rule
// that names the tunnel's inbound names that one too, so those connections meet the same rules
// in the same order as before. Returns the programs; a rule by program for any other inbound,
// or two rules naming different programs, cannot be told apart so and is refused.
Result<std::vector<std::string>> translateProcessRules(Object& config, const std::string& tunTag,
                                                       const std::string& ownTag) {
  Value* routing = findFolded(config, "routing");
  Value* rules =
      routing && routing->isObject() ? findFolded(routing->asObject(), "rules") : nullptr;
  if (!rules || !rules->isArray()) return std::vector<std::string>{};
  const Error refused = refuse(texts::owned(texts::kOwnerConfig, texts::kProcessRule));
  std::optional<std::vector<std::string>> own;
  Array kept;
  std::vector<size_t> overTun;  // the other rules over the tunnel's inbound, in kept
  for (Value& rule : rules->asArray()) {
    if (!rule.isObject()) {
      kept.push_back(std::move(rule));
      continue;
    }
    Object& r = rule.asObject();
    const std::vector<std::string> tags = inboundTagsOf(r);
    Value* process = findFolded(r, "process");
    if (!process || isEmpty(*process)) {
      if (!tunTag.empty() && std::find(tags.begin(), tags.end(), tunTag) != tags.end())
        overTun.push_back(kept.size());
      kept.push_back(std::move(rule));
      continue;
    }
    auto programs = programsOf(*process);
    if (!programs) return refused;
    if (programs->empty()) continue;  // the core's own
    if (tunTag.empty() || tags != std::vector<std::string>{tunTag}) return refused;
    if (own && *own != *programs)
      return refuse(texts::owned(texts::kOwnerConfig, texts::kProcessRulesDiffer));
    own = std::move(*programs);
    eraseFolded(r, "process");
    setInboundTags(r, {ownTag});
    kept.push_back(std::move(rule));
  }
  if (own)
    for (size_t i : overTun) {
      Object& r = kept[i].asObject();
      std::vector<std::string> tags = inboundTagsOf(r);
      tags.push_back(ownTag);
      setInboundTags(r, tags);
    }
  *rules = Value(std::move(kept));
  return own.value_or(std::vector<std::string>{});
}

// ---- The tunnel's lookups on v2ray.
//
// v2ray has no TUN inbound to tell the core's own lookups from those that enter the interface:
// its "localhost" server asks the system resolver, which the tunnel points back into the core,
// and v2ray 4.34 ignores "skipFallback", so that server would also be asked every other name.
// Its proxies look their servers' names up with the system resolver too, past its "hosts". So
// the names pinned before the start go straight into the outbounds, "localhost" goes, and every
// other lookup takes the configuration's servers, through the tunnel.

// What the tunnel rewrite falls back to when a configuration names no DNS server.
constexpr std::string_view kFallbackDns[] = {"1.1.1.1", "8.8.8.8"};

bool isIp(const std::string& text) {
  return isIp4(text) || isIp6(text);
}

// The names (lower case) pinned to an address, each host given one address as v2ray reads them.
std::map<std::string, std::string> pinHosts(Object& dns) {
  std::map<std::string, std::string> pins;
  OneAddressPerHost(dns);
  Value* hosts = findFolded(dns, "hosts");
  if (!hosts || !hosts->isObject()) return pins;
  for (const auto& [host, address] : hosts->asObject()) {
    if (!address.isString() || !isIp(address.asString())) continue;
    std::string name = toLower(host);
    if (startsWith(name, "full:")) name.erase(0, 5);
    pins.emplace(std::move(name), address.asString());
  }
  return pins;
}

bool isLocalResolver(Value& server) {
  const Value* address = server.isObject() ? findFolded(server.asObject(), "address") : &server;
  return address && address->isString() && asciiLower(trim(address->asString())) == "localhost";
}

// The system resolver leads back into the tunnel: its entries go, and with none left (or none
// given) the tunnel's usual servers stand in, since v2ray without a server asks the system
// resolver.
void dropLocalResolver(Object& dns) {
  Value* servers = findFolded(dns, "servers");
  if (!servers || !servers->isArray()) {
    eraseFolded(dns, "servers");
    servers = &(dns["servers"] = Array{});
  }
  Array& list = servers->asArray();
  std::erase_if(list, isLocalResolver);
  if (list.empty())
    for (std::string_view s : kFallbackDns) list.emplace_back(std::string(s));
}

// The server addresses of an outbound: its own (Xray's flat form) and those of each of its
// servers.
std::vector<Value*> serverAddresses(Object& outbound) {
  std::vector<Value*> out;
  Value* settings = findFolded(outbound, "settings");
  if (!settings || !settings->isObject()) return out;
  Object& s = settings->asObject();
  if (Value* a = findFolded(s, "address")) out.push_back(a);
  for (std::string_view list : {"vnext", "servers"}) {
    Value* servers = findFolded(s, list);
    if (!servers || !servers->isArray()) continue;
    for (Value& server : servers->asArray())
      if (Value* a = server.isObject() ? findFolded(server.asObject(), "address") : nullptr)
        out.push_back(a);
  }
  return out;
}

// Sets the member to the text unless the object already gives it one.
void setUnlessGiven(Object& o, std::string_view name, Value value) {
  if (Value* given = findFolded(o, name); given && !isEmpty(*given)) return;
  eraseFolded(o, name);
  o[std::string(name)] = std::move(value);
}

// An outbound that reaches its server by address still shows the server its name where v2ray
// would have shown it the name it dialled: as the TLS server name and as the host of a WebSocket
// request, unless the configuration names another. (Its HTTP/2 requests name a host of their
// own either way.)
void keepServerName(Object& outbound, const std::string& name) {
  Object& stream = objectIn(outbound, "streamSettings");
  const Value* security = findFolded(stream, "security");
  if (security && security->isString() && asciiLower(security->asString()) == "tls")
    setUnlessGiven(objectIn(stream, "tlsSettings"), "serverName", Value(name));
  const Value* network = findFolded(stream, "network");
  const std::string net = network && network->isString() ? asciiLower(network->asString()) : "";
  if (net == "ws" || net == "websocket") {
    Object& ws = objectIn(stream, "wsSettings");
    if (Value* host = findFolded(ws, "host"); !host || isEmpty(*host))
      setUnlessGiven(objectIn(ws, "headers"), "Host", Value(name));
  }
}

// The one name an outbound's servers are given by, and the members that give it; none when they
// are given by address, or by different names, of which it could show its server only one.
struct NamedServers {
  std::string name;  // lower case, without a final dot
  std::vector<Value*> addresses;
};
std::optional<NamedServers> namedServers(Object& outbound) {
  NamedServers named;
  for (Value* a : serverAddresses(outbound)) {
    if (!a->isString() || isIp(trim(a->asString()))) continue;
    std::string name = toLower(trim(a->asString()));
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || (!named.name.empty() && name != named.name)) return std::nullopt;
    named.name = std::move(name);
    named.addresses.push_back(a);
  }
  if (named.name.empty()) return std::nullopt;
  return named;
}

// The outbounds reach their servers at the addresses pinned for their names, so no connection to
// a server waits for a lookup of its name through the interface first. A name the program could
// not pin in time (or not to an IPv4 address) is looked up now, while there is no interface yet,
// so the core's lookup of it cannot lead through the tunnel to a server it cannot reach without
// it; it is answered from "hosts" too. Outbounds of several names keep them, and their lookups
// are answered from "hosts".
void pinServers(Object& config, Object& dns, const NameLookup& lookup) {
  std::map<std::string, std::string> pins = pinHosts(dns);
  Value* outbounds = findFolded(config, "outbounds");
  if (!outbounds || !outbounds->isArray()) return;
  for (Value& b : outbounds->asArray()) {
    auto named = b.isObject() ? namedServers(b.asObject()) : std::nullopt;
    if (!named) continue;
    auto pin = pins.find(named->name);
    if (pin == pins.end() && lookup) {
      std::string ip = lookup(named->name);
      if (!isIp(ip)) continue;
      objectIn(dns, "hosts")[named->name] = ip;
      pin = pins.emplace(named->name, std::move(ip)).first;
    }
    if (pin == pins.end()) continue;
    for (Value* address : named->addresses) *address = Value(pin->second);
    keepServerName(b.asObject(), named->name);
  }
}

// The first name server of the configuration that v2ray asks over plain UDP: its address and
// port; none when every server has a scheme.
std::optional<std::pair<std::string, Value>> plainServer(Object& dns) {
  Value* servers = findFolded(dns, "servers");
  if (!servers || !servers->isArray()) return std::nullopt;
  for (Value& server : servers->asArray()) {
    Value* address = server.isObject() ? findFolded(server.asObject(), "address") : &server;
    if (!address || !address->isString() || !isIp(trim(address->asString()))) continue;
    Value* port = server.isObject() ? findFolded(server.asObject(), "port") : nullptr;
    return std::pair{trim(address->asString()), port && port->isNumber() ? *port : Value(53)};
  }
  return std::nullopt;
}

// The tag of the outbound v2ray sends what no rule names to: the first.
std::string defaultOutbound(Object& config) {
  Value* outbounds = findFolded(config, "outbounds");
  if (!outbounds || !outbounds->isArray() || outbounds->asArray().empty() ||
      !outbounds->asArray().front().isObject())
    return "";
  const Value* tag = findFolded(outbounds->asArray().front().asObject(), "tag");
  return tag && tag->isString() ? tag->asString() : "";
}

bool isDnsOutbound(Object& outbound) {
  const Value* protocol = findFolded(outbound, "protocol");
  return protocol && protocol->isString() && asciiLower(protocol->asString()) == "dns";
}

// v2ray's DNS outbound answers address lookups itself and sends a query of any other kind on to
// where it was going: the tunnel's name server, which its own connection reaches only through
// the interface, back into the core, and so on without end. Such queries go to the
// configuration's first name server instead, through the outbound everything else takes.
void forwardOtherQueries(Object& config, Object& dns) {
  const std::string via = defaultOutbound(config);
  const auto server = plainServer(dns);
  Value* outbounds = findFolded(config, "outbounds");
  if (via.empty() || !outbounds || !outbounds->isArray()) return;
  for (Value& b : outbounds->asArray()) {
    if (!b.isObject() || !isDnsOutbound(b.asObject()) || findFolded(b.asObject(), "proxySettings"))
      continue;
    Object& out = b.asObject();
    const Value* tag = findFolded(out, "tag");
    if (tag && tag->isString() && tag->asString() == via) continue;
    Object& settings = objectIn(out, "settings");
    if (server && !findFolded(settings, "address")) {
      settings["address"] = server->first;
      if (!findFolded(settings, "port")) settings["port"] = server->second;
    }
    out["proxySettings"] = Object{{"tag", via}};
  }
}

void tunnelLookups(Object& config, const NameLookup& lookup) {
  Object& dns = objectIn(config, "dns");
  dropLocalResolver(dns);
  pinServers(config, dns, lookup);
  forwardOtherQueries(config, dns);
}

}  // namespace

std::string SystemLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return "";
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  std::string v6;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        !::inet_ntop(a->ai_family, bytes, text, sizeof text))
      continue;
    if (a->ai_family == AF_INET) return text;
    if (v6.empty()) v6 = text;
  }
  return v6;
}

Result<std::optional<tunadapter::Options>> TakeTun(Object& config, const TunLoopback& loopback,
                                                   const NameLookup& lookup) {
  Value* inbounds = findFolded(config, "inbounds");
  if (!inbounds || !inbounds->isArray()) return std::optional<tunadapter::Options>();
  std::optional<tunadapter::Options> plan;
  std::string tunTag;
  Object own;
  for (Value& b : inbounds->asArray()) {
    if (!b.isObject()) continue;
    Object& in = b.asObject();
    const Value* protocol = findFolded(in, "protocol");
    if (!protocol || !protocol->isString() || asciiLower(protocol->asString()) != "tun") continue;
    const Value* tag = findFolded(in, "tag");
    tunTag = tag && tag->isString() ? tag->asString() : "";
    const std::string owner =
        std::string(texts::kOwnerInbound) + (tunTag.empty() ? "" : " \"" + tunTag + "\"");
    if (plan) return refuse(texts::owned(owner, texts::kSecondTun));
    auto p = planOf(in, owner);
    if (!p) return p.error();
    plan = std::move(*p);
    plan->socksPort = loopback.port;
    plan->user = loopback.user;
    plan->pass = loopback.pass;
    own = loopbackInbound(in, loopback, loopback.ownPort);
    b = Value(loopbackInbound(in, loopback, loopback.port));
  }
  if (!plan) return plan;
  const std::string ownTag = freeTag(inbounds->asArray(), tunTag + "-own");
  auto programs = translateProcessRules(config, tunTag, ownTag);
  if (!programs) return programs.error();
  if (!programs->empty()) {
    own["tag"] = ownTag;
    inbounds->asArray().push_back(Value(std::move(own)));
    plan->ownApps = std::move(*programs);
    plan->ownPort = loopback.ownPort;
  }
  tunnelLookups(config, lookup);
  markOutbounds(config);
  return plan;
}

}  // namespace tw::compatcore
