#include "compatcore/compat.h"

#include <optional>
#include <set>
#include <utility>

#include "compatcore/allowlist.h"
#include "compatcore/texts.h"
#include "ojson/ojson.h"
#include "util/text.h"

namespace tw::compatcore {

namespace {

using ojson::Array;
using ojson::Object;
using ojson::Value;

const std::set<std::string, std::less<>> kNetworks = {"tcp",  "kcp", "mkcp", "ws", "websocket",
                                                      "http", "h2",  "quic", "ds", "domainsocket"};
const std::set<std::string, std::less<>> kShadowsocksMethods = {
    "aes-128-gcm", "aes-256-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305", "none", "plain"};
// What v2ray's freedom outbound reads as a domain strategy, in lower case; anything else is
// "AsIs" to it.
const std::set<std::string, std::less<>> kDomainStrategies = {
    "asis",    "useip",  "use_ip",  "useip4",   "useipv4",   "use_ipv4", "use_ip_v4",
    "use_ip4", "useip6", "useipv6", "use_ipv6", "use_ip_v6", "use_ip6"};
// DNS servers v2ray asks in the way their scheme says; an address with another scheme it asks
// over plain UDP.
const char* const kDnsSchemes[] = {"https://", "https+local://"};
// Keys of the old configuration form that v2ray still reads beside "inbounds" and "outbounds".
const char* const kLegacyKeys[] = {"port", "inbound", "inboundDetour", "outbound",
                                   "outboundDetour"};

// The member under a name that folds to the one given, taken out of the object.
std::optional<Value> takeFolded(Object& o, std::string_view name) {
  const std::string folded = foldCase(name);
  for (auto it = o.begin(); it != o.end(); ++it)
    if (foldCase(it->first) == folded) {
      Value v = std::move(it->second);
      o.erase(it);
      return v;
    }
  return std::nullopt;
}

// ---- Values v2ray would read differently from what they ask for.

Status checkNetwork(Object& stream, const Where& w) {
  auto it = stream.find("network");
  if (it == stream.end() || !it->second.isString()) return okStatus();
  std::string network = asciiLower(it->second.asString());
  if (network == "raw") {
    // Xray's new name of plain TCP; the settings block moves with it.
    it->second = Value("tcp");
    if (auto raw = takeFolded(stream, "rawSettings"); raw && !isEmpty(*raw)) {
      auto tcp = stream.find("tcpSettings");
      if (tcp != stream.end() && !isEmpty(tcp->second))
        return refuse(texts::owned(w.owner, texts::kBothRawAndTCP));
      stream["tcpSettings"] = std::move(*raw);
    }
    network = "tcp";
  }
  if (!network.empty() && !kNetworks.count(network))
    return refuse(texts::unsupported(w.owner, texts::kTransport, network));
  return okStatus();
}

// v2ray takes "tls" in any letter case and runs every other value without protection.
Status checkSecurity(const Object& stream, const Where& w) {
  auto it = stream.find("security");
  if (it == stream.end() || !it->second.isString()) return okStatus();
  const std::string security = foldCase(it->second.asString());
  if (security.empty() || security == "none" || security == "tls") return okStatus();
  return refuse(texts::unsupportedSecurity(w.owner, it->second.asString()));
}

Status checkStream(Object& stream, const Where& w) {
  if (findFolded(stream, "finalmask")) return refuse(texts::owned(w.owner, texts::kNoFinalmask));
  TW_TRY(checkNetwork(stream, w));
  return checkSecurity(stream, w);
}

// A VLESS user: a flow (XTLS) would be dropped silently.
Status checkVlessUser(Object& user, const Where& w) {
  if (auto it = user.find("flow"); it != user.end() && !isEmpty(it->second))
    return refuse(texts::unsupported(w.owner, texts::kFlow, ojson::Stringify(it->second)));
  std::string enc = ojson::StringOr(user, "encryption", "none");
  if (enc != "none") return refuse(texts::unsupported(w.owner, texts::kVLESSEncryption, enc));
  return okStatus();
}

Status checkMethod(Object& o, const Where& w) {
  std::string method = asciiLower(ojson::String(o, "method"));
  if (!method.empty() && !kShadowsocksMethods.count(method))
    return refuse(texts::unsupported(w.owner, texts::kShadowsocksMethod, method));
  return okStatus();
}

// v2ray knows "http" and "tls" sniffing (and "fakedns"), and fails on the rest; where dropping
// QUIC would cost a rule, blockUnsniffedQuic has sent that traffic nowhere.
Status adaptSniffing(Object& sniffing, const Where&) {
  auto d = sniffing.find("destOverride");
  if (d == sniffing.end() || !d->second.isArray()) return okStatus();
  Array kept;
  for (const auto& v : d->second.asArray()) {
    const std::string kind = v.isString() ? asciiLower(v.asString()) : std::string();
    if (kind == "http" || kind == "tls" || kind == "fakedns") kept.push_back(v);
  }
  d->second = Value(std::move(kept));
  return okStatus();
}

// v2ray sends the legacy VMess header whenever a user has an alterId above 0, and servers of
// the other core accept only the AEAD one, which v2ray sends for alterId 0.
Status aeadHeader(Object& user, const Where&) {
  if (auto it = user.find("alterId"); it != user.end()) it->second = Value(ojson::Number{"0"});
  return okStatus();
}

// v2ray goes on with "AsIs" for a strategy it does not know (Xray's "ForceIPv4" among them).
Status checkDomainStrategy(Object& freedom, const Where& w) {
  auto it = freedom.find("domainStrategy");
  if (it == freedom.end() || !it->second.isString()) return okStatus();
  const std::string strategy = toLower(it->second.asString());
  if (strategy.empty() || kDomainStrategies.count(strategy)) return okStatus();
  return refuse(texts::unsupported(w.owner, texts::kDomainStrategy, it->second.asString()));
}

// v2ray asks every server it has no scheme for over plain UDP, "tcp://" ones included.
Status checkDnsServer(Value& server, const Where& w) {
  const Value* address = server.isObject() ? findFolded(server.asObject(), "address") : &server;
  if (!address || !address->isString()) return okStatus();
  const std::string& text = address->asString();
  if (text.find("://") == std::string::npos) return okStatus();
  for (const char* scheme : kDnsSchemes)
    if (startsWith(text, scheme)) return okStatus();
  return refuse(texts::unsupported(w.owner, texts::kDnsServer, text));
}

Status checkDns(Object& dns, const Where& w) {
  auto it = dns.find("servers");
  if (it == dns.end() || !it->second.isArray()) return okStatus();
  for (Value& server : it->second.asArray()) TW_TRY(checkDnsServer(server, w));
  return okStatus();
}

// ---- What v2ray 4.34 reads, object by object.

using M = Member;
constexpr Take kObject = Take::Object;
constexpr Take kObjects = Take::Objects;

const Shape kAccount{{{"user"}, {"pass"}}};
const Shape kAccountUser{{{"user"}, {"pass"}, {"email"}, {"level"}}};
const Shape kVmessUser{{{"id"}, {"alterId"}, {"security"}, {"email"}, {"level"}}};
const Shape kVlessUser{{{"id"}, {"flow"}, {"encryption"}, {"email"}, {"level"}}, checkVlessUser};
const Shape kTrojanUser{{{"password"}, {"email"}, {"level"}}};
const Shape kFallback{{{"alpn"}, {"path"}, {"type"}, {"dest"}, {"xver"}}};
const Shape kVmessDefault{{{"level"}, {"alterId"}}};
const Shape kVmessDetour{{{"to"}}};

const Shape kSocksIn{
    {{"auth"}, M{"accounts", kObjects, &kAccount}, {"udp"}, {"ip"}, {"timeout"}, {"userLevel"}}};
const Shape kHttpIn{
    {{"timeout"}, M{"accounts", kObjects, &kAccount}, {"allowTransparent"}, {"userLevel"}}};
const Shape kDokodemoIn{
    {{"address"}, {"port"}, {"network"}, {"timeout"}, {"followRedirect"}, {"userLevel"}}};
const Shape kVmessIn{{M{"clients", kObjects, &kVmessUser},
                      M{"default", kObject, &kVmessDefault},
                      M{"detour", kObject, &kVmessDetour},
                      {"disableInsecureEncryption"}}};
const Shape kVlessIn{
    {M{"clients", kObjects, &kVlessUser}, {"decryption"}, M{"fallbacks", kObjects, &kFallback}}};
const Shape kTrojanIn{{M{"clients", kObjects, &kTrojanUser}, M{"fallbacks", kObjects, &kFallback}}};
const Shape kShadowsocksIn{{{"method"}, {"password"}, {"email"}, {"level"}, {"network"}, {"udp"}},
                           checkMethod};

const Shape kFreedom{{{"domainStrategy"}, {"redirect"}, {"timeout"}, {"userLevel"}},
                     checkDomainStrategy};
// Blackhole responses and packet headers: a type alone.
const Shape kTyped{{{"type"}}};
const Shape kBlackhole{{M{"response", kObject, &kTyped}}};
const Shape kDnsOut{{{"network"}, {"address"}, {"port"}}};
const Shape kVmessOutUser{kVmessUser.members, aeadHeader};
const Shape kVmessServer{{{"address"}, {"port"}, M{"users", kObjects, &kVmessOutUser}}};
const Shape kVmessOut{{M{"vnext", kObjects, &kVmessServer}}};
const Shape kVlessServer{{{"address"}, {"port"}, M{"users", kObjects, &kVlessUser}}};
const Shape kVlessOut{{M{"vnext", kObjects, &kVlessServer}}};
const Shape kTrojanServer{{{"address"}, {"port"}, {"password"}, {"email"}, {"level"}}};
const Shape kTrojanOut{{M{"servers", kObjects, &kTrojanServer}}};
const Shape kShadowsocksServer{
    {{"address"}, {"port"}, {"method"}, {"password"}, {"email"}, {"level"}, {"ota"}}, checkMethod};
const Shape kShadowsocksOut{{M{"servers", kObjects, &kShadowsocksServer}}};
const Shape kProxyServer{{{"address"}, {"port"}, M{"users", kObjects, &kAccountUser}}};
const Shape kProxyOut{{M{"servers", kObjects, &kProxyServer}}};

const Shape kHttpRequest{{{"version"}, {"method"}, {"path"}, {"headers"}}};
const Shape kHttpResponse{{{"version"}, {"status"}, {"reason"}, {"headers"}}};
const Shape kTcpHeader{
    {{"type"}, M{"request", kObject, &kHttpRequest}, M{"response", kObject, &kHttpResponse}}};
const Shape kTcp{{M{"header", kObject, &kTcpHeader}, {"acceptProxyProtocol"}}};
const Shape kKcp{{{"mtu"},
                  {"tti"},
                  {"uplinkCapacity"},
                  {"downlinkCapacity"},
                  {"congestion"},
                  {"readBufferSize"},
                  {"writeBufferSize"},
                  M{"header", kObject, &kTyped},
                  {"seed"}}};
const Shape kWs{{{"path"}, {"headers"}, {"acceptProxyProtocol"}}};
const Shape kH2{{{"host"}, {"path"}}};
const Shape kQuic{{{"security"}, {"key"}, M{"header", kObject, &kTyped}}};
const Shape kDomainSocket{{{"path"}, {"abstract"}, {"padding"}}};
const Shape kSockopt{{{"mark"}, {"tcpFastOpen"}, {"tproxy"}, {"acceptProxyProtocol"}}};
const Shape kCertificate{{{"certificateFile"}, {"certificate"}, {"keyFile"}, {"key"}, {"usage"}}};
// "fingerprint" shapes the client's hello (uTLS in Xray); without it v2ray sends Go's own hello
// and verifies the server exactly as asked, so nothing of the protection is lost.
const Shape kTls{{{"serverName"},
                  {"allowInsecure"},
                  {"alpn"},
                  M{"certificates", kObjects, &kCertificate},
                  {"disableSystemRoot"},
                  {"enableSessionResumption"},
                  M{"fingerprint", Take::Ignored}}};

// The transport blocks, read both in a stream and in the top-level "transport".
std::vector<Member> withTransports(std::vector<Member> members) {
  for (const Member& m :
       {M{"tcpSettings", kObject, &kTcp}, M{"kcpSettings", kObject, &kKcp},
        M{"wsSettings", kObject, &kWs}, M{"httpSettings", kObject, &kH2},
        M{"dsSettings", kObject, &kDomainSocket}, M{"quicSettings", kObject, &kQuic}})
    members.push_back(m);
  return members;
}

const Shape kTransport{withTransports({})};
const Shape kStream{withTransports({{"network"},
                                    {"security"},
                                    M{"tlsSettings", kObject, &kTls},
                                    M{"sockopt", kObject, &kSockopt}}),
                    checkStream};

const Shape kSniffing{{{"enabled"}, {"destOverride"}}, adaptSniffing};
const Shape kAllocate{{{"strategy"}, {"refresh"}, {"concurrency"}}};
const Shape kProxySettings{{{"tag"}}};
const Shape kMux{{{"enabled"}, {"concurrency"}}};

const std::pair<std::string_view, const Shape*> kInboundProtocols[] = {
    {"socks", &kSocksIn},
    {"http", &kHttpIn},
    {"dokodemo-door", &kDokodemoIn},
    {"vmess", &kVmessIn},
    {"vless", &kVlessIn},
    {"trojan", &kTrojanIn},
    {"shadowsocks", &kShadowsocksIn}};
const std::pair<std::string_view, const Shape*> kOutboundProtocols[] = {
    {"freedom", &kFreedom}, {"blackhole", &kBlackhole},
    {"dns", &kDnsOut},      {"vmess", &kVmessOut},
    {"vless", &kVlessOut},  {"trojan", &kTrojanOut},
    {"socks", &kProxyOut},  {"shadowsocks", &kShadowsocksOut},
    {"http", &kProxyOut}};

template <size_t N>
const Shape* settingsOf(const std::pair<std::string_view, const Shape*> (&table)[N],
                        const std::string& protocol) {
  for (const auto& [name, shape] : table)
    if (name == protocol) return shape;
  return nullptr;
}

template <size_t N>
Status checkBound(Object& bound, const std::pair<std::string_view, const Shape*> (&table)[N],
                  const Where& w) {
  const std::string written = ojson::String(bound, "protocol");
  const Shape* settings = settingsOf(table, asciiLower(written));
  if (!settings) return refuse(texts::unsupported(w.owner, texts::kProtocol, written));
  if (auto it = bound.find("settings"); it != bound.end() && it->second.isObject())
    return checkObject(it->second.asObject(), *settings, w.in("settings"));
  return okStatus();
}

Status checkInbound(Object& bound, const Where& w) {
  return checkBound(bound, kInboundProtocols, w);
}

Status checkOutbound(Object& bound, const Where& w) {
  return checkBound(bound, kOutboundProtocols, w);
}

const Shape kInbound{{{"tag"},
                      {"protocol"},
                      {"port"},
                      {"listen"},
                      {"settings"},
                      M{"streamSettings", kObject, &kStream},
                      M{"sniffing", kObject, &kSniffing},
                      M{"allocate", kObject, &kAllocate}},
                     checkInbound};
const Shape kOutbound{{{"tag"},
                       {"protocol"},
                       {"sendThrough"},
                       {"settings"},
                       M{"streamSettings", kObject, &kStream},
                       M{"proxySettings", kObject, &kProxySettings},
                       M{"mux", kObject, &kMux}},
                      checkOutbound};

// "ruleTag" only names the rule for the log; without it the rule matches the same traffic.
const Shape kRule{{{"type"},
                   {"outboundTag"},
                   {"balancerTag"},
                   {"domain"},
                   {"domains"},
                   {"ip"},
                   {"port"},
                   {"network"},
                   {"source"},
                   {"sourcePort"},
                   {"user"},
                   {"inboundTag"},
                   {"protocol"},
                   {"attrs"},
                   M{"ruleTag", Take::Ignored}}};
// v2ray picks among a balancer's members at random: a "strategy" it skips changes which of the
// selected proxies carries a connection, never whether one does.
const Shape kBalancer{{{"tag"}, {"selector"}, M{"strategy", Take::Ignored}}};
const Shape kRouting{
    {{"domainStrategy"}, M{"rules", kObjects, &kRule}, M{"balancers", kObjects, &kBalancer}}};

const Shape kDnsServer{{{"address"}, {"port"}, {"domains"}, {"expectIps"}, {"clientIp"}}};
// "queryStrategy" limits the address families asked for; v2ray asks for both, which changes
// no protection.
const Shape kDns{{M{"servers", kObjects, &kDnsServer},
                  {"hosts"},
                  {"clientIp"},
                  {"tag"},
                  M{"queryStrategy", Take::Ignored}},
                 checkDns};

const Shape kPolicyLevel{{{"handshake"},
                          {"connIdle"},
                          {"uplinkOnly"},
                          {"downlinkOnly"},
                          {"statsUserUplink"},
                          {"statsUserDownlink"},
                          {"bufferSize"}}};
const Shape kPolicySystem{{{"statsInboundUplink"},
                           {"statsInboundDownlink"},
                           {"statsOutboundUplink"},
                           {"statsOutboundDownlink"}}};
const Shape kPolicy{{M{"levels", Take::Map, &kPolicyLevel}, M{"system", kObject, &kPolicySystem}}};
const Shape kLog{{{"access"}, {"error"}, {"loglevel"}}};
const Shape kApi{{{"tag"}, {"services"}}};
const Shape kStats{{}};
const Shape kPortal{{{"tag"}, {"domain"}}};
const Shape kReverse{{M{"bridges", kObjects, &kPortal}, M{"portals", kObjects, &kPortal}}};

std::string owner(const Object& bound, std::string_view kind) {
  const Value* tag = ojson::FindFold(bound, "tag");
  std::string name = tag && tag->isString() ? tag->asString() : std::string();
  return name.empty() ? std::string(kind) : std::string(kind) + " \"" + name + "\"";
}

Status checkBounds(Object& config, std::string_view key, const Shape& shape,
                   std::string_view kind) {
  auto it = config.find(std::string(key));
  if (it == config.end() || !it->second.isArray()) return okStatus();
  for (auto& b : it->second.asArray())
    if (b.isObject()) TW_TRY(checkObject(b.asObject(), shape, {owner(b.asObject(), kind), ""}));
  return okStatus();
}

// Whether a routing rule matches on what a sniffer finds: the domain or the protocol.
bool rulesReadSniffing(Object& config) {
  Value* routing = findFolded(config, "routing");
  Value* rules =
      routing && routing->isObject() ? findFolded(routing->asObject(), "rules") : nullptr;
  if (!rules || !rules->isArray()) return false;
  for (Value& rule : rules->asArray())
    for (const char* name : {"domain", "domains", "protocol"})
      if (Value* v = rule.isObject() ? findFolded(rule.asObject(), name) : nullptr;
          v && !isEmpty(*v))
        return true;
  return false;
}

bool sniffsQuic(Object& inbound) {
  Value* sniffing = findFolded(inbound, "sniffing");
  if (!sniffing || !sniffing->isObject()) return false;
  const Value* enabled = findFolded(sniffing->asObject(), "enabled");
  const Value* kinds = findFolded(sniffing->asObject(), "destOverride");
  if (!enabled || !enabled->isBool() || !enabled->asBool() || !kinds || !kinds->isArray())
    return false;
  for (const Value& kind : kinds->asArray())
    if (kind.isString() && asciiLower(kind.asString()) == "quic") return true;
  return false;
}

// A tag no outbound of the configuration has.
std::string freeTag(Array& outbounds, std::string tag) {
  for (bool taken = true; taken; tag += "-") {
    taken = false;
    for (Value& b : outbounds)
      if (const Value* t = b.isObject() ? findFolded(b.asObject(), "tag") : nullptr)
        taken = taken || (t->isString() && t->asString() == tag);
    if (!taken) return tag;
  }
  return tag;
}

// v2ray cannot sniff QUIC, so its sniffing goes. That loses nothing unless a rule matches on what
// the sniffer finds: QUIC traffic would pass such a rule by. There QUIC from the inbounds that
// asked to sniff it (UDP to port 443) goes nowhere instead, and browsers fall back to TLS over
// TCP, which v2ray sniffs.
Status blockUnsniffedQuic(Object& config) {
  auto in = config.find("inbounds");
  if (in == config.end() || !in->second.isArray() || !rulesReadSniffing(config)) return okStatus();
  Array tags;
  for (Value& bound : in->second.asArray()) {
    if (!bound.isObject() || !sniffsQuic(bound.asObject())) continue;
    const Value* tag = findFolded(bound.asObject(), "tag");
    if (!tag || !tag->isString() || tag->asString().empty())
      return refuse(texts::owned(texts::kOwnerInbound, texts::kQuicSniffingUntagged));
    tags.push_back(*tag);
  }
  if (tags.empty()) return okStatus();
  Value& outbounds = config["outbounds"];
  if (!outbounds.isArray()) outbounds = Value(Array{});
  const std::string sink = freeTag(outbounds.asArray(), "quic-unsniffed");
  outbounds.asArray().push_back(Value(Object{{"tag", sink}, {"protocol", "blackhole"}}));
  Array& rules = findFolded(findFolded(config, "routing")->asObject(), "rules")->asArray();
  rules.insert(rules.begin(), Value(Object{{"type", "field"},
                                           {"inboundTag", Value(std::move(tags))},
                                           {"network", "udp"},
                                           {"port", "443"},
                                           {"outboundTag", sink}}));
  return okStatus();
}

Status checkConfig(Object& config, const Where&) {
  for (const char* key : kLegacyKeys)
    if (findFolded(config, key)) return refuse(texts::legacyKey(key));
  TW_TRY(blockUnsniffedQuic(config));
  TW_TRY(checkBounds(config, "inbounds", kInbound, texts::kOwnerInbound));
  return checkBounds(config, "outbounds", kOutbound, texts::kOwnerOutbound);
}

// Xray's "metrics" and observatories have no counterpart in v2ray: statistics and balancer
// observation just stay empty.
const Shape kConfig{{M{"log", kObject, &kLog},
                     M{"routing", kObject, &kRouting},
                     M{"dns", kObject, &kDns},
                     {"inbounds"},
                     {"outbounds"},
                     M{"transport", kObject, &kTransport},
                     M{"policy", kObject, &kPolicy},
                     M{"api", kObject, &kApi},
                     M{"stats", kObject, &kStats},
                     M{"reverse", kObject, &kReverse},
                     M{"metrics", Take::Ignored},
                     M{"observatory", Take::Ignored},
                     M{"burstObservatory", Take::Ignored}},
                    checkConfig};

}  // namespace

Result<std::string> Adapt(std::string_view configText) {
  auto root = ojson::DecodeObject(configText);
  if (!root) return root.error().wrap(texts::kConfigUnreadable);
  TW_TRY(refuseRepeatedNames(configText));
  Value whole(std::move(*root));
  TW_TRY(checkObject(whole.asObject(), kConfig, {texts::kOwnerConfig, ""}));
  return ojson::Encode(whole, "  ");
}

std::string VersionText() {
  return texts::kVersion;
}

}  // namespace tw::compatcore
