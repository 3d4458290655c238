#include "xrayconf/adapt.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "util/text.h"
#include "xrayconf/texts.h"

namespace tw::xrayconf {

using ojson::Array;
using ojson::Object;
using ojson::Value;

namespace {

constexpr size_t kMaxSystemResolvers = 3;
constexpr int64_t kObservatoryApiOffset = 1000;
constexpr int64_t kMaxPort = 65535;

Object* objectMember(Object& o, const std::string& name) {
  auto it = o.find(name);
  return it != o.end() && it->second.isObject() ? &it->second.asObject() : nullptr;
}

Array* arrayMember(Object& o, const std::string& name) {
  auto it = o.find(name);
  return it != o.end() && it->second.isArray() ? &it->second.asArray() : nullptr;
}

bool holdsText(const Array& a, std::string_view text) {
  return std::any_of(a.begin(), a.end(),
                     [&](const Value& v) { return v.isString() && v.asString() == text; });
}

bool holdsPiece(const std::vector<std::string>& pieces, std::string_view text) {
  return std::find(pieces.begin(), pieces.end(), text) != pieces.end();
}

// The address joined with the DNS port; IPv6 addresses go in brackets.
std::string dnsAddr(const std::string& addr) {
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:53";
  return addr + ":53";
}

// The ports come from the settings, which keep any number; a listener outside the range can
// never open, and the observation port derived from the SOCKS one must not overflow.
Status checkPorts(const Options& opts) {
  if (opts.socksPort() > kMaxPort) return Error(texts::portOutOfRange("SOCKS", opts.socksPort()));
  if (opts.HTTPPort > kMaxPort) return Error(texts::portOutOfRange("HTTP", opts.HTTPPort));
  return {};
}

// The observation API listens 1000 above the SOCKS port, a port that does not exist near the
// top of the range; the core would refuse the whole configuration for it, so there is none.
std::optional<Object> balancerDebugAPI(int64_t socksPort) {
  int64_t port = socksPort + kObservatoryApiOffset;
  if (port > kMaxPort) return std::nullopt;
  Object api;
  api.emplace("tag", "api");
  api.emplace("listen", "127.0.0.1:" + std::to_string(port));
  api.emplace("services", Array{"ObservatoryService"});
  return api;
}

// The rules written for the delivered SOCKS inbound serve the client's HTTP inbound too.
void addHTTPInboundToRules(Object& routing) {
  Array* rules = arrayMember(routing, "rules");
  if (rules == nullptr) return;
  for (Value& rule : *rules) {
    if (!rule.isObject()) continue;
    auto it = rule.asObject().find("inboundTag");
    if (it == rule.asObject().end()) continue;
    Value& tag = it->second;
    if (tag.isArray()) {
      Array& tags = tag.asArray();
      if (holdsText(tags, "socks-in") && !holdsText(tags, "http-in")) tags.emplace_back("http-in");
    } else if (tag.isString()) {
      std::vector<std::string> pieces = split(tag.asString(), ",");
      if (holdsPiece(pieces, "socks-in") && !holdsPiece(pieces, "http-in")) {
        tag.asString().append(",http-in");
      }
    }
  }
}

bool isGeoToken(const std::string& token) {
  std::string lower = toLower(token);
  return startsWith(lower, "geosite:") || startsWith(lower, "geoip:") || startsWith(lower, "ext:");
}

Array filterGeoTokens(const Array& tokens) {
  Array kept;
  for (const Value& v : tokens) {
    std::string text = ojson::Stringify(v);
    if (!isGeoToken(text)) kept.emplace_back(std::move(text));
  }
  return kept;
}

// Filters one matcher list of a rule; tells whether the rule had that matcher.
bool filterMatcher(Object& rule, const std::string& name) {
  auto it = rule.find(name);
  if (it == rule.end()) return false;
  Array kept = it->second.isArray() ? filterGeoTokens(it->second.asArray()) : Array{};
  if (kept.empty()) {
    rule.erase(it);
  } else {
    it->second = std::move(kept);
  }
  return true;
}

// Without the geo files the core refuses rules that name them.
void stripGeoRules(Object& routing) {
  Array* rules = arrayMember(routing, "rules");
  if (rules == nullptr) return;
  Array kept;
  for (Value& rule : *rules) {
    if (!rule.isObject()) continue;
    Object& r = rule.asObject();
    bool hadDomain = filterMatcher(r, "domain");
    bool hadIP = filterMatcher(r, "ip");
    bool hasMatcher = r.count("domain") > 0 || r.count("ip") > 0;
    if ((hadDomain || hadIP) && !hasMatcher) continue;
    kept.emplace_back(std::move(rule));
  }
  *rules = std::move(kept);
}

// Resolvers in the string form "prefix+scheme://host:port". Gives the additions, and the
// existing list in its cleaned form (texts, blanks dropped) that follows them.
Array stringResolvers(const Array& existing, const std::vector<std::string>& servers,
                      Array& cleaned) {
  std::string prefix;
  for (const Value& v : existing) {
    std::string text = ojson::Stringify(v);
    if (isBlank(text)) continue;
    size_t plus = text.find('+');
    if (prefix.empty() && plus != std::string::npos && !isBlank(text.substr(0, plus))) {
      prefix = text.substr(0, plus);
    }
    cleaned.emplace_back(std::move(text));
  }
  Array additions;
  if (prefix.empty()) return additions;
  for (const std::string& server : servers) {
    if (additions.size() >= kMaxSystemResolvers) break;
    Value candidate(prefix + "+udp://" + dnsAddr(server));
    if (holdsText(cleaned, candidate.asString()) || holdsText(additions, candidate.asString())) {
      continue;
    }
    additions.emplace_back(std::move(candidate));
  }
  return additions;
}

bool typeIs(const Object& o, std::string_view type) {
  return equalsFoldAscii(ojson::String(o, "type"), type);
}

// Resolvers in the object form {"type": "udp", "settings": {"addr": "host:port"}}.
Array objectResolvers(const Array& existing, const std::vector<std::string>& servers) {
  std::vector<std::string> known;
  for (const Value& v : existing) {
    if (!v.isObject() || !typeIs(v.asObject(), "udp")) continue;
    const Object* settings = ojson::ObjectOf(v.asObject(), "settings");
    known.push_back(settings != nullptr ? ojson::String(*settings, "addr") : std::string());
  }
  Array additions;
  for (const std::string& server : servers) {
    if (additions.size() >= kMaxSystemResolvers) break;
    std::string addr = dnsAddr(server);
    if (holdsPiece(known, addr)) continue;
    known.push_back(addr);
    Object settings;
    settings.emplace("addr", std::move(addr));
    Object resolver;
    resolver.emplace("type", "udp");
    resolver.emplace("settings", std::move(settings));
    additions.emplace_back(std::move(resolver));
  }
  return additions;
}

void mixLayer(Object& layer, const std::vector<std::string>& servers) {
  // Without a resolver list there is neither a prefix nor an object to take the form from.
  Object* settings = objectMember(layer, "settings");
  Array* resolvers = settings != nullptr ? arrayMember(*settings, "resolvers") : nullptr;
  if (resolvers == nullptr) return;
  bool objectForm = std::any_of(resolvers->begin(), resolvers->end(),
                                [](const Value& v) { return v.isObject(); });
  Array cleaned;
  Array additions = objectForm ? objectResolvers(*resolvers, servers)
                               : stringResolvers(*resolvers, servers, cleaned);
  if (additions.empty()) return;
  for (Value& v : objectForm ? *resolvers : cleaned) additions.emplace_back(std::move(v));
  *resolvers = std::move(additions);
}

void mixOutbounds(Object& config, resolverMixer& mixer) {
  Array* outbounds = arrayMember(config, "outbounds");
  if (outbounds == nullptr) return;
  for (Value& ob : *outbounds) {
    if (!ob.isObject()) continue;
    Object* stream = objectMember(ob.asObject(), "streamSettings");
    Object* finalmask = stream != nullptr ? objectMember(*stream, "finalmask") : nullptr;
    if (finalmask != nullptr) mixer.mix(*finalmask);
  }
}

bool hasBalancers(const Object* routing) {
  return routing != nullptr && !ojson::ArrayOf(*routing, "balancers").empty();
}

}  // namespace

const std::vector<std::string>& resolverMixer::systemDNS() {
  if (loaded_) return servers_;
  loaded_ = true;
  if (!source_) return servers_;
  for (std::string& s : source_()) {
    if (!isBlank(s)) servers_.push_back(std::move(s));
  }
  return servers_;
}

void resolverMixer::mix(Object& finalmask) {
  const std::vector<std::string>& servers = systemDNS();
  if (servers.empty()) return;
  Array* udp = arrayMember(finalmask, "udp");
  if (udp == nullptr) return;
  for (Value& layer : *udp) {
    if (layer.isObject() && typeIs(layer.asObject(), "xdns")) mixLayer(layer.asObject(), servers);
  }
}

SystemDnsSource SystemDNSMix(bool noSystemDnsMix, SystemDnsSource systemServers) {
  if (noSystemDnsMix) return {};
  return systemServers;
}

Result<std::string> SanitizeRawConfig(std::string_view raw, const Options& opts) {
  auto doc = sanitizeRawDocument(raw, opts);
  if (!doc.ok()) return doc.error();
  return encodeText(*doc);
}

Result<ojson::Value> sanitizeRawDocument(std::string_view raw, const Options& opts) {
  TW_TRY(checkPorts(opts));
  auto decoded = ojson::DecodeObject(raw);
  if (!decoded.ok()) return decoded.error().wrap(texts::kRawUnreadable);
  Object config = std::move(decoded).value();

  Object* routing = objectMember(config, "routing");
  bool balancerInfo = opts.BalancerInfo && hasBalancers(routing);

  config.insert_or_assign("log", logConfig(opts, balancerInfo ? "info" : "warning"));
  bool observed = ojson::Has(config, "observatory") || ojson::Has(config, "burstObservatory");
  auto api = balancerInfo && observed ? balancerDebugAPI(opts.socksPort()) : std::nullopt;
  if (api) {
    config.insert_or_assign("api", std::move(*api));
  } else {
    config.erase("api");
  }
  // A delivered metrics listener could sit on any address of the machine; the engine adds its
  // own on loopback when it wants one.
  config.erase("metrics");
  config.insert_or_assign("inbounds", inbounds(opts));

  if (routing != nullptr) {
    if (opts.StripGeo) stripGeoRules(*routing);
    if (opts.HTTPPort > 0) addHTTPInboundToRules(*routing);
  }

  resolverMixer mixer(opts.SystemDNS);
  mixOutbounds(config, mixer);
  return ojson::Value(std::move(config));
}

}  // namespace tw::xrayconf
