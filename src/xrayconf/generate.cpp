/*
 * Turns one server record into the JSON document the proxy core runs on. GenerateDocument either
 * hands a delivered configuration to the adaptation code or picks an outbound builder by protocol,
 * then wraps its result with log, DNS, inbound and routing blocks; Generate adds the text step.
 * The builders work bottom up: each returns an Object that its caller moves into a larger one, so
 * a moved part must not be read again. The one piece of shared state is the resolver mixer, made
 * per call and passed down to wherever a finalmask object is written.
 */
#include "xrayconf/generate.h"

#include <initializer_list>
#include <utility>

#include "util/text.h"
#include "xrayconf/adapt.h"
#include "xrayconf/texts.h"

namespace tw::xrayconf {

using model::ServerConfig;
using ojson::Array;
using ojson::Object;
using ojson::Value;

// The field keeps what the caller stored, while this gives the port to listen on: SocksPort 0 or
// -5 gives 10808, 2080 stays 2080. Use it instead of the field wherever a real port is needed.
int64_t Options::socksPort() const {
  return SocksPort > 0 ? SocksPort : kDefaultSocksPort;
}

std::string Options::listenAddr() const {
  return isBlank(Listen) ? std::string(kDefaultListen) : Listen;
}

namespace {

// Builders that move their members in: a braced list of Values would be copied, level by level.
struct Member {
  const char* name;
  // The elements of an initializer_list are const, so without mutable the std::move in obj would
  // quietly turn into a deep copy.
  mutable Value value;
};

// Empties the values of the list it is given, which is fine for the braced temporaries used here.
// Since emplace does not overwrite, the first of two members with the same name would win.
Object obj(std::initializer_list<Member> members) {
  Object o;
  for (const Member& m : members) o.emplace(m.name, std::move(m.value));
  return o;
}

// Takes each argument by its own kind: a moved Object is moved into the array, a text literal
// becomes a new Value.
template <class... T>
Array list(T&&... values) {
  Array a;
  a.reserve(sizeof...(values));
  (a.emplace_back(std::forward<T>(values)), ...);
  return a;
}

// Texts go into the configuration as stored; trimming only decides whether they are blank.
std::string ifBlank(const std::string& s, std::string_view def) {
  return isBlank(s) ? std::string(def) : s;
}

// A blank text leaves the member out instead of writing an empty one, so the core sees it as not
// set.
void putIfNotBlank(Object& o, const char* name, const std::string& s) {
  if (!isBlank(s)) o.insert_or_assign(name, s);
}

// A member whose text is a JSON object (the rest of the text after it is ignored); anything
// else leaves the member out. Gives the object written, or null.
Object* putRawJSONObject(Object& o, const char* name, std::string_view text) {
  std::string_view t = trimView(text);
  if (t.empty() || t.front() != '{') return nullptr;
  auto v = ojson::Decode(t);
  if (!v.ok() || !v->isObject()) return nullptr;
  // The returned pointer leads into o, so a caller can edit the stored member in place. It has to
  // be used before that member is replaced or o is moved away.
  auto [it, _] = o.insert_or_assign(name, std::move(v).value());
  return &it->second.asObject();
}

// The mixer runs after the object is stored and changes it there. A record without a usable
// finalmask never reaches the mixer, so the system DNS source is not asked for it.
void putFinalmask(Object& stream, const ServerConfig& s, resolverMixer& mixer) {
  if (Object* fm = putRawJSONObject(stream, "finalmask", s.Finalmask)) mixer.mix(*fm);
}

// ALPN is stored as one text; pieces are separated by commas or semicolons.
void putALPN(Object& o, std::string_view alpn) {
  Array list;
  size_t start = 0;
  // The loop runs one step past the last character so that the end of the text closes the last
  // piece; the size check comes first, so that position is not read. "h2, http/1.1" closes "h2" at
  // index 2 and "http/1.1" at index 12, its leading space trimmed.
  for (size_t i = 0; i <= alpn.size(); ++i) {
    if (i < alpn.size() && alpn[i] != ',' && alpn[i] != ';') continue;
    std::string_view piece = trimView(alpn.substr(start, i - start));
    if (!piece.empty()) list.emplace_back(piece);
    start = i + 1;
  }
  // A text of separators and spaces, such as " ; ,", yields no pieces and writes no member instead
  // of an empty list.
  if (!list.empty()) o.insert_or_assign("alpn", std::move(list));
}

Object sniffing() {
  return obj(
      {{"enabled", true}, {"routeOnly", false}, {"destOverride", list("http", "tls", "quic")}});
}

Object inbound(const char* tag, int64_t port, const std::string& listen, const char* protocol,
               Object settings) {
  return obj({{"tag", tag},
              {"port", port},
              {"listen", listen},
              {"protocol", protocol},
              {"settings", std::move(settings)},
              {"sniffing", sniffing()}});
}

Object dnsConfig(const Options& opts) {
  Array servers;
  // The caller's servers replace the two defaults, they are not added to them. They go in as given
  // and in the same order.
  if (opts.DNS.empty()) {
    servers = list("8.8.8.8", "1.1.1.1");
  } else {
    servers.reserve(opts.DNS.size());
    for (const auto& d : opts.DNS) servers.emplace_back(d);
  }
  return obj({{"servers", std::move(servers)}, {"queryStrategy", "UseIPv4"}});
}

// Private IPv4 destinations bypass the proxy. Other traffic matches no rule and goes to the core's
// default, the first outbound of the document. With "AsIs" names are not resolved for routing, so
// the rule works on destinations that are already addresses.
Object routingConfig() {
  Object privateRanges = obj({{"type", "field"},
                              {"ip", list("127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12",
                                          "192.168.0.0/16", "169.254.0.0/16")},
                              {"outboundTag", "direct"}});
  return obj({{"domainStrategy", "AsIs"}, {"rules", list(std::move(privateRanges))}});
}

Object tlsSettings(const ServerConfig& s) {
  Object tls;
  putIfNotBlank(tls, "serverName", s.SNI);
  putIfNotBlank(tls, "fingerprint", s.Fingerprint);
  putALPN(tls, s.ALPN);
  putIfNotBlank(tls, "verifyPeerCertByName", s.VerifyPeerCertByName);
  putIfNotBlank(tls, "pinnedPeerCertSha256", s.PinnedPeerCertSha256);
  return tls;
}

Object realitySettings(const ServerConfig& s) {
  Object r;
  putIfNotBlank(r, "serverName", s.SNI);
  putIfNotBlank(r, "fingerprint", s.Fingerprint);
  putIfNotBlank(r, "publicKey", s.PublicKey);
  putIfNotBlank(r, "shortId", s.ShortID);
  return r;
}

Object kcpSettings(const ServerConfig& s) {
  Object k;
  // An MTU set in the record wins even for xdns; the small value is used when the record leaves it
  // at 0 or below.
  if (s.KCPMtu > 0) {
    k.insert_or_assign("mtu", s.KCPMtu);
  } else if (s.UsesXdns()) {
    // A DNS tunnel carries small datagrams only.
    k.insert_or_assign("mtu", 130);
  }
  if (s.KCPTti > 0) k.insert_or_assign("tti", s.KCPTti);
  // For the capacities 0 is a value of its own and is written; a negative number means not set.
  // MTU and TTI differ, as 0 already means not set there.
  if (s.KCPUplinkCapacity >= 0) k.insert_or_assign("uplinkCapacity", s.KCPUplinkCapacity);
  if (s.KCPDownlinkCapacity >= 0) k.insert_or_assign("downlinkCapacity", s.KCPDownlinkCapacity);
  if (s.KCPCongestion) k.insert_or_assign("congestion", true);
  putIfNotBlank(k, "seed", s.KCPSeed);
  if (!isBlank(s.KCPHeaderType) && !equalsFoldAscii(s.KCPHeaderType, "none")) {
    k.insert_or_assign("header", obj({{"type", s.KCPHeaderType}}));
  }
  return k;
}

Object wsSettings(const ServerConfig& s) {
  Object ws;
  putIfNotBlank(ws, "path", s.Path);
  // WebSocket takes the host as a request header, whereas xhttp below has a host member of its
  // own.
  if (!isBlank(s.Host)) ws.insert_or_assign("headers", obj({{"Host", s.Host}}));
  return ws;
}

Object grpcSettings(const ServerConfig& s) {
  Object g;
  putIfNotBlank(g, "serviceName", s.ServiceName);
  // "multi" in any letter case gives true, another mode such as "gun" gives an explicit false, and
  // a blank mode leaves the member out.
  if (!isBlank(s.Mode)) g.insert_or_assign("multiMode", equalsFoldAscii(s.Mode, "multi"));
  return g;
}

Object xhttpSettings(const ServerConfig& s) {
  Object x;
  putIfNotBlank(x, "path", s.Path);
  putIfNotBlank(x, "host", s.Host);
  putIfNotBlank(x, "mode", s.Mode);
  putRawJSONObject(x, "extra", s.Extra);
  return x;
}

// The transport is chosen by the exact network text; tcp, raw, httpupgrade, h2 and the rest
// take the core's defaults.
void addTransportSettings(Object& stream, const ServerConfig& s) {
  const std::string& n = s.Network;
  if (n == "ws") {
    stream.insert_or_assign("wsSettings", wsSettings(s));
  } else if (n == "grpc") {
    stream.insert_or_assign("grpcSettings", grpcSettings(s));
  } else if (n == "xhttp") {
    stream.insert_or_assign("xhttpSettings", xhttpSettings(s));
  } else if (n == "kcp" || n == "mkcp") {
    stream.insert_or_assign("kcpSettings", kcpSettings(s));
  }
}

Object streamSettings(const ServerConfig& s, resolverMixer& mixer) {
  Object st =
      obj({{"network", ifBlank(s.Network, "tcp")}, {"security", ifBlank(s.Security, "none")}});
  // The security text must match exactly to get a settings block. Other text still goes into
  // "security" as stored, with no block beside it.
  if (s.Security == "tls") {
    st.insert_or_assign("tlsSettings", tlsSettings(s));
  } else if (s.Security == "reality") {
    st.insert_or_assign("realitySettings", realitySettings(s));
  }
  addTransportSettings(st, s);
  putFinalmask(st, s, mixer);
  return st;
}

Object outbound(const char* protocol, Object settings) {
  return obj({{"tag", "proxy"}, {"protocol", protocol}, {"settings", std::move(settings)}});
}

Object vnext(const ServerConfig& s, Object user) {
  Object server = obj({{"address", s.Address}, {"port", s.Port}, {"users", list(std::move(user))}});
  return obj({{"vnext", list(std::move(server))}});
}

Object vlessOutbound(const ServerConfig& s, resolverMixer& mixer) {
  // Encryption is written even when it is blank, unlike flow, which is left out then.
  Object user = obj({{"id", s.UUID}, {"encryption", s.Encryption}});
  putIfNotBlank(user, "flow", s.Flow);
  Object o = outbound("vless", vnext(s, std::move(user)));
  o.insert_or_assign("streamSettings", streamSettings(s, mixer));
  return o;
}

Object vmessOutbound(const ServerConfig& s, resolverMixer& mixer) {
  // The record's Encryption becomes the user's "security", the cipher of VMess itself. The
  // "security" of the stream settings comes from another field, so the two can differ.
  Object user =
      obj({{"id", s.UUID}, {"alterId", s.AlterID}, {"security", ifBlank(s.Encryption, "auto")}});
  Object o = outbound("vmess", vnext(s, std::move(user)));
  o.insert_or_assign("streamSettings", streamSettings(s, mixer));
  return o;
}

Object trojanOutbound(const ServerConfig& s, resolverMixer& mixer) {
  Object server = obj({{"address", s.Address}, {"port", s.Port}, {"password", s.Password}});
  Object o = outbound("trojan", obj({{"servers", list(std::move(server))}}));
  o.insert_or_assign("streamSettings", streamSettings(s, mixer));
  return o;
}

// Shadowsocks carries its own encryption and never gets stream settings.
Object shadowsocksOutbound(const ServerConfig& s) {
  Object server = obj(
      {{"address", s.Address}, {"port", s.Port}, {"method", s.Method}, {"password", s.Password}});
  return outbound("shadowsocks", obj({{"servers", list(std::move(server))}}));
}

// Hysteria2 always runs over QUIC with TLS; the record's network and security do not apply.
Object hysteria2Outbound(const ServerConfig& s, resolverMixer& mixer) {
  // The password travels as "auth" in the stream settings, while address and port sit directly in
  // the outbound's settings, with no server list around them. The finalmask has to be added before
  // st is moved into the outbound.
  Object st = obj(
      {{"network", "hysteria"},
       {"security", "tls"},
       {"tlsSettings", tlsSettings(s)},
       {"hysteriaSettings", obj({{"version", 2}, {"auth", s.Password}, {"udpIdleTimeout", 60}})}});
  putFinalmask(st, s, mixer);
  Object o = outbound("hysteria", obj({{"version", 2}, {"address", s.Address}, {"port", s.Port}}));
  o.insert_or_assign("streamSettings", std::move(st));
  return o;
}

// Protocol names are compared exactly. An unknown one ends in an error, which GenerateDocument
// passes on before the rest of the document is built.
Result<Object> proxyOutbound(const ServerConfig& s, resolverMixer& mixer) {
  const std::string& p = s.Protocol;
  if (p == model::kVLESS) return vlessOutbound(s, mixer);
  if (p == model::kVMESS) return vmessOutbound(s, mixer);
  if (p == model::kTROJAN) return trojanOutbound(s, mixer);
  if (p == model::kSHADOWSOCKS) return shadowsocksOutbound(s);
  if (p == model::kHYSTERIA2) return hysteria2Outbound(s, mixer);
  return Error(texts::notAnOutbound(p));
}

ojson::Value configDocument(const Options& opts, Object proxy) {
  // The order matters: the proxy comes first because the core sends traffic that no rule claims to
  // the first outbound. The tag "direct" is the one routingConfig names, so both must change
  // together.
  Array outbounds = list(std::move(proxy), obj({{"tag", "direct"}, {"protocol", "freedom"}}),
                         obj({{"tag", "block"}, {"protocol", "blackhole"}}));
  return obj({{"log", logConfig(opts, "warning")},
              {"dns", dnsConfig(opts)},
              {"inbounds", inbounds(opts)},
              {"outbounds", std::move(outbounds)},
              {"routing", routingConfig()}});
}

}  // namespace

// The tags are a contract with the adaptation of delivered configurations, which looks for
// "socks-in" in routing rules and adds "http-in" beside it. Both listeners share one address.
ojson::Array inbounds(const Options& opts) {
  std::string listen = opts.listenAddr();
  Array in = list(inbound("socks-in", opts.socksPort(), listen, "socks",
                          obj({{"auth", "noauth"}, {"udp", true}})));
  if (opts.HTTPPort > 0) in.emplace_back(inbound("http-in", opts.HTTPPort, listen, "http", {}));
  return in;
}

ojson::Object logConfig(const Options& opts, std::string_view baseLevel) {
  // Debug overrides baseLevel, so a caller's "info" or "warning" counts only without it. An empty
  // access path sends the access log to standard output.
  if (opts.Debug) return obj({{"loglevel", "debug"}, {"access", ""}});
  return obj({{"loglevel", baseLevel}, {"access", "none"}});
}

Result<std::string> encodeText(const ojson::Value& doc) {
  return ojson::Encode(doc, "  ");
}

Result<std::string> Generate(const ServerConfig& server, const Options& opts) {
  auto doc = GenerateDocument(server, opts);
  if (!doc.ok()) return doc.error();
  return encodeText(*doc);
}

// For a raw configuration the connection fields of the record are not used. Otherwise a new mixer
// serves this one document, so the system DNS servers are read afresh for each call that needs
// them.
Result<ojson::Value> GenerateDocument(const ServerConfig& server, const Options& opts) {
  if (server.IsRawConfig()) return sanitizeRawDocument(server.RawXrayConfig, opts);
  resolverMixer mixer(opts.SystemDNS);
  auto proxy = proxyOutbound(server, mixer);
  if (!proxy.ok()) return proxy.error();
  return configDocument(opts, std::move(proxy).value());
}

}  // namespace tw::xrayconf
