#include "compatcore/compat.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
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
// Keys of the old configuration form that v2ray still reads beside "inbounds" and "outbounds";
// an empty one asks for nothing.
const char* const kLegacyKeys[] = {"port", "inbound", "inboundDetour", "outbound",
                                   "outboundDetour"};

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

// The names of the fields v2ray 5 writes in its own form ("server_name" beside "serverName"),
// as v2ray 4.34 spells the same settings.
Value camelCased(Value v) {
  if (!v.isObject()) return v;
  Object out;
  for (auto& [name, value] : v.asObject()) {
    std::string camel;
    for (size_t i = 0; i < name.size(); ++i)
      camel += name[i] == '_' && i + 1 < name.size()
                   ? char(std::toupper(static_cast<unsigned char>(name[++i])))
                   : name[i];
    out.emplace(camel == "nextProtocol" ? "alpn" : camel, camelCased(std::move(value)));
  }
  return Value(std::move(out));
}

// v2ray 5 names the transport in "transport" and gives its settings, and those of the security,
// in one block each; v2ray 4.34 reads the block of each under its own name. A block with no
// place, or one beside the block it would take, is left to be refused.
void fromV5Form(Object& stream) {
  const Value* transport = findFolded(stream, "transport");
  if (transport && transport->isString() && !stream.count("network")) {
    stream["network"] = *transport;
    (void)takeFolded(stream, "transport");
  }
  const std::string network = asciiLower(ojson::String(stream, "network"));
  const std::pair<const char*, const char*> blocks[] = {
      {"transportSettings", network == "ws" || network == "websocket" ? "wsSettings"
                            : network == "tcp"                        ? "tcpSettings"
                            : network == "kcp" || network == "mkcp"   ? "kcpSettings"
                            : network == "h2" || network == "http"    ? "httpSettings"
                            : network == "quic"                       ? "quicSettings"
                                                                      : ""},
      {"securitySettings",
       asciiLower(ojson::String(stream, "security")) == "tls" ? "tlsSettings" : ""}};
  for (const auto& [v5, v4] : blocks) {
    const Value* block = findFolded(stream, v5);
    if (!block || !*v4 || (stream.count(v4) && !isEmpty(stream[v4]))) continue;
    stream[v4] = camelCased(*takeFolded(stream, v5));
  }
}

Status checkStream(Object& stream, const Where& w) {
  if (findFolded(stream, "finalmask")) return refuse(texts::owned(w.owner, texts::kNoFinalmask));
  fromV5Form(stream);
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
  OneAddressPerHost(dns);
  auto it = dns.find("servers");
  if (it == dns.end() || !it->second.isArray()) return okStatus();
  for (Value& server : it->second.asArray()) TW_TRY(checkDnsServer(server, w));
  return okStatus();
}

