// Share links: one line, one server. Values are taken as the link gives them; only an unknown
// scheme or an undecodable part refuses a link.
#include <unicode/uchar.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ojson/ojson.h"
#include "ojson/reader.h"
#include "subscription/codec.h"
#include "subscription/sharelink.h"
#include "subscription/subscription.h"
#include "subscription/texts.h"
#include "util/text.h"
#include "util/weburl.h"

namespace tw::subscription {

namespace {

using model::ServerConfig;

constexpr int64_t kDefaultPort = 443;

// A field set to a text. Built and moved in: assigning over a text checks for overlap and
// spare room first, and grows a short one by doubling instead of to the text's size.
void setText(std::string& field, std::string_view text) {
  field = std::string(text);
}

int64_t int32Or(std::string_view text, int64_t def) {
  int64_t v = 0;
  return parseInt32(text, &v) ? v : def;
}

// The parts of a link of the URL form, as written (nothing decoded).
struct ShareURL {
  std::string_view userInfo;
  std::string_view host;
  int64_t port = 0;
  bool portPresent = false;
  std::string_view rawQuery;
  std::string_view fragment;

  int64_t portOr(int64_t def) const { return portPresent ? port : def; }
};

void readHostPort(std::string_view hostPort, ShareURL& u) {
  HostPort hp = splitHostPort(hostPort);
  u.host = hp.host;
  // Past a stray ']' the port is what follows the next "]:".
  std::string_view portText = hp.port ? *hp.port : substringAfter(hp.stray, "]:", "");
  u.portPresent = parseInt32(portText, &u.port);
}

ShareURL parseShareURL(std::string_view link) {
  ShareURL u;
  auto [beforeFragment, fragment] = splitOnce(substringAfter(link, "://", ""), "#");
  u.fragment = fragment;
  auto [beforeQuery, query] = splitOnce(beforeFragment, "?");
  u.rawQuery = query;
  std::string_view authority = splitOnce(beforeQuery, "/").first;
  size_t at = authority.find('@');
  if (at == std::string_view::npos) {
    u.userInfo = authority;
    return u;
  }
  u.userInfo = authority.substr(0, at);
  readHostPort(authority.substr(at + 1), u);
  return u;
}

// Decoded query parameters; a later repeat of a key replaces the earlier value. The pairs stay
// in a list in link order and a key is looked for from the end: a parser asks for a fixed
// handful of keys, so reading a link stays linear in its length however many keys it carries,
// and the usual dozen keys cost no hashing. A key or value that decodes to itself, as nearly
// all do, stays a view of the link and is copied only into the field that takes it.
class Query {
 public:
  Query() = default;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Reads one pair as the link writes it: the key's failure first, then the value's. plain: the
  // pair's text is known to decode to itself.
  Status add(std::string_view rawKey, std::string_view rawValue, bool plain) {
    Item& item = push();
    if (plain) {
      item.key.plain = rawKey;
      item.value.plain = rawValue;
    } else {
      TW_TRY(read(rawKey, item.key));
      TW_TRY(read(rawValue, item.value));
    }
    item.tag = tagOf(text(item.key));
    return {};
  }
  // The value under the key; none when the key is absent.
  std::optional<std::string_view> find(std::string_view key) {
    const Part* v = valueOf(key);
    return v ? std::optional(text(*v)) : std::nullopt;
  }
  // The field becomes the value when the key is present, even empty, and the default only when
  // it is absent. A value is taken once: the key then gives an empty one, as a text moved from
  // is.
  void putOr(std::string& field, std::string_view key, std::string_view def) {
    Part* v = valueOf(key);
    if (v) {
      take(*v, field);
    } else if (field != def) {
      // A field of the template mostly holds the default already.
      setText(field, def);
    }
  }
  void put(std::string& field, std::string_view key) { putOr(field, key, ""); }
  // The field becomes the value trimmed of white space, copied once from where it stands.
  void putTrimmed(std::string& field, std::string_view key) {
    const Part* v = valueOf(key);
    if (v) {
      setText(field, trimView(text(*v)));
    } else {
      field.clear();
    }
  }
  // The value viewed where it stands, for a reader that copies only what it writes; empty when
  // the key is absent.
  std::string_view view(std::string_view key) { return find(key).value_or(std::string_view()); }
  // The value of the first key that is present, even empty.
  std::string_view viewFirstOf(std::string_view key, std::string_view fallbackKey) {
    const Part* v = valueOf(key);
    return v ? text(*v) : view(fallbackKey);
  }

