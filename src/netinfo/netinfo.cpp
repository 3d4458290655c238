// The questions other components ask, composed from the kernel's answers and the pure rules.
#include "netinfo/netinfo.h"

#include <fstream>
#include <sstream>

#include "util/file.h"

namespace tw::netinfo {
Result<Route> DefaultRoute() {
  return RouteTo(kReferenceDestination);
}

// A failed listing and an unknown name give the same result, with found left at its default.
FoundAdapter Find(std::string_view name) {
  auto links = Links();
  if (!links) return {};
  const Link* l = findLink(*links, name);
  if (!l) return {};
  return {l->index, l->up, true};
}

// Linux numbers interfaces from 1, so 0 means no adapter and is refused before the kernel is
// asked.
bool DefaultRouteVia(uint32_t index) {
  if (index == 0) return false;
  auto r = DefaultRoute();
  return r && r->index == index;
}

bool Routed(std::string_view name) {
  auto a = Find(name);
  return a.found && a.up && DefaultRouteVia(a.index);
}

std::vector<std::string> SystemDNSServers(const ResolverFiles& files) {
  auto main = tryReadFile(files.main);
  if (!main) return {};
  auto servers = parseResolvConf(*main);
  // Any server parsed from the main file wins; the upstream file is read only when there is none
  // and the main file names the local stub. If it can't be read, the list stays empty.
  if (servers.empty() && namesLocalStub(*main)) {
    if (auto upstream = tryReadFile(files.upstream)) servers = parseResolvConf(*upstream);
  }
  return servers;
}

std::string NetType(const std::vector<std::string>& own) {
  auto links = Links();
  if (!links) return {};
  auto defaults = DefaultRoutes();
  if (!defaults) return {};
  return netTypeOf(*links, *defaults, own);
}

// False also when the route or the links can't be read, so it doesn't prove that no such VPN is
// there.
bool ForeignVPN(const std::vector<std::string>& own) {
  auto route = DefaultRoute();
  if (!route) return false;
  auto links = Links();
  if (!links) return false;
  return foreignVpnOf(*links, route->index, own);
}

}  // namespace tw::netinfo
