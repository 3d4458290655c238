// Tunnel mode on v2ray, which has no TUN inbound: the launcher takes the TUN inbound out of the
// configuration and puts a loopback SOCKS5 inbound of the same tag in its place, which the tunnel
// adapter feeds with what enters the interface. Every outbound of the core is marked, and the
// adapter routes marked connections around the interface, so nothing the core sends loops back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ojson/ojson.h"
#include "tunadapter/options.h"
#include "util/result.h"

namespace tw::compatcore {

// The loopback inbounds the adapter talks to: the tunnel's, and the one for the programs the
// configuration keeps out of the tunnel by its rules by program.
struct TunLoopback {
  int port = 0;
  std::string user, pass;
  int ownPort = 0;
};

// Looks the name of a server up before the tunnel exists: one address, or "" for none.
using NameLookup = std::function<std::string(const std::string& name)>;

// The system resolver's first address for the name, IPv4 before IPv6; "" for none.
std::string SystemLookup(const std::string& name);

// Rewrites a configuration that has a TUN inbound for v2ray and the adapter, and returns what the
// adapter is handed: the interface as the inbound describes it ("name", "mtu", "gateway", "dns",
// "autoSystemRoutingTable"), the loopback inbounds and the programs of the rules by program;
// nullopt (and the configuration untouched) when it has none. Routing rules by program are taken
// for what v2ray can run: those for the core's own processes go, since the core's connections
// never enter the interface; those over the TUN inbound become rules over the inbound that the
// adapter feeds with those programs' connections; others are refused. The lookups are made to
// keep to the configuration's name servers, through the tunnel; servers' names the configuration
// has not pinned are looked up with lookup.
Result<std::optional<tunadapter::Options>> TakeTun(ojson::Object& config,
                                                   const TunLoopback& loopback,
                                                   const NameLookup& lookup = {});

}  // namespace tw::compatcore
