#include "model/model.h"

#include <array>

#include "model/fields.h"
#include "model/texts.h"
#include "ojson/texts.h"
#include "util/text.h"

namespace tw::model {

namespace {

using ojson::Ordered;
using ojson::Value;

using SF = ScalarField<ServerConfig>;
// The order of the JSON form.
const std::array<SF, 36> kServerFields{{
    {"protocol", &ServerConfig::Protocol},
    {"name", &ServerConfig::Name},
    {"address", &ServerConfig::Address},
    {"port", &ServerConfig::Port},
    {"uuid", &ServerConfig::UUID},
    {"encryption", &ServerConfig::Encryption},
    {"flow", &ServerConfig::Flow},
    {"alterId", &ServerConfig::AlterID},
    {"method", &ServerConfig::Method},
    {"password", &ServerConfig::Password},
    {"network", &ServerConfig::Network},
    {"security", &ServerConfig::Security},
    {"sni", &ServerConfig::SNI},
    {"verifyPeerCertByName", &ServerConfig::VerifyPeerCertByName, true},
    {"pinnedPeerCertSha256", &ServerConfig::PinnedPeerCertSha256, true},
    {"fingerprint", &ServerConfig::Fingerprint},
    {"publicKey", &ServerConfig::PublicKey},
    {"shortId", &ServerConfig::ShortID},
    {"path", &ServerConfig::Path},
    {"host", &ServerConfig::Host},
    {"serviceName", &ServerConfig::ServiceName},
    {"mode", &ServerConfig::Mode},
    {"alpn", &ServerConfig::ALPN},
    {"kcpMtu", &ServerConfig::KCPMtu},
    {"kcpTti", &ServerConfig::KCPTti},
    {"kcpUplinkCapacity", &ServerConfig::KCPUplinkCapacity},
    {"kcpDownlinkCapacity", &ServerConfig::KCPDownlinkCapacity},
    {"kcpCongestion", &ServerConfig::KCPCongestion},
    {"kcpSeed", &ServerConfig::KCPSeed},
    {"kcpHeaderType", &ServerConfig::KCPHeaderType},
    {"extra", &ServerConfig::Extra},
    {"finalmask", &ServerConfig::Finalmask},
    {"rawXrayConfig", &ServerConfig::RawXrayConfig},
    {"hasBalancer", &ServerConfig::HasBalancer},
    {"rawHasFinalmask", &ServerConfig::RawHasFinalmask},
    {"rawUsesXdns", &ServerConfig::RawUsesXdns},
}};

using IF = ScalarField<SubscriptionInfo>;
const std::array<IF, 9> kInfoFields{{
    {"announce", &SubscriptionInfo::Announce},
    {"supportUrl", &SubscriptionInfo::SupportURL},
    {"webPageUrl", &SubscriptionInfo::WebPageURL},
    {"updateIntervalHours", &SubscriptionInfo::UpdateIntervalHours},
    {"upload", &SubscriptionInfo::Upload},
    {"download", &SubscriptionInfo::Download},
    {"total", &SubscriptionInfo::Total},
    {"expireEpochSec", &SubscriptionInfo::ExpireEpochSec},
    {"healthEvery", &SubscriptionInfo::HealthEvery},
}};

const ojson::Names& serverNames() {
  static const ojson::Names names = namesOf(kServerFields);
  return names;
}

const ojson::Names& infoNames() {
  static const ojson::Names names = namesOf(kInfoFields);
  return names;
}

// Reads the record's members of o, found with their names (the names of the fields in order).
template <class Record, size_t N>
void readFields(ojson::Fields& in, const ojson::Object& o, const ojson::Names& names, Record& r,
                const std::array<ScalarField<Record>, N>& fields) {
  std::array<const Value*, N> found;
  names.Match(o, found.data());
  visitFields(r, fields, [&](size_t k, const auto& f, auto& v) { in.read(f.key, found[k], v); });
}

// A record's JSON value as an object, read in place; null reads as an empty object (every field
// keeps its start value). Ordered values, as ToJson gives them, are turned into an object in
// *scratch.
Result<const ojson::Object*> recordObject(const Value& v, ojson::Object* scratch) {
  if (v.isObject()) return &v.asObject();
  if (v.isOrdered()) {
    *scratch = ojson::ToObject(v.asOrdered());
    return scratch;
  }
  if (v.isNull()) return scratch;
  return Error(ojson::texts::kNotObject);
}

// Reads the server into s, which holds the stored start values: the members of v go over them.
Status readServer(const Value& v, ServerConfig& s) {
  ojson::Object scratch;
  Result<const ojson::Object*> o = recordObject(v, &scratch);
  if (!o.ok()) return o.error();
  ojson::Fields in(**o);
  readFields(in, **o, serverNames(), s, kServerFields);
  TW_TRY(in.status());
  if (!Valid(s.Protocol)) return Error(texts::unknownProtocol(s.Protocol));
  return {};
}

}  // namespace

std::span<const ScalarField<ServerConfig>> ServerFields() {
  return kServerFields;
}
std::span<const ScalarField<SubscriptionInfo>> InfoFields() {
  return kInfoFields;
}

const ServerConfig& StoredServerStart() {
  static const ServerConfig kStart = [] {
    ServerConfig s = NewServerConfig();
    s.Protocol = std::string(kVLESS);
    s.Port = 443;
    return s;
  }();
  return kStart;
}

const Subscription& StoredSubscriptionStart() {
  static const Subscription kStart = [] {
    Subscription s;
    s.DNS = "8.8.8.8";
    return s;
  }();
  return kStart;
}

bool Valid(std::string_view protocol) {
  return protocol == kVLESS || protocol == kVMESS || protocol == kTROJAN ||
         protocol == kHYSTERIA2 || protocol == kSHADOWSOCKS;
}

ServerConfig NewServerConfig() {
  return ServerConfig{};
}

bool ServerConfig::IsRawConfig() const {
  return !isBlank(RawXrayConfig);
}
bool ServerConfig::HasFinalmask() const {
  return !isBlank(Finalmask) || RawHasFinalmask;
}
bool ServerConfig::UsesXdns() const {
  return RawUsesXdns || contains(Finalmask, "\"xdns\"");
}

bool SubscriptionInfo::HasUsage() const {
  return Upload > 0 || Download > 0 || Total > 0 || ExpireEpochSec > 0;
}

bool SubscriptionInfo::HasAny() const {
  return !isBlank(Announce) || !isBlank(SupportURL) || !isBlank(WebPageURL) ||
         UpdateIntervalHours > 0 || HasUsage();
}

int64_t SubscriptionInfo::UsedBytes() const {
  // Panels send what they like; wrap instead of overflowing into undefined behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(Upload) + static_cast<uint64_t>(Download));
}

Value ToJson(const ServerConfig& s) {
  return writeFields(s, kServerFields);
}
Value ToJson(const SubscriptionInfo& i) {
  return writeFields(i, kInfoFields);
}

Value ToJson(const Subscription& s) {
  ojson::Array servers;
  servers.reserve(s.Servers.size());
  for (const ServerConfig& server : s.Servers) servers.push_back(ToJson(server));
  // Added one by one: an initializer list would copy the whole server list once more.
  Ordered o;
  o.reserve(7);
  o.emplace_back("url", s.URL);
  o.emplace_back("title", s.Title);
  o.emplace_back("dns", s.DNS);
  o.emplace_back("servers", std::move(servers));
  o.emplace_back("addedAtMillis", s.AddedAtMillis);
  o.emplace_back("updatedAtMillis", s.UpdatedAtMillis);
  o.emplace_back("info", ToJson(s.Info));
  return o;
}

Result<ServerConfig> ServerFromJson(const Value& v) {
  ServerConfig s = StoredServerStart();
  TW_TRY(readServer(v, s));
  return s;
}

Result<Subscription> SubscriptionFromJson(const Value& v) {
  ojson::Object scratch;
  Result<const ojson::Object*> o = recordObject(v, &scratch);
  if (!o.ok()) return o.error();
  Subscription s = StoredSubscriptionStart();
  ojson::Fields in(**o);
  in.read("url", s.URL);
  in.read("title", s.Title);
  in.read("dns", s.DNS);
  in.read("addedAtMillis", s.AddedAtMillis);
  in.read("updatedAtMillis", s.UpdatedAtMillis);
  if (const ojson::Object* info = in.object("info")) {
    ojson::Fields infoIn(*info);
    readFields(infoIn, *info, infoNames(), s.Info, kInfoFields);
    if (!infoIn.ok()) in.fail(infoIn.status().error().wrap(texts::kInfoField));
  }
  const ojson::Array* servers = in.list("servers");
  TW_TRY(in.status());
  if (servers) {
    s.Servers.reserve(servers->size());
    for (size_t i = 0; i < servers->size(); ++i) {
      Status read = readServer((*servers)[i], s.Servers.emplace_back(StoredServerStart()));
      if (!read.ok()) return read.error().wrap(texts::serverAt(i));
    }
  }
  return s;
}

std::string ProtocolLabel(std::string_view protocol) {
  if (protocol == kVLESS) return "VLESS";
  if (protocol == kVMESS) return "VMess";
  if (protocol == kTROJAN) return "Trojan";
  if (protocol == kHYSTERIA2) return "Hysteria2";
  if (protocol == kSHADOWSOCKS) return "Shadowsocks";
  return std::string(protocol);
}

std::string SecurityLabel(std::string_view security) {
  std::string s = toLower(security);
  if (s == "tls") return "TLS";
  if (s == "xtls") return "XTLS";
  if (s == "reality") return "Reality";
  return {};
}

std::string TransportLabel(const ServerConfig& s) {
  if (s.Network.empty()) return {};
  std::string n = toLower(s.Network);
  if (n == "h2" || n == "h2c" || n == "http") return "HTTP/2";
  if (n == "ws" || n == "websocket") return "WS";
  if (n == "kcp" || n == "mkcp") return "mKCP";
  if (n == "tcp") return "TCP";
  if (n == "quic") return "QUIC";
  if (n == "grpc") return "gRPC";
  if (n == "xhttp" || n == "splithttp") return "XHTTP";
  return toUpper(s.Network);
}

std::string ServerProtocolLine(const ServerConfig& s) {
  std::vector<std::string> parts{ProtocolLabel(s.Protocol)};
  if (std::string sec = SecurityLabel(s.Security); !sec.empty()) parts.push_back(std::move(sec));
  if (s.Protocol != kHYSTERIA2) {
    if (std::string tr = TransportLabel(s); !tr.empty()) parts.push_back(std::move(tr));
  }
  if (s.HasFinalmask()) parts.emplace_back("Finalmask");
  return join(parts, " \u00b7 ");
}

}  // namespace tw::model
