#include "compatcore/compat.h"

#include <set>

#include "ojson/ojson.h"
#include "util/text.h"

namespace tw::compatcore {

namespace {

using ojson::Array;
using ojson::Object;
using ojson::Value;

const std::set<std::string, std::less<>> kInbounds = {"socks", "http",   "dokodemo-door", "vmess",
                                                      "vless", "trojan", "shadowsocks"};
const std::set<std::string, std::less<>> kOutbounds = {
    "freedom", "blackhole", "dns", "vmess", "vless", "trojan", "shadowsocks", "socks", "http"};
const std::set<std::string, std::less<>> kNetworks = {
    "tcp", "kcp", "mkcp", "ws", "websocket", "http", "h2", "quic", "domainsocket"};
const std::set<std::string, std::less<>> kShadowsocksMethods = {
    "aes-128-gcm", "aes-256-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305", "none", "plain"};
// TLS settings of Xray that v2ray would skip: without them the peer is checked less strictly
// or the server name goes out in the clear.
const char* const kTlsOnlyXray[] = {"pinnedPeerCertSha256", "verifyPeerCertByName", "echConfigList",
                                    "echServerKeys", "masterKeyLog"};

Error refuse(std::string why) {
  return Error("совместимое ядро (v2ray 4.34): " + why);
}

std::string where(const Object& bound, std::string_view kind) {
  std::string tag = ojson::String(bound, "tag");
  return tag.empty() ? std::string(kind) : std::string(kind) + " \"" + tag + "\"";
}

Status checkStream(Object& stream, const std::string& at) {
  std::string network = asciiLower(ojson::StringOr(stream, "network", "tcp"));
  if (network == "raw") {
    // Xray's new name of plain TCP; the settings block moves with it.
    stream["network"] = Value("tcp");
    if (auto it = stream.find("rawSettings"); it != stream.end()) {
      stream["tcpSettings"] = it->second;
      stream.erase(it);
    }
    network = "tcp";
  }
  if (!network.empty() && !kNetworks.count(network))
    return refuse(at + ": транспорт \"" + network + "\" не поддерживается");
  const std::string security = ojson::String(stream, "security");
  if (!security.empty() && security != "none" && security != "tls")
    return refuse(at + ": защита \"" + security +
                  "\" не поддерживается, соединение пошло бы без неё");
  if (const Object* tls = ojson::ObjectOf(stream, "tlsSettings"))
    for (const char* name : kTlsOnlyXray)
      if (ojson::Has(*tls, name)) {
        const Value& v = tls->at(name);
        bool empty = v.isNull() || (v.isString() && isBlank(v.asString())) ||
                     (v.isArray() && v.asArray().empty());
        if (!empty) return refuse(at + ": настройка TLS \"" + name + "\" не поддерживается");
      }
  if (ojson::Has(stream, "finalmask")) return refuse(at + ": finalmask не поддерживается");
  if (const Object* sockopt = ojson::ObjectOf(stream, "sockopt"))
    if (!ojson::String(*sockopt, "dialerProxy").empty())
      return refuse(at + ": dialerProxy не поддерживается, трафик пошёл бы мимо цепочки");
  return okStatus();
}

// Users of VLESS and Trojan: a flow (XTLS) would be dropped silently.
Status checkUsers(const Array& users, const std::string& protocol, const std::string& at) {
  for (const auto& u : users) {
    if (!u.isObject()) continue;
    const Object& user = u.asObject();
    if (!ojson::String(user, "flow").empty())
      return refuse(at + ": flow \"" + ojson::String(user, "flow") + "\" не поддерживается");
    if (protocol == "vless") {
      std::string enc = ojson::StringOr(user, "encryption", "none");
      if (enc != "none") return refuse(at + ": шифрование VLESS \"" + enc + "\" не поддерживается");
    }
  }
  return okStatus();
}

Status checkMethod(const Object& o, const std::string& at) {
  std::string method = asciiLower(ojson::String(o, "method"));
  if (!method.empty() && !kShadowsocksMethods.count(method))
    return refuse(at + ": метод Shadowsocks \"" + method + "\" не поддерживается");
  return okStatus();
}

Status checkSettings(const Object& settings, const std::string& protocol, const std::string& at) {
  if (protocol == "vless" || protocol == "trojan") {
    TW_TRY(checkUsers(ojson::ArrayOf(settings, "clients"), protocol, at));
    for (const auto& s : ojson::ArrayOf(settings, "vnext"))
      if (s.isObject()) TW_TRY(checkUsers(ojson::ArrayOf(s.asObject(), "users"), protocol, at));
    for (const auto& s : ojson::ArrayOf(settings, "servers"))
      if (s.isObject()) TW_TRY(checkUsers(Array{s}, protocol, at));
    TW_TRY(checkUsers(Array{Value(settings)}, protocol, at));
  }
  if (protocol == "shadowsocks") {
    TW_TRY(checkMethod(settings, at));
    for (const auto& s : ojson::ArrayOf(settings, "servers"))
      if (s.isObject()) TW_TRY(checkMethod(s.asObject(), at));
  }
  return okStatus();
}

// v2ray knows "http" and "tls" sniffing (and "fakedns"), and fails on the rest.
void adaptSniffing(Object& inbound) {
  auto it = inbound.find("sniffing");
  if (it == inbound.end() || !it->second.isObject()) return;
  Object& sniffing = it->second.asObject();
  auto d = sniffing.find("destOverride");
  if (d == sniffing.end() || !d->second.isArray()) return;
  Array kept;
  for (const auto& v : d->second.asArray())
    if (v.isString() &&
        (v.asString() == "http" || v.asString() == "tls" || v.asString() == "fakedns"))
      kept.push_back(v);
  d->second = Value(std::move(kept));
}

Status checkBounds(Object& root, std::string_view key, bool inbound) {
  auto it = root.find(std::string(key));
  if (it == root.end() || !it->second.isArray()) return okStatus();
  for (auto& b : it->second.asArray()) {
    if (!b.isObject()) continue;
    Object& bound = b.asObject();
    const std::string protocol = asciiLower(ojson::String(bound, "protocol"));
    const std::string at = where(bound, inbound ? "входящий" : "исходящий");
    const auto& known = inbound ? kInbounds : kOutbounds;
    if (!known.count(protocol))
      return refuse(at + ": протокол \"" + ojson::String(bound, "protocol") +
                    "\" не поддерживается");
    if (const Object* settings = ojson::ObjectOf(bound, "settings"))
      TW_TRY(checkSettings(*settings, protocol, at));
    if (auto s = bound.find("streamSettings"); s != bound.end() && s->second.isObject())
      TW_TRY(checkStream(s->second.asObject(), at));
    if (inbound) adaptSniffing(bound);
  }
  return okStatus();
}

}  // namespace

Result<std::string> Adapt(std::string_view configText) {
  auto root = ojson::DecodeObject(configText);
  if (!root) return root.error().wrap("конфигурация не читается");
  TW_TRY(checkBounds(*root, "inbounds", true));
  TW_TRY(checkBounds(*root, "outbounds", false));
  return ojson::Encode(Value(std::move(*root)), "  ");
}

std::string VersionText() {
  return "Xray 4.34.0 (совместимое ядро: v2ray 4.34 под запускающей программой)";
}

}  // namespace tw::compatcore
