/*
 * Reads a proxy-core configuration and condenses it into plain records for display, then turns
 * those records into JSON. InspectRawConfig decodes the text, makes a node of each proxy outbound,
 * and derives the balancer's choices from those nodes, so the nodes must be complete first.
 * Finalmask objects get their own summary, reached from a node or directly from text through
 * ParseFinalmask. Missing members become empty strings, defaults or empty lists; blank or
 * undecodable text gives no result at all. The helpers pass pointers into the decoded document,
 * while the records hold their own strings and may outlive it.
 */
#include "xrayconf/inspect.h"

#include "util/text.h"
#include "xrayconf/texts.h"

namespace tw::xrayconf {

namespace {

using ojson::Object;

// Outbound protocols (lower case) that carry no proxy server.
bool isNonProxyProtocol(std::string_view lowerProtocol) {
  // The comparison is exact, so the caller lowers the text first, as isProxyOutbound does;
  // "Freedom" passed as it stands would count as a proxy.
  static constexpr std::string_view kNonProxy[] = {"freedom", "blackhole", "dns", "loopback"};
  for (std::string_view p : kNonProxy) {
    if (p == lowerProtocol) return true;
  }
  return false;
}

// Accepts null so that lookups can be chained: a missing parent object reads the same as a missing
// member, an empty string.
std::string stringIn(const Object* o, std::string_view name) {
  return o ? ojson::String(*o, name) : std::string();
}

// The first of the named members that is an object.
const Object* firstObjectMember(const Object* o, std::initializer_list<std::string_view> names) {
  if (!o) return nullptr;
  for (std::string_view name : names) {
    if (const Object* member = ojson::ObjectOf(*o, name)) return member;
  }
  return nullptr;
}

// No header gives the plain "mKCP" label. A header outside the list is still shown, in lower case
// behind the common prefix, so a new kind does not vanish from the display.
std::string mkcpLegacyLabel(const Object* settings) {
  std::string header = toLower(stringIn(settings, "header"));
  if (header.empty()) return "mKCP";
  if (header == "dns") return texts::kUnderDNS;
  if (header == "utp") return texts::kUnderUTP;
  if (header == "dtls") return texts::kUnderDTLS;
  if (header == "srtp") return texts::kUnderSRTP;
  if (header == "wechat") return texts::kUnderWeChat;
  if (header == "wireguard") return texts::kUnderWireGuard;
  return texts::kUnderPrefix + header;
}

std::string finalmaskLayerLabel(const std::string& type, const Object* settings) {
  struct Known {
    std::string_view type;
    std::string_view label;
  };
  static constexpr Known kLabels[] = {
      {"xmc", texts::kUnderMinecraft},
      {"xdns", texts::kTunnelDNS},
      {"noise", texts::kNoise},
      {"realm", "Realm"},
      {"xicmp", texts::kTunnelICMP},
      {"sudoku", "Sudoku"},
      {"fragment", texts::kFragmentation},
      {"salamander", "Salamander"},
      {"header-custom", texts::kCustomHandshake},
  };
  // The type is matched in any letter case, so "XDNS" and "xdns" get the same label. A type that
  // is not in the table is returned as written, with its own capitals.
  std::string lower = toLower(type);
  // This type needs its settings to choose a label, so it is handled ahead of the fixed table.
  if (lower == "mkcp-legacy") return mkcpLegacyLabel(settings);
  for (const Known& k : kLabels) {
    if (k.type == lower) return std::string(k.label);
  }
  return type;
}

// Entries that are not objects or have a blank type are skipped. The result can therefore be
// shorter than the array, and a position in it does not point back to the same array index.
std::vector<FinalmaskLayer> toLayers(const ojson::Array& layers) {
  std::vector<FinalmaskLayer> out;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Object* layer = ojson::ObjectAt(layers, i);
    if (!layer) continue;
    std::string type = ojson::String(*layer, "type");
    if (isBlank(type)) continue;
    out.push_back({finalmaskLayerLabel(type, ojson::ObjectOf(*layer, "settings"))});
  }
  return out;
}

// Either side may be blank: "50 mbps" up and nothing down gives "↑ 50 mbps" with no gap after it.
// The caller makes sure at least one side has text.
std::string bandwidthValue(const std::string& up, const std::string& down) {
  std::vector<std::string> parts;
  if (!isBlank(up)) parts.push_back("↑ " + up);
  if (!isBlank(down)) parts.push_back("↓ " + down);
  return join(parts, "   ");
}

// Rows come in a fixed order: congestion, bandwidth, port hopping. A row with nothing to show is
// left out, and null gives no rows.
std::vector<QuicParam> toQuicRows(const Object* quic) {
  std::vector<QuicParam> rows;
  if (!quic) return rows;
  std::string congestion = ojson::String(*quic, "congestion");
  if (!isBlank(congestion)) rows.push_back({texts::kRowCongestion, congestion});
  std::string up = ojson::String(*quic, "brutalUp");
  std::string down = ojson::String(*quic, "brutalDown");
  if (!isBlank(up) || !isBlank(down))
    rows.push_back({texts::kRowBandwidth, bandwidthValue(up, down)});
  const Object* hop = ojson::ObjectOf(*quic, "udpHop");
  std::string ports = stringIn(hop, "ports");
  // The interval is an addition to the ports text, so an interval without ports gives no row.
  if (!isBlank(ports)) {
    std::string interval = stringIn(hop, "interval");
    if (!isBlank(interval)) ports += texts::hopInterval(interval);
    rows.push_back({texts::kRowPortHopping, ports});
  }
  return rows;
}

std::string lowerProtocol(const Object& outbound) {
  return toLower(ojson::String(outbound, "protocol"));
}

// An outbound with no protocol is not counted as a proxy, the same as one that sends directly or
// blocks.
bool isProxyOutbound(const Object& outbound) {
  std::string protocol = lowerProtocol(outbound);
  return !isBlank(protocol) && !isNonProxyProtocol(protocol);
}

// Where the server's address lives: the first "vnext" or "servers" entry, else the settings
// themselves (the flat form).
const Object* serverSource(const Object& outbound) {
  // The three places match the forms the generator writes: "vnext" for VLESS and VMess, "servers"
  // for Trojan and Shadowsocks, the flat form for Hysteria2. An empty list, or one whose first
  // entry is not an object, falls through to the next place.
  const Object* settings = ojson::ObjectOf(outbound, "settings");
  if (!settings) return nullptr;
  if (const Object* entry = ojson::ObjectAt(ojson::ArrayOf(*settings, "vnext"), 0)) return entry;
  if (const Object* entry = ojson::ObjectAt(ojson::ArrayOf(*settings, "servers"), 0)) return entry;
  return settings;
}

std::string nonBlankOr(const Object* o, std::string_view name, std::string_view def) {
  std::string v = stringIn(o, name);
  return isBlank(v) ? std::string(def) : v;
}

RawProxyNode toProxyNode(const Object& outbound) {
  const Object* source = serverSource(outbound);
  const Object* stream = ojson::ObjectOf(outbound, "streamSettings");
  // The order of names decides when several blocks are present: Reality settings win over TLS
  // ones. The choice looks at which block exists, not at the "security" text, so the two are
  // reported independently.
  const Object* security =
      firstObjectMember(stream, {"realitySettings", "tlsSettings", "xtlsSettings"});
  const Object* transport =
      firstObjectMember(stream, {"wsSettings", "xhttpSettings", "httpupgradeSettings"});
  const Object* grpc = stream ? ojson::ObjectOf(*stream, "grpcSettings") : nullptr;
  // Just the first user of the first server entry is read. Server forms without a "users" list
  // leave the flow empty.
  const Object* user = source ? ojson::ObjectAt(ojson::ArrayOf(*source, "users"), 0) : nullptr;
  const Object* finalmask = stream ? ojson::ObjectOf(*stream, "finalmask") : nullptr;

  RawProxyNode n;
  n.Tag = ojson::String(outbound, "tag");
  n.Protocol = ojson::String(outbound, "protocol");
  n.Address = stringIn(source, "address");
  n.Port = source ? ojson::WrappedInt32(*source, "port", 0) : 0;
  // The defaults are the ones the generator writes for blank fields, so an outbound that omits
  // them reads the same as one that spells them out.
  n.Network = nonBlankOr(stream, "network", "tcp");
  n.Security = nonBlankOr(stream, "security", "none");
  n.SNI = stringIn(security, "serverName");
  n.Fingerprint = stringIn(security, "fingerprint");
  n.Path = stringIn(transport, "path");
  n.Host = stringIn(transport, "host");
  n.ServiceName = stringIn(grpc, "serviceName");
  n.Flow = stringIn(user, "flow");
  if (finalmask) n.Finalmask = SummarizeFinalmask(*finalmask);
  return n;
}

// Gathers the selectors of all balancers into one list, so the nodes shown are the union over the
// balancers, not the choice of one of them. Blank prefixes are dropped, since an empty prefix
// would match every tag.
std::vector<std::string> selectorPrefixes(const ojson::Array& balancers) {
  std::vector<std::string> prefixes;
  for (size_t i = 0; i < balancers.size(); ++i) {
    const Object* balancer = ojson::ObjectAt(balancers, i);
    if (!balancer) continue;
    const ojson::Array& selector = ojson::ArrayOf(*balancer, "selector");
    for (size_t j = 0; j < selector.size(); ++j) {
      std::string prefix = ojson::StringAt(selector, j);
      if (!isBlank(prefix)) prefixes.push_back(std::move(prefix));
    }
  }
  return prefixes;
}

// Selectors are prefixes, not full names: "proxy" matches "proxy-1" and "proxy-de" but not
// "my-proxy". With no prefixes the answer is false, which leads balancerNodes to its fallback.
bool matchesAny(const std::string& tag, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    if (startsWith(tag, p)) return true;
  }
  return false;
}

