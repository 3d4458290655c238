/*
 * Turns a JSON body of whole configurations into server records. The body is trimmed, decoded once
 * to prove it is JSON, stripped of white space and, when it is a list, cut into elements. An
 * element that is an object with an "outbounds" list is decoded again and summarised into a
 * record, which also keeps the element's compact text. Stripping and cutting share one small
 * scanner that knows only strings and nesting depth, so values keep the spelling they had in the
 * body.
 */
#include "subscription/jsonbody.h"

#include "ojson/ojson.h"
#include "subscription/texts.h"
#include "util/text.h"

namespace tw::subscription {

namespace {

using model::ServerConfig;
using ojson::Object;

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Follows strings and nesting through JSON text one character at a time.
class TokenScan {
 public:
  // False for a closing bracket with nothing open.
  bool step(char c) {
    closed_ = false;
    if (inString_) {
      // A backslash shields exactly one character: in \" the quote does not end the string, while
      // in \\" the second backslash is the shielded one and the quote does.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      return true;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // The depth is unsigned, so this test also keeps it from wrapping below zero. Both kinds of
      // bracket share the one count; whether they pair up is not checked here.
      if (depth_ == 0) return false;
      --depth_;
      closed_ = true;
    }
    return true;
  }
  bool inString() const { return inString_; }
  size_t depth() const { return depth_; }
  // The last character closed an object or a list.
  bool closed() const { return closed_; }

 private:
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool closed_ = false;
};

// The member itself when it is a list (an empty list counts), else none.
const ojson::Array* arrayMember(const Object& o, std::string_view name) {
  auto it = o.find(std::string(name));
  return it != o.end() && it->second.isArray() ? &it->second.asArray() : nullptr;
}

std::string lowerProtocol(const Object& outbound) {
  return toLower(ojson::String(outbound, "protocol"));
}

// The first outbound that may carry a server; one without "protocol" counts.
const Object* firstProxyOutbound(const ojson::Array& outbounds) {
  for (size_t i = 0; i < outbounds.size(); ++i) {
    const Object* o = ojson::ObjectAt(outbounds, i);
    // The protocol has to be lowered first, since isNonProxyProtocol compares exactly: "Freedom"
    // is skipped only as "freedom".
    if (o && !isNonProxyProtocol(lowerProtocol(*o))) return o;
  }
  return nullptr;
}

const Object* firstObjectOf(const Object& o, std::string_view name) {
  return ojson::ObjectAt(ojson::ArrayOf(o, name), 0);
}

const Object* firstServerEntry(const Object& proxy) {
  const Object* settings = ojson::ObjectOf(proxy, "settings");
  if (!settings) return nullptr;
  // "vnext" wins when its first item is an object; otherwise "servers" is tried. Only the first
  // item of either list is looked at.
  if (const Object* entry = firstObjectOf(*settings, "vnext")) return entry;
  return firstObjectOf(*settings, "servers");
}

const Object* finalmaskOf(const Object& outbound) {
  const Object* stream = ojson::ObjectOf(outbound, "streamSettings");
  return stream ? ojson::ObjectOf(*stream, "finalmask") : nullptr;
}

// Looks at the whole list, not just the outbound chosen as proxy, so a mask on a "freedom"
// outbound counts too.
bool anyOutboundHasFinalmask(const ojson::Array& outbounds) {
  for (size_t i = 0; i < outbounds.size(); ++i) {
    const Object* o = ojson::ObjectAt(outbounds, i);
    if (o && finalmaskOf(*o)) return true;
  }
  return false;
}

bool anyOutboundUsesXdns(const ojson::Array& outbounds) {
  for (size_t i = 0; i < outbounds.size(); ++i) {
    const Object* o = ojson::ObjectAt(outbounds, i);
    const Object* fm = o ? finalmaskOf(*o) : nullptr;
    if (!fm) continue;
    const ojson::Array& udp = ojson::ArrayOf(*fm, "udp");
    for (size_t j = 0; j < udp.size(); ++j) {
      const Object* layer = ojson::ObjectAt(udp, j);
      if (layer && equalsFoldAscii(ojson::String(*layer, "type"), "xdns")) return true;
    }
  }
  return false;
}

// A null proxy and an unknown or missing protocol all end as VLESS.
std::string protocolOf(const Object* proxy) {
  std::string p = proxy ? lowerProtocol(*proxy) : std::string();
  if (p == "vmess") return std::string(model::kVMESS);
  if (p == "trojan") return std::string(model::kTROJAN);
  if (p == "hysteria" || p == "hysteria2") return std::string(model::kHYSTERIA2);
  if (p == "shadowsocks") return std::string(model::kSHADOWSOCKS);
  return std::string(model::kVLESS);
}

std::string nameOf(const Object& config, size_t position) {
  std::string remarks = ojson::String(config, "remarks");
  if (!isBlank(remarks)) return remarks;
  std::string name = ojson::String(config, "name");
  if (!isBlank(name)) return name;
  return texts::serverNo(position);
}

// A null object, an absent member and a blank text all give the default; any other text is
// returned untrimmed.
std::string nonBlankOr(const Object* o, std::string_view name, std::string_view def) {
  std::string v = o ? ojson::String(*o, name) : std::string();
  return isBlank(v) ? std::string(def) : v;
}

std::string serverNameOf(const Object* stream, std::string_view securityMember) {
  const Object* settings = stream ? ojson::ObjectOf(*stream, securityMember) : nullptr;
  return settings ? ojson::String(*settings, "serverName") : std::string();
}

bool hasBalancer(const Object& config) {
  const Object* routing = ojson::ObjectOf(config, "routing");
  return routing && !ojson::ArrayOf(*routing, "balancers").empty();
}

// Works without a proxy outbound too: the record then reads as VLESS over "tcp" with security
// "none", and address and port stay as NewServerConfig set them.
ServerConfig rawConfigToServer(const Object& config, std::string compact, size_t position) {
  const ojson::Array& outbounds = ojson::ArrayOf(config, "outbounds");
  const Object* proxy = firstProxyOutbound(outbounds);
  const Object* stream = proxy ? ojson::ObjectOf(*proxy, "streamSettings") : nullptr;
  const Object* entry = proxy ? firstServerEntry(*proxy) : nullptr;

  ServerConfig s = model::NewServerConfig();
  s.Protocol = protocolOf(proxy);
  s.Name = nameOf(config, position);
  if (entry) {
    s.Address = ojson::String(*entry, "address");
    s.Port = ojson::WrappedInt32(*entry, "port", 0);
  }
  s.Network = nonBlankOr(stream, "network", "tcp");
  s.Security = nonBlankOr(stream, "security", "none");
  s.SNI = serverNameOf(stream, "tlsSettings");
  // The choice rests on which name is filled in, not on the "security" member: a TLS name hides a
  // REALITY one.
  if (isBlank(s.SNI)) s.SNI = serverNameOf(stream, "realitySettings");
  s.RawXrayConfig = std::move(compact);
  s.HasBalancer = hasBalancer(config);
  s.RawHasFinalmask = anyOutboundHasFinalmask(outbounds);
  s.RawUsesXdns = anyOutboundUsesXdns(outbounds);
  return s;
}

}  // namespace

bool isNonProxyProtocol(std::string_view lowerProtocol) {
  static constexpr std::string_view kNonProxy[] = {"freedom", "blackhole", "dns", "loopback"};
  for (std::string_view p : kNonProxy) {
    if (p == lowerProtocol) return true;
  }
  return false;
}

// Stops at the end of the first value and ignores what follows: {"a": 1} x gives {"a":1}.
std::optional<std::string> compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  TokenScan scan;
  for (char c : text) {
    if (scan.inString()) {
      // Copied before the step, so white space inside a string survives and the closing quote is
      // kept.
      out.push_back(c);
      scan.step(c);
      if (!scan.inString() && scan.depth() == 0) return out;
      continue;
    }
    if (isJSONSpace(c)) {
      // White space ends a bare top-level value (a number or a literal).
      if (scan.depth() == 0 && !out.empty()) return out;
      continue;
    }
    out.push_back(c);
    if (!scan.step(c)) return std::nullopt;
    if (scan.closed() && scan.depth() == 0) return out;
  }
  // Reached when the text ends without a closing event: a bare 12 is complete, while {"a":1 still
  // has depth 1 and gives none.
  if (scan.depth() == 0 && !scan.inString() && !out.empty()) return out;
  return std::nullopt;
}