// An address to listen on, with or without a port, that only this machine reaches.
bool isLoopbackListen(std::string_view listen) {
  std::string host(listen);
  if (startsWith(host, "[")) {
    host = host.substr(1, host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host.resize(host.find(':'));
  }
  if (asciiLower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Xray's control API listens on its own address; v2ray's is reached only through an inbound the
// configuration names. Without a listener of its own the API is not there, as with "metrics": on
// loopback that hides nothing from anyone but this machine.
Status dropLoopbackListen(Object& api, const Where&) {
  auto listen = takeFolded(api, "listen");
  if (listen && !(listen->isString() && isLoopbackListen(listen->asString())))
    api.emplace("listen", std::move(*listen));
  return okStatus();
}

// v2ray 4.34 reads a rule only with "type": "field"; Xray and later v2ray take a rule without a
// type as one.
Status fieldRule(Object& rule, const Where&) {
  if (auto it = rule.find("type"); it == rule.end() || isEmpty(it->second))
    rule["type"] = Value("field");
  return okStatus();
}

// Xray reads a single server written straight into "settings"; v2ray only the list of servers
// ("vnext" with its users, or "servers").
struct FlatForm {
  std::string_view protocol;
  const char* list;
  bool users;  // the members other than the address and port describe the user
};
const FlatForm kFlatForms[] = {{"vmess", "vnext", true},
                               {"vless", "vnext", true},
                               {"trojan", "servers", false},
                               {"shadowsocks", "servers", false}};

Status nestFlatServer(Object& settings, std::string_view protocol, const Where& w) {
  const FlatForm* form = nullptr;
  for (const FlatForm& f : kFlatForms)
    if (f.protocol == protocol) form = &f;
  if (!form || !findFolded(settings, "address")) return okStatus();
  if (auto list = takeFolded(settings, form->list); list && !isEmpty(*list))
    return refuse(texts::owned(w.owner, texts::flatBesideList(form->list)));
  Object server;
  for (const char* name : {"address", "port"})
    if (auto v = takeFolded(settings, name)) server.emplace(name, std::move(*v));
  if (form->users) {
    // v2ray 5 names the user's id "uuid" in this form.
    if (!findFolded(settings, "id"))
      if (auto uuid = takeFolded(settings, "uuid")) settings.emplace("id", std::move(*uuid));
    server.emplace("users", Array{Value(std::move(settings))});
  } else {
    for (auto& [name, value] : settings) server.emplace(name, std::move(value));
  }
  settings = Object{{form->list, Array{Value(std::move(server))}}};
  return okStatus();
}

// Xray's WebSocket "host" is the Host header of the upgrade request, which v2ray takes from the
// headers. One beside a different Host header is left to be refused.
Status hostAsHeader(Object& ws, const Where&) {
  const Value* host = findFolded(ws, "host");
  if (!host || isEmpty(*host)) return okStatus();
  Value& headers = ws["headers"];
  if (isEmpty(headers)) headers = Value(Object{});
  if (!headers.isObject()) return okStatus();
  const Value* given = findFolded(headers.asObject(), "Host");
  if (given && !(*given == *host)) return okStatus();
  if (!given) headers.asObject().emplace("Host", *host);
  (void)takeFolded(ws, "host");
  return okStatus();
}

// v2ray resumes no TLS session unless "enableSessionResumption" asks it to, so asking to
// disable resumption asks for what it does anyway.
Status withoutResumption(Object& tls, const Where&) {
  auto enable = tls.find("enableSessionResumption");
  if (enable != tls.end() && !isEmpty(enable->second)) return okStatus();
  eraseFolded(tls, "disableSessionResumption");
  return okStatus();
}

// ---- What v2ray 4.34 reads, object by object.

using M = Member;
constexpr Take kObject = Take::Object;
constexpr Take kObjects = Take::Objects;

const Shape kAccount{{{"user"}, {"pass"}}};
const Shape kAccountUser{{{"user"}, {"pass"}, {"email"}, {"level"}}};
const Shape kVmessUser{{{"id"}, {"alterId"}, {"security"}, {"email"}, {"level"}}};
// VLESS has no cipher of a user's choosing: a "security" there (copied from VMess) is read by no
// core.
const Shape kVlessUser{
    {{"id"}, {"flow"}, {"encryption"}, {"email"}, {"level"}, M{"security", Take::Dropped}},
    checkVlessUser};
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
// Early data only saves the round trip of the upgrade: without it the handshake takes one more.
const Shape kWs{{{"path"},
                 {"headers"},
                 {"acceptProxyProtocol"},
                 M{"maxEarlyData", Take::Dropped},
                 M{"earlyDataHeaderName", Take::Dropped}},
                hostAsHeader};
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
                  M{"fingerprint", Take::Ignored}},
                 withoutResumption};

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

// "routeOnly" keeps the sniffed name for routing alone. v2ray also makes it the destination,
// which the proxy then resolves: the rules see the same name either way, and the traffic takes
// the same outbound.
const Shape kSniffing{{{"enabled"}, {"destOverride"}, M{"routeOnly", Take::Dropped}},
                      adaptSniffing};
const Shape kAllocate{{{"strategy"}, {"refresh"}, {"concurrency"}}};
const Shape kProxySettings{{{"tag"}}};
// The XUDP members tune how Xray multiplexes UDP; v2ray carries it in its own way, through the
// same outbound.
const Shape kMux{{{"enabled"},
                  {"concurrency"},
                  M{"xudpConcurrency", Take::Dropped},
                  M{"xudpProxyUDP443", Take::Dropped}}};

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
  if (auto it = bound.find("settings"); it != bound.end() && it->second.isObject())
    TW_TRY(nestFlatServer(it->second.asObject(), asciiLower(ojson::String(bound, "protocol")), w));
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
                   M{"ruleTag", Take::Ignored}},
                  fieldRule};
// v2ray picks among a balancer's members at random: a "strategy" it skips changes which of the
// selected proxies carries a connection, never whether one does.
const Shape kBalancer{{{"tag"}, {"selector"}, M{"strategy", Take::Ignored}}};
// "domainMatcher" picks the algorithm that matches domains, not what they match.
const Shape kRouting{{{"domainStrategy"},
                      M{"rules", kObjects, &kRule},
                      M{"balancers", kObjects, &kBalancer},
                      M{"domainMatcher", Take::Dropped}}};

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
const Shape kLog{{{"access"}, {"error"}, {"loglevel"}, M{"dnsLog", Take::Dropped}}};
const Shape kApi{{{"tag"}, {"services"}}, dropLoopbackListen};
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
    if (auto legacy = takeFolded(config, key); legacy && !isEmpty(*legacy))
      return refuse(texts::legacyKey(key));
  TW_TRY(blockUnsniffedQuic(config));
  TW_TRY(checkBounds(config, "inbounds", kInbound, texts::kOwnerInbound));
  return checkBounds(config, "outbounds", kOutbound, texts::kOwnerOutbound);
}

// Xray's "metrics" and observatories have no counterpart in v2ray: statistics and balancer
// observation just stay empty.
// "remarks" names the configuration for the program, which reads it itself.
const Shape kConfig{{M{"remarks", Take::Dropped},
                     M{"log", kObject, &kLog},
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