// The outbounds a balancer chooses from; a selector that matches nothing (or none at all)
// leaves the core every proxy to choose from.
std::vector<RawProxyNode> balancerNodes(const std::vector<RawProxyNode>& proxies,
                                        const ojson::Array& balancers) {
  // No balancers and no match are different results. Without balancers the list is empty; with one
  // whose selector "de-" meets the tags "nl-1" and "us-1", both proxies are returned.
  if (balancers.empty()) return {};
  std::vector<std::string> prefixes = selectorPrefixes(balancers);
  std::vector<RawProxyNode> members;
  // Walking the nodes and not the prefixes keeps the document's order and adds a node once even if
  // several prefixes match its tag.
  for (const RawProxyNode& node : proxies) {
    if (matchesAny(node.Tag, prefixes)) members.push_back(node);
  }
  return members.empty() ? proxies : members;
}

// Speaks for the first balancer alone, even when the node list covers several. The strategy is
// looked for as an object with a "type" first and as plain text after that; an empty result means
// none was given.
std::string balancerStrategy(const ojson::Array& balancers) {
  const Object* first = ojson::ObjectAt(balancers, 0);
  if (!first) return {};
  std::string type = stringIn(ojson::ObjectOf(*first, "strategy"), "type");
  if (!isBlank(type)) return type;
  std::string strategy = ojson::String(*first, "strategy");
  return isBlank(strategy) ? std::string() : strategy;
}

