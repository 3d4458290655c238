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
// Keys of the old configuration form that v2ray still reads beside "inbounds" and "outbounds".
const char* const kLegacyKeys[] = {"port", "inbound", "inboundDetour", "outbound",
                                   "outboundDetour"};

// The member under a name that folds to the one given, taken out of the object.
std::optional<Value> takeFolded(Object& o, std::string_view name) {
  const std::string folded = foldName(name);
  for (auto it = o.begin(); it != o.end(); ++it)
    if (foldName(it->first) == folded) {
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
  const std::string security = foldName(it->second.asString());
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

// v2ray knows "http" and "tls" sniffing (and "fakedns"), and fails on the rest.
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

const Shape kFreedom{{{"domainStrategy"}, {"redirect"}, {"timeout"}, {"userLevel"}}};
// Blackhole responses and packet headers: a type alone.
const Shape kTyped{{{"type"}}};
const Shape kBlackhole{{M{"response", kObject, &kTyped}}};
const Shape kDnsOut{{{"network"}, {"address"}, {"port"}}};
const Shape kVmessServer{{{"address"}, {"port"}, M{"users", kObjects, &kVmessUser}}};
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
                  M{"queryStrategy", Take::Ignored}}};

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

Status checkConfig(Object& config, const Where&) {
  for (const char* key : kLegacyKeys)
    if (findFolded(config, key)) return refuse(texts::legacyKey(key));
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
  Value whole(std::move(*root));
  TW_TRY(refuseCaseTwins(whole));
  TW_TRY(checkObject(whole.asObject(), kConfig, {texts::kOwnerConfig, ""}));
  return ojson::Encode(whole, "  ");
}

std::string VersionText() {
  return texts::kVersion;
}

}  // namespace tw::compatcore
