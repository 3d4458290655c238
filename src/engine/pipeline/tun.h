// The tunnel step: the TUN inbound, the DNS and direct outbounds, the tunnel's own rules and a
// DNS arrangement that resolves the proxy servers' names outside the tunnel.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"

namespace tw::engine::pipeline {

inline constexpr const char* kTunInboundTag = "tarnwick-tun";
inline constexpr const char* kTunDnsTag = "tarnwick-dns";
inline constexpr const char* kTunDirectTag = "tarnwick-tun-direct";
inline constexpr const char* kBlockTag = "block";

// Looks host names up ahead of the tunnel: name -> IPv4 address texts; names without an
// answer are absent.
using Resolver = std::function<std::map<std::string, std::vector<std::string>>(
    const std::vector<std::string>& names)>;

struct TunOptions {
  // The core's executable, then the program's own executable path and its file name.
  std::vector<std::string> ownApps;
  // Names to resolve outside the tunnel: subscription hosts, server addresses, check hosts.
  std::vector<std::string> serverHosts;
  std::string checkHost;                // the check address's host; empty: no check rule
  std::vector<std::string> dnsServers;  // used only when the configuration names none
  std::string adapterName;              // empty: the edition's adapter name
  Resolver resolve;                     // may be empty: nothing is pinned

  std::string adapter() const;
};

// Adds the TUN inbound, "tarnwick-dns", "tarnwick-tun-direct" (and "block" when no outbound has
// that tag), the tunnel rules at the insertion point and the DNS arrangement. Always changes
// the document.
bool applyTun(ojson::Object& config, const TunOptions& opts);
// The "dns" part of applyTun, on a document that already holds its outbounds.
void applyTunDNS(ojson::Object& config, const TunOptions& opts);

// Adds to the set every text of an "address" member, anywhere in the value, that isDomain
// accepts (lower-cased, one trailing dot removed).
void collectDomains(const ojson::Value& v, std::set<std::string>& names);
// A host name worth pinning: not an IP address, with a dot, and without a space, ":", "/",
// "\" or "@".
bool isDomain(std::string_view text);
// The entries trimmed, empty ones dropped, as JSON texts.
ojson::Array anyList(const std::vector<std::string>& list);

}  // namespace tw::engine::pipeline
