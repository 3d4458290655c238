// The pure rules of the network facts: which interface is up, what kind of network it is,
// which interfaces are tunnels, and which resolver entries are usable.
#include <linux/if.h>
#include <linux/if_arp.h>

#include <array>
#include <initializer_list>
#include <limits>
#include <optional>

#include "netinfo/netinfo.h"
#include "util/ipaddr.h"
#include "util/text.h"

namespace tw::netinfo {
namespace {

// Plain substring search with lower-case keywords, so the text has to be lower-cased first, as
// description does.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (contains(text, w)) return true;
  }
  return false;
}

// Everything that names the interface, lower-cased, for the keyword tests.
std::string description(const Link& link) {
  // The spaces keep a one-word keyword from matching across two fields: name "vp" and alias "n0"
  // must not read as "vpn0".
  return toLower(link.name + " " + link.alias + " " + link.kind + " " + link.driver);
}

// Hardware types of point-to-point and tunnel interfaces: no network kind of their own.
bool pointToPointType(uint16_t type) {
  switch (type) {
    case ARPHRD_PPP:
    case ARPHRD_NONE:  // tun, wireguard
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return true;
    default:
      return false;
  }
}

// Ethernet-like interfaces that only exist inside this machine: containers, virtual machines,
// bridges for them, and VPN taps.
bool virtualEthernet(const Link& link) {
  if (oneOf(link.kind, {"veth", "bridge", "tun", "vxlan", "macvlan", "macvtap", "ipvlan", "geneve",
                        "gretap", "ip6gretap", "dummy", "vrf", "netkit", "ifb"})) {
    return true;
  }
  // Catches interfaces whose kind is missing or not listed: "tap0" with an empty kind matches
  // through its name.
  return containsAny(description(link),
                     {"tap", "wintun", "wireguard", "openvpn", "vpn", "virtual", "hyper-v",
                      "vmware", "vmnet", "virtualbox", "vbox", "virbr", "docker", "veth"});
}

// A telephone's USB tethering shows as Ethernet through these drivers.
bool tetheredPhone(const Link& link) {
  return containsAny(description(link), {"rndis", "ipheth", "remote ndis", "apple mobile device"});
}

}  // namespace

// IFF_UP is required in every case. With an unknown operational state IFF_LOWER_UP decides; any
// other state, such as dormant or down, counts as not up even if the lower layer is.
bool linkUp(uint32_t flags, uint8_t operState) {
  if (!(flags & IFF_UP)) return false;
  if (operState == IF_OPER_UP) return true;
  return operState == IF_OPER_UNKNOWN && (flags & IFF_LOWER_UP);
}

bool linkNamed(const Link& link, std::string_view name) {
  if (name.empty()) return false;
  auto want = toLower(name);
  return toLower(link.name) == want || (!link.alias.empty() && toLower(link.alias) == want);
}

bool isOwn(const Link& link, const std::vector<std::string>& own) {
  for (const auto& n : own) {
    if (linkNamed(link, n)) return true;
  }
  return false;
}

// The result points into the caller's vector and dangles once that is changed or destroyed. The
// first match wins, and an empty name gives null.
const Link* findLink(const std::vector<Link>& links, std::string_view name) {
  for (const auto& l : links) {
    if (linkNamed(l, name)) return &l;
  }
  return nullptr;
}

// The order of the tests matters. Linux usually gives Wi-Fi interfaces the Ethernet hardware type
// as well, so the wireless and cellular signs are checked first: ARPHRD_ETHER with devType "wlan"
// gives "wifi". An empty result means no kind of its own, and netTypeOf passes such an interface
// over.
std::string classify(const Link& link) {
  if (link.type == ARPHRD_LOOPBACK) return "";
  if (link.wireless || link.devType == "wlan" || link.type == ARPHRD_IEEE80211 ||
      link.type == ARPHRD_IEEE80211_PRISM || link.type == ARPHRD_IEEE80211_RADIOTAP) {
    return "wifi";
  }
  if (link.devType == "wwan" || link.type == ARPHRD_RAWIP ||
      oneOf(link.driver, {"qmi_wwan", "cdc_mbim", "mhi_net"})) {
    return "cellular";
  }
  if (link.type == ARPHRD_ETHER) {
    // Comes before the telephone test, so an interface matching both gets no kind. With neither,
    // driver "rndis_host" gives "cellular" and "e1000e" gives "ethernet".
    if (virtualEthernet(link)) return "";
    if (tetheredPhone(link)) return "cellular";
    return "ethernet";
  }
  if (pointToPointType(link.type)) return "";
  return "other";
}

