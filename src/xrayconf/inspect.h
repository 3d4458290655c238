// Read-only summaries for display: the masking layers of a finalmask, and what a whole core
// configuration delivered by a subscription contains (proxy outbounds, the members and strategy
// of its balancer, DNS servers, routing rules). Input that cannot be read gives no summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"

namespace tw::xrayconf {

struct FinalmaskLayer {
  std::string Label;
  bool operator==(const FinalmaskLayer&) const = default;
};

struct QuicParam {
  std::string Label;
  std::string Value;
  bool operator==(const QuicParam&) const = default;
};

struct FinalmaskSummary {
  std::vector<FinalmaskLayer> TCP;
  std::vector<FinalmaskLayer> UDP;
  std::vector<QuicParam> QuicParams;

  bool IsEmpty() const { return TCP.empty() && UDP.empty() && QuicParams.empty(); }
  bool operator==(const FinalmaskSummary&) const = default;
};

struct RawProxyNode {
  std::string Tag;
  std::string Protocol;
  std::string Address;
  int64_t Port = 0;
  std::string Network;
  std::string Security;
  std::string SNI;
  std::string Fingerprint;
  std::string Path;
  std::string Host;
  std::string ServiceName;
  std::string Flow;
  std::optional<FinalmaskSummary> Finalmask;

  // "VLESS · Reality · XHTTP · Finalmask": protocol, security, transport, masking.
  std::string TechLine() const;
  bool operator==(const RawProxyNode&) const = default;
};

struct RawConfigDetails {
  std::vector<RawProxyNode> ProxyNodes;
  std::vector<RawProxyNode> BalancerNodes;
  std::string BalancerStrategy;
  std::vector<std::string> DNS;
  int64_t RuleCount = 0;
  bool operator==(const RawConfigDetails&) const = default;
};

// The summary of a finalmask text; none when it is not a JSON object or holds nothing usable.
std::optional<FinalmaskSummary> ParseFinalmask(std::string_view text);
// The summary of a parsed finalmask object; none when it holds nothing usable.
std::optional<FinalmaskSummary> SummarizeFinalmask(const ojson::Object& finalmask);

// The details of a whole core configuration; none for a blank text or one that is not an
// object.
std::optional<RawConfigDetails> InspectRawConfig(std::string_view config);

// JSON forms, members in field order; lists always written, an absent finalmask as null.
ojson::Value ToJson(const FinalmaskSummary& s);
ojson::Value ToJson(const RawProxyNode& n);
ojson::Value ToJson(const RawConfigDetails& d);

}  // namespace tw::xrayconf
