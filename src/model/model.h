// Servers and subscriptions: the records the parsers produce, the store keeps and the generator
// turns into core configurations, with their JSON form and display labels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"
#include "util/result.h"

namespace tw::model {

// Upper-case protocol names; a server's protocol is exactly one of these five.
inline constexpr std::string_view kVLESS = "VLESS";
inline constexpr std::string_view kVMESS = "VMESS";
inline constexpr std::string_view kTROJAN = "TROJAN";
inline constexpr std::string_view kHYSTERIA2 = "HYSTERIA2";
inline constexpr std::string_view kSHADOWSOCKS = "SHADOWSOCKS";
bool Valid(std::string_view protocol);

struct ServerConfig {
  std::string Protocol;
  std::string Name;
  std::string Address;
  int64_t Port = 0;
  std::string UUID;
  std::string Encryption = "none";
  std::string Flow;
  int64_t AlterID = 0;
  std::string Method;
  std::string Password;
  std::string Network = "tcp";
  std::string Security = "none";
  std::string SNI;
  std::string VerifyPeerCertByName;
  std::string PinnedPeerCertSha256;
  std::string Fingerprint;
  std::string PublicKey;
  std::string ShortID;
  std::string Path;
  std::string Host;
  std::string ServiceName;
  std::string Mode;
  std::string ALPN;
  int64_t KCPMtu = 0;
  int64_t KCPTti = 0;
  int64_t KCPUplinkCapacity = -1;
  int64_t KCPDownlinkCapacity = -1;
  bool KCPCongestion = false;
  std::string KCPSeed;
  std::string KCPHeaderType;
  std::string Extra;
  std::string Finalmask;
  std::string RawXrayConfig;
  bool HasBalancer = false;
  bool RawHasFinalmask = false;
  bool RawUsesXdns = false;

  bool IsRawConfig() const;
  bool HasFinalmask() const;
  bool UsesXdns() const;
  bool operator==(const ServerConfig&) const = default;
};

// The template every parser starts a server from.
ServerConfig NewServerConfig();

struct SubscriptionInfo {
  std::string Announce;
  std::string SupportURL;
  std::string WebPageURL;
  int64_t UpdateIntervalHours = 0;
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t ExpireEpochSec = 0;
  int64_t HealthEvery = 0;

  bool HasUsage() const;
  bool HasAny() const;
  int64_t UsedBytes() const;
  bool operator==(const SubscriptionInfo&) const = default;
};

struct Subscription {
  std::string URL;
  std::string Title;
  std::string DNS;
  std::vector<ServerConfig> Servers;
  int64_t AddedAtMillis = 0;
  int64_t UpdatedAtMillis = 0;
  SubscriptionInfo Info;
  bool operator==(const Subscription&) const = default;
};

// JSON form: members in the records' field order (an ojson::Ordered value).
ojson::Value ToJson(const ServerConfig& s);
ojson::Value ToJson(const SubscriptionInfo& i);
ojson::Value ToJson(const Subscription& s);

// Reading: unknown members ignored, names matched without regard to letter case (an exact match
// first), absent or null members keep the start value, a mistyped member fails the read.
Result<ServerConfig> ServerFromJson(const ojson::Value& v);
Result<Subscription> SubscriptionFromJson(const ojson::Value& v);

std::string ProtocolLabel(std::string_view protocol);
std::string SecurityLabel(std::string_view security);
std::string TransportLabel(const ServerConfig& s);
std::string ServerProtocolLine(const ServerConfig& s);

}  // namespace tw::model