// The views point into the argument, which must outlive them. The scan starts after the outer
// bracket, so depth 0 means between elements: [{"a":[1,2]},3] gives {"a":[1,2]} and 3.
std::vector<std::string_view> compactArrayElements(std::string_view compactArray) {
  std::vector<std::string_view> elements;
  if (compactArray.size() < 2 || compactArray.front() != '[') return elements;
  TokenScan scan;
  size_t start = 1;
  for (size_t i = 1; i < compactArray.size(); ++i) {
    char c = compactArray[i];
    // Taken before the character is stepped, so the outer "]" is handled here and never reaches
    // the scanner, where it would count as a bracket with nothing open.
    bool outside = !scan.inString() && scan.depth() == 0;
    if (outside && (c == ',' || c == ']')) {
      // For [] the bracket stands at the start position, so no empty element is added.
      if (i > start) elements.push_back(compactArray.substr(start, i - start));
      start = i + 1;
      if (c == ']') break;
      continue;
    }
    scan.step(c);
  }
  return elements;
}

std::optional<std::vector<ServerConfig>> parseJSONSubscription(std::string_view body) {
  std::string_view text = trimView(body);
  if (!startsWith(text, "[") && !startsWith(text, "{")) return std::nullopt;
  // The decoded tree is dropped; only the verdict matters. One syntax error therefore refuses the
  // whole body, not just the element holding it.
  if (!ojson::Decode(text).ok()) return std::nullopt;
  // Has to stay alive through the loop below, because the elements are views into it.
  std::optional<std::string> compact = compactJSON(text);
  if (!compact) return std::nullopt;

  std::vector<std::string_view> elements;
  if (startsWith(text, "[")) {
    elements = compactArrayElements(*compact);
  } else {
    elements.push_back(*compact);
  }
  std::vector<ServerConfig> servers;
  for (std::string_view element : elements) {
    if (!startsWith(element, "{")) continue;
    auto config = ojson::DecodeObject(element);
    if (!config || !arrayMember(*config, "outbounds")) continue;
    // The position counts accepted servers, not list places: in [3,{"outbounds":[]}] the object
    // gets number 1. The text is copied so that the record does not depend on the compact body.
    servers.push_back(rawConfigToServer(*config, std::string(element), servers.size() + 1));
  }
  if (servers.empty()) return std::nullopt;
  return servers;
}

}  // namespace tw::subscription
