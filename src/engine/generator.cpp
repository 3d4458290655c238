#include "engine/generator.h"

#include <unordered_set>

#include "netinfo/netinfo.h"
#include "util/text.h"
#include "xrayconf/adapt.h"

namespace tw::engine {

std::vector<std::string> dnsFor(const store::Settings& settings, const model::Subscription& sub) {
  const std::string& text = isBlank(settings.DNSOverride) ? sub.DNS : settings.DNSOverride;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::string entry;
  auto flush = [&] {
    std::string t = trim(entry);
    entry.clear();
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == ' ') {
      flush();
    } else {
      entry.push_back(c);
    }
  }
  flush();
  return out;
}

xrayconf::Options generatorOptions(const store::Settings& settings, const indexed& it,
                                   int64_t socksPort, int64_t httpPort) {
  xrayconf::Options o;
  o.SocksPort = socksPort;
  o.HTTPPort = httpPort;
  if (it.sub) o.DNS = dnsFor(settings, *it.sub);
  o.SystemDNS =
      xrayconf::SystemDNSMix(settings.NoSystemDNSMix, [] { return netinfo::SystemDNSServers(); });
  return o;
}

Result<std::string> generatorConfig(const store::Settings& settings, const indexed& it,
                                    int64_t socksPort, int64_t httpPort) {
  return xrayconf::Generate(it.server, generatorOptions(settings, it, socksPort, httpPort));
}

}  // namespace tw::engine