std::vector<std::string> dnsServers(const Object& config) {
  std::vector<std::string> out;
  const Object* dns = ojson::ObjectOf(config, "dns");
  if (!dns) return out;
  const ojson::Array& servers = ojson::ArrayOf(*dns, "servers");
  // A server is either an address text or an object with an "address"; entries of another kind
  // leave the address blank and are skipped. Order and duplicates are kept.
  for (const ojson::Value& v : servers) {
    std::string address;
    if (v.isObject()) address = ojson::String(v.asObject(), "address");
    if (v.isString()) address = v.asString();
    if (!isBlank(address)) out.push_back(std::move(address));
  }
  return out;
}

// Text outside these three, "none" included, gives an empty string, which TechLine takes as a sign
// to leave the part out.
std::string securityPart(const std::string& security) {
  std::string lower = toLower(security);
  if (lower == "tls") return "TLS";
  if (lower == "xtls") return "XTLS";
  if (lower == "reality") return "Reality";
  return {};
}

// The row is built as an Ordered because the quicParams code adds a "value" after the label and
// relies on asOrdered to do so.
ojson::Value labelled(const std::string& label) {
  ojson::Ordered o;
  o.emplace_back("label", label);
  return o;
}

ojson::Value layersJson(const std::vector<FinalmaskLayer>& layers) {
  ojson::Array a;
  for (const FinalmaskLayer& l : layers) a.push_back(labelled(l.Label));
  return a;
}

ojson::Value nodesJson(const std::vector<RawProxyNode>& nodes) {
  ojson::Array a;
  for (const RawProxyNode& n : nodes) a.push_back(ToJson(n));
  return a;
}

}  // namespace

std::optional<FinalmaskSummary> SummarizeFinalmask(const Object& finalmask) {
  FinalmaskSummary s;
  s.TCP = toLayers(ojson::ArrayOf(finalmask, "tcp"));
  s.UDP = toLayers(ojson::ArrayOf(finalmask, "udp"));
  s.QuicParams = toQuicRows(ojson::ObjectOf(finalmask, "quicParams"));
  // An empty summary becomes no summary, so a node whose finalmask holds nothing to show looks
  // like a node without one, both in TechLine and in the JSON.
  if (s.IsEmpty()) return std::nullopt;
  return s;
}