// Narrower than virtualEthernet, which also covers containers and bridges: an Ethernet-type "br0"
// of kind "bridge" has no network kind, but is not a tunnel either.
bool tunnelLike(const Link& link) {
  if (pointToPointType(link.type)) return true;
  if (oneOf(link.kind,
            {"tun", "wireguard", "ipip", "sit", "gre", "ip6tnl", "vti", "vti6", "xfrm"})) {
    return true;
  }
  auto desc = description(link);
  // Tested as a prefix of the name alone, so "WG0" matches while the same letters in an alias or
  // in mid-name do not.
  if (startsWith(toLower(link.name), "wg")) return true;
  return containsAny(desc,
                     {"tap", "wintun", "wireguard", "openvpn", "vpn", "tun", "virtual adapter"});
}

std::string netTypeOf(const std::vector<Link>& links, const std::vector<Route>& defaults,
                      const std::vector<std::string>& own) {
  uint32_t best = std::numeric_limits<uint32_t>::max();
  std::string answer;
  for (const auto& link : links) {
    if (!link.up) continue;
    std::optional<uint32_t> metric;
    for (const auto& r : defaults) {
      // An interface may have several default routes, for instance one per family; with metrics
      // 1024 and 100 it competes with 100.
      if (r.index == link.index && (!metric || r.metric < *metric)) metric = r.metric;
    }
    if (!metric || isOwn(link, own)) continue;
    auto kind = classify(link);
    if (kind.empty()) continue;
    // The strict comparison keeps the earlier interface on a tie. Ethernet at 100 beats Wi-Fi at
    // 600 in either order.
    if (*metric < best) {
      best = *metric;
      answer = kind;
    }
  }
  return answer;
}

// The interface with the given index settles the answer. An index missing from the snapshot, such
// as 0 after a failed route query, gives false.
bool foreignVpnOf(const std::vector<Link>& links, uint32_t internetIndex,
                  const std::vector<std::string>& own) {
  for (const auto& link : links) {
    if (link.index != internetIndex) continue;
    return !isOwn(link, own) && tunnelLike(link);
  }
  return false;
}

namespace {

// The nameserver entries of a resolv.conf text, as written.
std::vector<std::string> nameserverEntries(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& raw : split(text, "\n")) {
    std::string_view line = raw;
    // Cuts at the first comment sign anywhere in the line, so a remark after the address does not
    // become part of it.
    if (auto c = line.find_first_of("#;"); c != std::string_view::npos) line = line.substr(0, c);
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      i = line.find_first_not_of(" \t\r", i);
      if (i == std::string_view::npos) break;
      auto end = line.find_first_of(" \t\r", i);
      if (end == std::string_view::npos) end = line.size();
      fields.emplace_back(line.substr(i, end - i));
      i = end;
    }
    // The keyword must match exactly, in lower case; fields after the address are ignored. A
    // carriage return counts as a separator, so it does not stick to the address.
    if (fields.size() >= 2 && fields[0] == "nameserver") out.push_back(fields[1]);
  }
  return out;
}

// Loopback is kept apart from Unusable because namesLocalStub looks for it, while parseResolvConf
// drops both.
enum class Addr { Unreadable, Loopback, Unusable, Usable };

// Writes the canonical text only for a Usable address. For IPv4 the whole 127 block is loopback,
// for IPv6 the single address ending in 1.
Addr judge(const std::string& text, std::string* canonical) {
  auto ip = IpAddress::parse(text);
  if (!ip) return Addr::Unreadable;
  const auto& b = ip->bytes();
  if (ip->isV4()) {
    if (b[0] == 127) return Addr::Loopback;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return Addr::Unusable;
  } else {
    static constexpr std::array<uint8_t, 16> kZero{};
    std::array<uint8_t, 16> loop{};
    loop[15] = 1;
    if (b == loop) return Addr::Loopback;
    if (b == kZero) return Addr::Unusable;
    // Link-local addresses start with fe80 and have a second byte below 0xc0, so they stay usable.
    if (b[0] == 0xfe && b[1] >= 0xc0) return Addr::Unusable;  // site-local, fec0::/10
  }
  *canonical = ip->text();
  return Addr::Usable;
}

}  // namespace

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& entry : nameserverEntries(text)) {
    std::string canonical;
    if (judge(entry, &canonical) != Addr::Usable) continue;
    bool seen = false;
    // Compares canonical texts, so two spellings of one address count as a repeat; the first keeps
    // its place.
    for (const auto& o : out) seen = seen || o == canonical;
    if (!seen) out.push_back(canonical);
  }
  return out;
}

// One loopback entry is enough, even when usable servers stand beside it.
bool namesLocalStub(std::string_view resolvConf) {
  for (const auto& entry : nameserverEntries(resolvConf)) {
    std::string canonical;
    if (judge(entry, &canonical) == Addr::Loopback) return true;
  }
  return false;
}

}  // namespace tw::netinfo