 private:
  // A key or a value: the link's own text, or the index of its decoding when that differs.
  struct Part {
    std::string_view plain;
    int decoded = -1;
  };
  struct Item {
    uint32_t tag = 0;  // tagOf(key)
    Part key, value;
  };
  // Room for the usual keys in the reader itself, which lives only while its link is read: a
  // list of its own cost every link a trip to the allocator. A longer query goes on in spill_.
  static constexpr size_t kUsualKeys = 16;

  // A key's length and first byte: most keys are told apart by these without a comparison.
  static uint32_t tagOf(std::string_view key) {
    return static_cast<uint32_t>(key.size()) << 8 |
           (key.empty() ? 0u : static_cast<unsigned char>(key[0]));
  }

  Item& push() {
    if (count_ < kUsualKeys) return usual_[count_++];
    return spill_.emplace_back();
  }
  Status read(std::string_view raw, Part& part) {
    if (isPlainQueryText(raw)) {
      part.plain = raw;
      return {};
    }
    part.decoded = static_cast<int>(decoded_.size());
    return urlDecodeInto(raw, decoded_.emplace_back());
  }
  std::string_view text(const Part& p) const {
    return p.decoded < 0 ? p.plain : std::string_view(decoded_[static_cast<size_t>(p.decoded)]);
  }
  void take(Part& p, std::string& field) {
    if (p.decoded < 0) {
      setText(field, std::exchange(p.plain, {}));
    } else {
      field = std::move(decoded_[static_cast<size_t>(std::exchange(p.decoded, -1))]);
    }
  }
  Part* valueOf(std::string_view key) {
    const uint32_t tag = tagOf(key);
    for (auto it = spill_.rbegin(); it != spill_.rend(); ++it) {
      if (it->tag == tag && sameRest(text(it->key), key)) return &it->value;
    }
    for (size_t i = count_; i-- > 0;) {
      Item& item = usual_[i];
      if (item.tag == tag && sameRest(text(item.key), key)) return &item.value;
    }
    return nullptr;
  }
  // Whether two keys of the same length and first byte are equal. Keys are a few bytes long: a
  // loop costs less than the call that a comparison of views makes.
  static bool sameRest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;  // a tag holds only the low bits of a length
    for (size_t i = 1; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  Item usual_[kUsualKeys];
  size_t count_ = 0;
  std::vector<Item> spill_;           // the pairs past the usual room, in link order
  std::vector<std::string> decoded_;  // the parts that decode to another text
};

Status queryParams(std::string_view rawQuery, Query& q) {
  if (rawQuery.empty()) return {};
  size_t start = 0;
  while (start <= rawQuery.size()) {
    size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view piece = rawQuery.substr(start, end - start);
    start = end + 1;
    // A piece that begins with a visible ASCII character is not blank: most are told so here.
    const bool visible = !piece.empty() && piece[0] > ' ' && piece[0] < 0x7F;
    if (!visible && isBlank(piece)) continue;
    auto [rawKey, rawValue] = splitOnce(piece, "=");
    // The whole piece looked at once: nearly always neither part has anything to decode.
    TW_TRY(q.add(rawKey, rawValue, isPlainQueryText(piece)));
  }
  return {};
}

// The decoded text into the field, or the default when that is blank.
Status decodeOrDefaultInto(std::string_view text, std::string_view def, std::string& field) {
  TW_TRY(urlDecodeInto(text, field));
  if (isBlank(field)) setText(field, def);
  return {};
}

int64_t intParam(Query& q, std::string_view key, int64_t def) {
  const std::optional<std::string_view> v = q.find(key);
  return v ? int32Or(trimView(*v), def) : def;
}

void withKCPParams(ServerConfig& s, Query& q) {
  if (!equalsFoldAscii(s.Network, "kcp") && !equalsFoldAscii(s.Network, "mkcp")) return;
  s.KCPMtu = intParam(q, "mtu", 0);
  s.KCPTti = intParam(q, "tti", 0);
  s.KCPUplinkCapacity = intParam(q, "uplinkCapacity", -1);
  s.KCPDownlinkCapacity = intParam(q, "downlinkCapacity", -1);
  std::string congestion = asciiLower(trimView(q.view("congestion")));
  s.KCPCongestion = congestion == "1" || congestion == "true";
  q.put(s.KCPSeed, "seed");
  q.put(s.KCPHeaderType, "headerType");
}

void withCertPins(ServerConfig& s, Query& q) {
  q.putTrimmed(s.VerifyPeerCertByName, "vcn");
  q.putTrimmed(s.PinnedPeerCertSha256, "pcs");
}

// Name, address and port of a URL-form link, after its query has been read.
Status startFromURL(const ShareURL& u, std::string_view protocol, ServerConfig& s) {
  TW_TRY(decodeOrDefaultInto(u.fragment, u.host, s.Name));
  setText(s.Protocol, protocol);
  setText(s.Address, u.host);
  s.Port = u.portOr(kDefaultPort);
  return {};
}

// Transport and TLS keys that VLESS and Trojan links share.
void withStreamParams(ServerConfig& s, Query& q, std::string_view defaultSecurity) {
  q.putOr(s.Network, "type", "tcp");
  q.putOr(s.Security, "security", defaultSecurity);
  q.put(s.SNI, "sni");
  withCertPins(s, q);
  q.put(s.Fingerprint, "fp");
  q.put(s.Path, "path");
  q.put(s.Host, "host");
  q.put(s.ServiceName, "serviceName");
  q.put(s.Mode, "mode");
  q.put(s.ALPN, "alpn");
  q.put(s.Extra, "extra");
  q.put(s.Finalmask, "fm");
  withKCPParams(s, q);
}

// The query of a URL-form link read into q, with name, address and port filled and, for the
// protocols that carry one, the password from the user info. Failures in the order query,
// fragment, user info.
Status startURLLink(const ShareURL& u, std::string_view protocol, bool withPassword,
                    ServerConfig& s, Query& q) {
  TW_TRY(queryParams(u.rawQuery, q));
  TW_TRY(startFromURL(u, protocol, s));
  if (withPassword) TW_TRY(urlDecodeInto(u.userInfo, s.Password));
  return {};
}

Status parseVless(std::string_view line, ServerConfig& s) {
  ShareURL u = parseShareURL(line);
  Query q;
  TW_TRY(startURLLink(u, model::kVLESS, false, s, q));
  setText(s.UUID, u.userInfo);
  q.putOr(s.Encryption, "encryption", "none");
  q.put(s.Flow, "flow");
  q.put(s.PublicKey, "pbk");
  q.put(s.ShortID, "sid");
  withStreamParams(s, q, "none");
  return {};
}

Status parseTrojan(std::string_view line, ServerConfig& s) {
  Query q;
  TW_TRY(startURLLink(parseShareURL(line), model::kTROJAN, true, s, q));
  withStreamParams(s, q, "tls");
  return {};
}

bool hasUnicodeDigit(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    char32_t r = decodeRune(s, i, &size);
    if (u_isdigit(static_cast<UChar32>(r))) return true;
    i += size;
  }
  return false;
}

// A rate as hysteria2 links write it: a bare positive number is megabits per second, a text
// with a unit is kept as written.
std::string bandwidth(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return {};
  int64_t v = 0;
  if (parseInt64(t, &v)) return v > 0 ? std::to_string(v) + " mbps" : std::string();
  return hasUnicodeDigit(t) ? t : std::string();
}

// A text of a JSON document written from a template. Texts of printable ASCII without a quote
// or a backslash, which is what links carry, stand as they are; any other is left to the
// encoder, which owns the escaping rules.
void appendJsonText(std::string& out, std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
      auto encoded = ojson::Encode(ojson::Value(text));
      if (encoded) out += *encoded;
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

// The members of one JSON object written into a text: "name": and the value, a comma before
// every member but the first.
class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) {}
  // The name and colon; the caller writes the value.
  std::string& name(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void text(std::string_view name, std::string_view value) {
    appendJsonText(this->name(name), value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The masking document of a hysteria2 link: an "fm" object as given, else one built from the
// obfuscation, port-hopping and rate keys. Written straight as compact JSON, members in a fixed
// order: a tree per link cost more than the rest of the link.
std::string hysteria2Finalmask(Query& q) {
  std::string_view fm = trimView(q.view("fm"));
  if (startsWith(fm, "{")) return std::string(fm);
  std::string_view password = q.viewFirstOf("obfs-password", "obfsPassword");
  bool salamander = equalsFoldAscii(q.view("obfs"), "salamander") && !isBlank(password);
  std::string_view ports = trimView(q.view("mport"));
  std::string_view interval =
      ports.empty() ? std::string_view() : q.viewFirstOf("hop-interval", "hopInterval");
  std::string up = bandwidth(q.viewFirstOf("up", "upmbps"));
  std::string down = bandwidth(q.viewFirstOf("down", "downmbps"));
  std::string_view congestion = q.view("congestion");
  if (isBlank(congestion) && (!up.empty() || !down.empty())) congestion = "brutal";
  bool quic = !ports.empty() || !up.empty() || !down.empty() || !isBlank(congestion);
  if (!salamander && !quic) return {};

  // Room for the longest document: every member, its quotes and the values as they stand, so
  // the text is written without growing (values with characters to escape may still grow it).
  constexpr size_t kLongestFrame = 155;
  std::string doc;
  doc.reserve(kLongestFrame + password.size() + ports.size() + interval.size() + up.size() +
              down.size() + congestion.size());
  doc += '{';
  MemberWriter top(doc);
  if (salamander) {
    top.name("udp") += R"([{"type":"salamander","settings":{"password":)";
    appendJsonText(doc, password);
    doc += "}}]";
  }
  if (quic) {
    top.name("quicParams") += '{';
    MemberWriter params(doc);
    if (!ports.empty()) {
      params.name("udpHop") += '{';
      MemberWriter hop(doc);
      hop.text("ports", ports);
      if (!isBlank(interval)) hop.text("interval", interval);
      doc += '}';
    }
    if (!up.empty()) params.text("brutalUp", up);
    if (!down.empty()) params.text("brutalDown", down);
    if (!isBlank(congestion)) params.text("congestion", congestion);
    doc += '}';
  }
  doc += '}';
  return doc;
}

Status parseHysteria2(std::string_view line, ServerConfig& s) {
  Query q;
  TW_TRY(startURLLink(parseShareURL(line), model::kHYSTERIA2, true, s, q));
  setText(s.Network, "hysteria");
  setText(s.Security, "tls");
  q.put(s.SNI, "sni");
  withCertPins(s, q);
  q.put(s.ALPN, "alpn");
  s.Finalmask = hysteria2Finalmask(q);
  return {};
}

// Text of a Shadowsocks link part: what was written in the link is percent-decoded, what came
// out of Base64 is taken as decoded (a "+" of a Base64 key must stay a "+").
Status linkTextInto(std::string_view text, bool fromBase64, std::string& field) {
  if (!fromBase64) return urlDecodeInto(text, field);
  setText(field, text);
  return {};
}

Status parseShadowsocks(std::string_view line, ServerConfig& s) {
  auto [beforeFragment, fragment] = splitOnce(line.substr(5), "#");
  TW_TRY(decodeOrDefaultInto(fragment, "Shadowsocks", s.Name));
  std::string_view rest = splitOnce(beforeFragment, "?").first;

  // The older form carries "method:password@host:port" in Base64 as a whole; a password may
  // hold "@", the host never does.
  std::string whole;
  bool wholeFromBase64 = rest.find('@') == std::string_view::npos;
  size_t at = rest.find('@');
  if (wholeFromBase64) {
    auto decoded = decodeBase64Lenient(rest);
    if (!decoded) return decoded.error();
    whole = std::move(*decoded);
    rest = whole;
    at = rest.rfind('@');
  }
  std::string_view userInfo = rest.substr(0, at);
  std::string_view hostPart =
      at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);

  bool userFromBase64 = wholeFromBase64;
  std::string decodedUser;
  if (userInfo.find(':') == std::string_view::npos) {
    auto decoded = decodeBase64Lenient(userInfo);
    if (decoded && contains(*decoded, ":")) {
      decodedUser = std::move(*decoded);
      userInfo = decodedUser;
      userFromBase64 = true;
    }
  }
  auto [rawMethod, rawPassword] = splitOnce(userInfo, ":");

  // A host part with nothing to decode, as nearly all are, is read where it stands.
  std::string decodedHost;
  std::string_view hostPort = hostPart;
  if (!wholeFromBase64 && !isPlainQueryText(hostPart)) {
    TW_TRY(urlDecodeInto(hostPart, decodedHost));
    hostPort = decodedHost;
  }
  while (endsWith(hostPort, "/")) hostPort.remove_suffix(1);
  size_t colon = hostPort.rfind(':');

  TW_TRY(linkTextInto(rawMethod, userFromBase64, s.Method));
  TW_TRY(linkTextInto(rawPassword, userFromBase64, s.Password));

  setText(s.Protocol, model::kSHADOWSOCKS);
  setText(s.Address, hostPort.substr(0, colon));
  s.Port = colon == std::string_view::npos ? kDefaultPort
                                           : int32Or(hostPort.substr(colon + 1), kDefaultPort);
  return {};
}

// The members of a vmess body that make the server.
enum VmessMember {
  kPs,
  kAdd,
  kPort,
  kId,
  kAid,
  kScy,
  kNet,
  kTls,
  kSni,
  kPath,
  kHost,
  kVmessMembers
};

// The members in the order link generators write them, the unused ones ("v", "type", "alpn",
// "fp") among them: in a body so ordered each name is told by one comparison in its place.
struct UsualMember {
  std::string_view quoted;
  int member;  // VmessMember, or -1 for one not used
};
constexpr UsualMember kUsualOrder[] = {
    {R"("v")", -1},     {R"("ps")", kPs},     {R"("add")", kAdd},   {R"("port")", kPort},
    {R"("id")", kId},   {R"("aid")", kAid},   {R"("scy")", kScy},   {R"("net")", kNet},
    {R"("type")", -1},  {R"("host")", kHost}, {R"("path")", kPath}, {R"("tls")", kTls},
    {R"("sni")", kSni}, {R"("alpn")", -1},    {R"("fp")", -1},
};
constexpr size_t kUsualMembers = std::size(kUsualOrder);

// The name's place in the usual order, which holds every member the server takes; none for a
// name outside it.
std::optional<size_t> usualPlace(std::string_view name) {
  for (size_t i = 0; i < kUsualMembers; ++i) {
    std::string_view quoted = kUsualOrder[i].quoted;
    if (quoted.size() == name.size() + 2 && quoted.substr(1, name.size()) == name) return i;
  }
  return std::nullopt;
}

// A member's value as the server takes it: a text as it is, a number as written, true or
// false, a list or an object in its compact encoding; none for null, which counts as absent.
bool readVmessValue(ojson::Reader& r, std::optional<std::string>& out) {
  std::optional<ojson::Kind> kind = r.peek();
  if (!kind) return false;
  switch (*kind) {
    case ojson::Kind::String:
      out.emplace();
      return r.text(*out);
    case ojson::Kind::Bool: {
      bool b = false;
      if (!r.boolean(b)) return false;
      out = b ? "true" : "false";
      return true;
    }
    case ojson::Kind::Null:
      out.reset();
      return r.null();
    case ojson::Kind::Array:
    case ojson::Kind::Object: {
      std::string_view raw;
      if (!r.skip(&raw)) return false;
      auto value = ojson::Decode(raw);
      out = value ? ojson::Stringify(*value) : std::string();
      return true;
    }
    default: {
      std::string_view written;
      if (!r.number(written)) return false;
      out = std::string(written);
      return true;
    }
  }
}

// The body read in one pass, member names matched exactly and the last of a repeated name
// kept, as a decoded tree would give them; nothing is built for the members not used. False
// for a body the decoder refuses or that is no object.
bool readVmessBody(std::string_view body, std::optional<std::string> (&found)[kVmessMembers]) {
  ojson::Reader r(body);
  if (r.peek() != ojson::Kind::Object || !r.enterObject()) return false;
  std::string_view name;
  bool expected = false;
  size_t place = 0;  // in the usual order, of the name expected next
  while (r.member(name, place < kUsualMembers ? kUsualOrder[place].quoted : std::string_view(),
                  expected)) {
    // A name out of the usual order is looked up, and the order is expected on from it.
    const std::optional<size_t> at = expected ? place : usualPlace(name);
    if (at) place = *at + 1;
    const int k = at ? kUsualOrder[*at].member : -1;
    if (!(k < 0 ? r.skip() : readVmessValue(r, found[k]))) return false;
  }
  return !r.failed();
}

Status parseVmess(std::string_view line, ServerConfig& s) {
  auto payload = decodeBase64Lenient(line.substr(8));
  if (!payload) return payload.error();
  std::optional<std::string> m[kVmessMembers];
  if (!readVmessBody(*payload, m)) {
    // The reader refuses what the decoder refuses; the decoder says why.
    auto obj = ojson::DecodeObject(*payload);
    return obj ? Error(texts::kUnsupportedLink) : obj.error();
  }
  auto text = [&](VmessMember k, std::string_view def = {}) {
    return m[k] ? std::move(*m[k]) : std::string(def);
  };
  s.Protocol = std::string(model::kVMESS);
  s.Name = m[kPs] ? text(kPs) : m[kAdd] ? *m[kAdd] : std::string("VMess");
  s.Address = text(kAdd);
  s.Port = int32Or(text(kPort), kDefaultPort);
  s.UUID = text(kId);
  s.AlterID = int32Or(text(kAid), 0);
  s.Encryption = text(kScy, "auto");
  s.Network = text(kNet, "tcp");
  s.Security = text(kTls);
  if (isBlank(s.Security)) setText(s.Security, "none");
  s.SNI = text(kSni);
  s.Path = text(kPath);
  s.Host = text(kHost);
  return {};
}

using SchemeParser = Status (*)(std::string_view, ServerConfig&);

struct Scheme {
  std::string_view prefix;
  SchemeParser parse;
};

constexpr Scheme kSchemes[] = {
    {"vless://", parseVless},   {"ss://", parseShadowsocks},      {"vmess://", parseVmess},
    {"trojan://", parseTrojan}, {"hysteria2://", parseHysteria2}, {"hy2://", parseHysteria2},
};

}  // namespace

Status parseServerInto(std::string_view line, ServerConfig& server) {
  std::string_view trimmed = trimView(line);
  // The first letter, in either case, rules out most schemes before a comparison.
  const char first = trimmed.empty() ? '\0' : static_cast<char>(trimmed[0] | 0x20);
  for (const Scheme& scheme : kSchemes) {
    if (first == scheme.prefix[0] && hasPrefixFold(trimmed, scheme.prefix))
      return scheme.parse(trimmed, server);
  }
  return Error(texts::kUnsupportedLink);
}

Result<ServerConfig> Parser::ParseServer(std::string_view line) const {
  ServerConfig server = model::NewServerConfig();
  TW_TRY(parseServerInto(line, server));
  return server;
}

Result<ServerConfig> ParseServer(std::string_view line) {
  return Parser{}.ParseServer(line);
}

}  // namespace tw::subscription
