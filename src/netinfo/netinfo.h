// Network facts of the machine: its interfaces, the routes the kernel would take, the resolver's
// DNS servers, the kind of network that carries internet traffic and whether another program's
// VPN carries it. Every call asks the kernel afresh; nothing is cached, so the functions may be
// called from any thread at once. A call sees the network namespace of the calling thread.
//
// The questions the engine, the generator and the Guard service ask (Find, DefaultRouteVia,
// Routed, SystemDNSServers, NetType, ForeignVPN) never fail: a failed query gives the empty
// answer (not found, false, no servers, no kind). The lower queries (Links, DefaultRoutes,
// RouteTo) report their errors for callers that show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tw::netinfo {

// The address whose route stands for "the internet": the interface the kernel picks for it is
// the one that carries internet traffic.
inline constexpr std::string_view kReferenceDestination = "1.1.1.1";

// One network interface.
struct Link {
  uint32_t index = 0;
  std::string name;       // the kernel's interface name
  std::string alias;      // the display name set on the interface, often empty
  uint16_t type = 0;      // hardware type, ARPHRD_*
  uint32_t flags = 0;     // IFF_*
  uint8_t operState = 0;  // IF_OPER_*
  std::string kind;       // link kind of a software interface ("veth", "tun", "wireguard", ...)
  std::string driver;     // the driver's name when the kernel tells it ("e1000e", "rndis_host")
  std::string devType;    // the device type of the interface's uevent ("wlan", "wwan", ...)
  bool wireless = false;  // an 802.11 interface
  std::vector<std::string> addresses;  // "address/prefix", canonical text
  bool up = false;  // carries traffic: administratively up and operationally up (see linkUp)
};

// One route: the interface it leads into and its next hop.
struct Route {
  int family = 0;       // AF_INET or AF_INET6
  uint32_t index = 0;   // the outgoing interface
  std::string gateway;  // next hop, empty for a route straight into the interface
  std::string source;   // preferred source address, when the kernel names one
  uint32_t metric = 0;
  uint32_t table = 0;
};

// Result of Find.
struct FoundAdapter {
  uint32_t index = 0;
  bool up = false;
  bool found = false;
};

// Every interface with its addresses, in the kernel's order.
Result<std::vector<Link>> Links();
// The default routes of the main table, both families (one entry per next hop).
Result<std::vector<Route>> DefaultRoutes();
// The route the kernel would take towards the address (IPv4 or IPv6 text).
Result<Route> RouteTo(std::string_view address);
// The route internet traffic takes: RouteTo(kReferenceDestination).
Result<Route> DefaultRoute();

// The first interface whose name or alias equals the given name, ignoring case.
FoundAdapter Find(std::string_view name);
// Whether the kernel sends traffic for the reference destination into the interface; false for
// index 0 without asking.
bool DefaultRouteVia(uint32_t index);
// Find, then DefaultRouteVia when the interface exists and is up.
bool Routed(std::string_view name);
// Removes the interface with the exact name; an error with the code "errno.19" (ENODEV) when
// there is none.
Status DeleteLink(std::string_view name);

// Where the resolver configuration lives. When the main file names only local stub resolvers
// (systemd-resolved's 127.0.0.53), the real servers are read from the upstream file.
struct ResolverFiles {
  std::string main = "/etc/resolv.conf";
  std::string upstream = "/run/systemd/resolve/resolv.conf";
};
// The distinct DNS servers of the resolver configuration, in the order found; empty when none
// can be read.
std::vector<std::string> SystemDNSServers(const ResolverFiles& files = {});

// Network kind ("wifi", "ethernet", "cellular", "other" or empty) of the preferred working
// interface with a default route, leaving out the program's own interfaces (names or aliases,
// ignoring case; empty names ignored).
std::string NetType(const std::vector<std::string>& own);
// Whether internet traffic goes into a VPN or tunnel interface that is not one of the program's.
bool ForeignVPN(const std::vector<std::string>& own);

// ---- The pure rules behind the questions above, for tests and for callers with their own
// snapshot of links and routes.

// Up means administratively up and operationally up; interfaces that do not report an
// operational state (loopback, some virtual ones) count when their lower layer is up.
bool linkUp(uint32_t flags, uint8_t operState);
// Name or alias equal to the given name, ignoring case; an empty name matches nothing.
bool linkNamed(const Link& link, std::string_view name);
bool isOwn(const Link& link, const std::vector<std::string>& own);
const Link* findLink(const std::vector<Link>& links, std::string_view name);
// The network kind of one interface.
std::string classify(const Link& link);
// Whether the interface is a VPN or tunnel interface.
bool tunnelLike(const Link& link);
// NetType over a snapshot: among the up interfaces with a default route that are not own and
// whose kind is known, the one whose best default route has the lowest metric; the first listed
// wins between equal metrics.
std::string netTypeOf(const std::vector<Link>& links, const std::vector<Route>& defaults,
                      const std::vector<std::string>& own);
// ForeignVPN over a snapshot, given the interface that carries internet traffic.
bool foreignVpnOf(const std::vector<Link>& links, uint32_t internetIndex,
                  const std::vector<std::string>& own);
// The usable name servers of a resolv.conf text in canonical form, without repeats: loopback,
// unspecified and IPv6 site-local (fec0::/10) addresses and unreadable entries are left out.
std::vector<std::string> parseResolvConf(std::string_view text);
// Whether the text names a loopback name server (a local stub resolver).
bool namesLocalStub(std::string_view resolvConf);

}  // namespace tw::netinfo
