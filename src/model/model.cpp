/*
 * Turns servers, subscription facts and subscriptions into JSON and back, and makes the short
 * labels a server is shown with. Each field table pairs JSON names with record members; the Table
 * specialisations in fields.h hand the tables to ojson, so ToJson and the FromJson functions name
 * no members themselves. For servers and subscriptions the same specialisations supply the values
 * a stored record starts from, and for servers a check of the protocol too. The labels and
 * predicates work on a record's values alone.
 */
#include "model/model.h"

#include <array>

#include "model/fields.h"
#include "model/texts.h"
#include "util/text.h"

namespace tw::model {

namespace {

using ojson::Value;

using SF = ScalarField<ServerConfig>;
// The order of the JSON form.
const auto kServerFields = std::to_array<SF>({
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
    {"verifyPeerCertByName", &ServerConfig::VerifyPeerCertByName, ojson::Empty::Omitted},
    {"pinnedPeerCertSha256", &ServerConfig::PinnedPeerCertSha256, ojson::Empty::Omitted},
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
});

using IF = ScalarField<SubscriptionInfo>;
const auto kInfoFields = std::to_array<IF>({
    {"announce", &SubscriptionInfo::Announce},
    {"supportUrl", &SubscriptionInfo::SupportURL},
    {"webPageUrl", &SubscriptionInfo::WebPageURL},
    {"updateIntervalHours", &SubscriptionInfo::UpdateIntervalHours},
    {"upload", &SubscriptionInfo::Upload},
    {"download", &SubscriptionInfo::Download},
    {"total", &SubscriptionInfo::Total},
    {"expireEpochSec", &SubscriptionInfo::ExpireEpochSec},
    {"healthEvery", &SubscriptionInfo::HealthEvery},
});

using SubF = SubscriptionField;
// The order of the JSON form; the servers come fourth.
const auto kSubscriptionFields = std::to_array<SubF>({
    {"url", &Subscription::URL},
    {"title", &Subscription::Title},
    {"dns", &Subscription::DNS},
    {"servers", &Subscription::Servers},
    {"addedAtMillis", &Subscription::AddedAtMillis},
    {"updatedAtMillis", &Subscription::UpdatedAtMillis},
    {"info", &Subscription::Info},
});

}  // namespace

// The span looks into a table that lives as long as the program, so a caller may keep it; the same
// holds for the two functions below.
std::span<const ScalarField<ServerConfig>> ServerFields() {
  return kServerFields;
}
std::span<const ScalarField<SubscriptionInfo>> InfoFields() {
  return kInfoFields;
}
std::span<const SubscriptionField> SubscriptionFields() {
  return kSubscriptionFields;
}

// The match is exact, so "vless" in lower case is refused, and so is an empty protocol. A stored
// server with no protocol member passes, since it keeps the start value set below.
Status CheckStoredServer(const ServerConfig& s) {
  if (!Valid(s.Protocol)) return Error(texts::unknownProtocol(s.Protocol));
  return {};
}

// Differs from NewServerConfig in two members: a stored server without a protocol or port reads as
// VLESS on 443, not as an empty protocol on port 0. Built once, on the first call, so the returned
// reference stays valid.
const ServerConfig& StoredServerStart() {
  static const ServerConfig kStart = [] {
    ServerConfig s = NewServerConfig();
    s.Protocol = std::string(kVLESS);
    s.Port = 443;
    return s;
  }();
  return kStart;
}

// Only DNS differs from a plain Subscription{}, whose DNS is empty; a subscription made in code
// doesn't get this resolver by itself.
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

// Gives the member defaults from model.h, such as network "tcp" and capacities of -1. The protocol
// is still empty, so the result fails Valid until a parser sets it.
ServerConfig NewServerConfig() {
  return ServerConfig{};
}

bool ServerConfig::IsRawConfig() const {
  return !isBlank(RawXrayConfig);
}
bool ServerConfig::HasFinalmask() const {
  return !isBlank(Finalmask) || RawHasFinalmask;
}
// A search in the text, not a parse: the quoted word counts wherever it stands in Finalmask, as a
// key or as a value, so {"type":"xdns"} matches.
bool ServerConfig::UsesXdns() const {
  return RawUsesXdns || contains(Finalmask, "\"xdns\"");
}

// Zero and negative numbers count as not given. An expiry date alone is enough, even with no
// traffic figures.
bool SubscriptionInfo::HasUsage() const {
  return Upload > 0 || Download > 0 || Total > 0 || ExpireEpochSec > 0;
}

// HealthEvery isn't looked at, so info that holds nothing else counts as empty.
bool SubscriptionInfo::HasAny() const {
  return !isBlank(Announce) || !isBlank(SupportURL) || !isBlank(WebPageURL) ||
         UpdateIntervalHours > 0 || HasUsage();
}

// The sum can come out negative: INT64_MAX uploaded plus 1 downloaded gives INT64_MIN.
int64_t SubscriptionInfo::UsedBytes() const {
  // Panels send what they like; wrap instead of overflowing into undefined behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(Upload) + static_cast<uint64_t>(Download));
}

Value ToJson(const ServerConfig& s) {
  return ojson::WriteRecord(s);
}
Value ToJson(const SubscriptionInfo& i) {
  return ojson::WriteRecord(i);
}
Value ToJson(const Subscription& s) {
  return ojson::WriteRecord(s);
}

Result<ServerConfig> ServerFromJson(const Value& v) {
  return ojson::ReadRecord<ServerConfig>(v);
}

Result<Subscription> SubscriptionFromJson(const Value& v) {
  return ojson::ReadRecord<Subscription>(v);
}

// An unknown protocol is shown as it is stored, so the label is empty only when the protocol is.
std::string ProtocolLabel(std::string_view protocol) {
  if (protocol == kVLESS) return "VLESS";
  if (protocol == kVMESS) return "VMess";
  if (protocol == kTROJAN) return "Trojan";
  if (protocol == kHYSTERIA2) return "Hysteria2";
  if (protocol == kSHADOWSOCKS) return "Shadowsocks";
  return std::string(protocol);
}

// Empty for "none" and for values not listed here, which tells ServerProtocolLine to leave the
// part out.
std::string SecurityLabel(std::string_view security) {
  std::string s = toLower(security);
  if (s == "tls") return "TLS";
  if (s == "xtls") return "XTLS";
  if (s == "reality") return "Reality";
  return {};
}

// Aliases share one label, whatever their letter case. An unlisted network is shown in upper case
// rather than dropped, unlike an unlisted security.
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

// VLESS with security "reality" and network "ws" gives "VLESS · Reality · WS"; empty labels add no
// separator.
std::string ServerProtocolLine(const ServerConfig& s) {
  std::vector<std::string> parts{ProtocolLabel(s.Protocol)};
  if (std::string sec = SecurityLabel(s.Security); !sec.empty()) parts.push_back(std::move(sec));
  // Hysteria2 brings its own QUIC transport, while Network defaults to "tcp"; without this test
  // such a server would be labelled TCP.
  if (s.Protocol != kHYSTERIA2) {
    if (std::string tr = TransportLabel(s); !tr.empty()) parts.push_back(std::move(tr));
  }
  if (s.HasFinalmask()) parts.emplace_back("Finalmask");
  return join(parts, " \u00b7 ");
}

}  // namespace tw::model

namespace tw::ojson {

std::string Table<model::ServerConfig>::itemContext(size_t i) {
  return model::texts::serverAt(i);
}

}  // namespace tw::ojson