// Text that does not begin with a brace after trimming is turned away before decoding. The result
// does not tell unreadable text from a readable object with nothing to show.
std::optional<FinalmaskSummary> ParseFinalmask(std::string_view text) {
  std::string_view trimmed = trimView(text);
  if (!startsWith(trimmed, "{")) return std::nullopt;
  auto obj = ojson::DecodeObject(trimmed);
  if (!obj) return std::nullopt;
  return SummarizeFinalmask(*obj);
}

// A readable object with none of the expected members still gives a result, with empty lists and a
// rule count of 0. No value means the text was blank or could not be decoded as an object.
std::optional<RawConfigDetails> InspectRawConfig(std::string_view config) {
  if (isBlank(config)) return std::nullopt;
  auto obj = ojson::DecodeObject(config);
  if (!obj) return std::nullopt;

  RawConfigDetails d;
  const ojson::Array& outbounds = ojson::ArrayOf(*obj, "outbounds");
  for (size_t i = 0; i < outbounds.size(); ++i) {
    const Object* outbound = ojson::ObjectAt(outbounds, i);
    if (outbound && isProxyOutbound(*outbound)) d.ProxyNodes.push_back(toProxyNode(*outbound));
  }
  const Object* routing = ojson::ObjectOf(*obj, "routing");
  // A named empty list gives the reference below something that outlives the statement when there
  // is no routing object.
  static const ojson::Array kNone;
  const ojson::Array& balancers = routing ? ojson::ArrayOf(*routing, "balancers") : kNone;
  d.BalancerNodes = balancerNodes(d.ProxyNodes, balancers);
  d.BalancerStrategy = balancerStrategy(balancers);
  d.DNS = dnsServers(*obj);
  d.RuleCount = routing ? static_cast<int64_t>(ojson::ArrayOf(*routing, "rules").size()) : 0;
  return d;
}

// Protocol "vless" with "reality" over "tcp" gives "VLESS · Reality"; with "tls", "ws" and a
// finalmask it gives "VLESS · TLS · WS · Finalmask". Plain tcp is left out as the usual case.
std::string RawProxyNode::TechLine() const {
  std::vector<std::string> parts{toUpper(Protocol)};
  std::string security = securityPart(Security);
  if (!security.empty()) parts.push_back(security);
  std::string network = toLower(Network);
  if (!isBlank(network) && network != "tcp") parts.push_back(toUpper(network));
  if (Finalmask) parts.push_back("Finalmask");
  return join(parts, " · ");
}

ojson::Value ToJson(const FinalmaskSummary& s) {
  ojson::Array quic;
  for (const QuicParam& q : s.QuicParams) {
    ojson::Value row = labelled(q.Label);
    row.asOrdered().emplace_back("value", q.Value);
    quic.push_back(std::move(row));
  }
  return ojson::Ordered{
      {"tcp", layersJson(s.TCP)}, {"udp", layersJson(s.UDP)}, {"quicParams", std::move(quic)}};
}

// Members are written even when their text is empty, so a reader finds the same set of names in
// every node. Without a finalmask its member holds a default Value.
ojson::Value ToJson(const RawProxyNode& n) {
  return ojson::Ordered{
      {"tag", n.Tag},
      {"protocol", n.Protocol},
      {"address", n.Address},
      {"port", n.Port},
      {"network", n.Network},
      {"security", n.Security},
      {"sni", n.SNI},
      {"fingerprint", n.Fingerprint},
      {"path", n.Path},
      {"host", n.Host},
      {"serviceName", n.ServiceName},
      {"flow", n.Flow},
      {"finalmask", n.Finalmask ? ToJson(*n.Finalmask) : ojson::Value()},
  };
}

// A node the balancer can choose is written in full in both lists, with no reference between them.
ojson::Value ToJson(const RawConfigDetails& d) {
  ojson::Array dns(d.DNS.begin(), d.DNS.end());
  return ojson::Ordered{
      {"proxyNodes", nodesJson(d.ProxyNodes)},
      {"balancerNodes", nodesJson(d.BalancerNodes)},
      {"balancerStrategy", d.BalancerStrategy},
      {"dns", std::move(dns)},
      {"ruleCount", d.RuleCount},
  };
}

}  // namespace tw::xrayconf
