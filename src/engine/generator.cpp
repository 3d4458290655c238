/*
 * Turns one listed server and the settings into configuration text, after working out the DNS list
 * that its subscription asks for.
 */
#include "engine/generator.h"

#include <unordered_set>

#include "engine/pipeline/pipeline.h"
#include "netinfo/netinfo.h"
#include "util/text.h"

namespace tw::engine {

std::vector<std::string> dnsFor(const store::Settings& settings, const model::Subscription& sub) {
  const std::string& text = isBlank(settings.DNSOverride) ? sub.DNS : settings.DNSOverride;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::string entry;
  auto flush = [&] {
    std::string t = trim(entry);
    entry.clear();
    // The set keeps its own copy of t, so the move is sound; second is true only at a first
    // sighting, so "a, b;a" gives a, b.
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == ' ') {
      flush();
    } else {
      entry.push_back(c);
    }
  }
  // The last entry has no separator after it.
  flush();
  return out;
}

Result<std::string> generatorConfig(const store::Settings& settings, const indexed& it,
                                    int64_t socksPort, int64_t httpPort) {
  pipeline::Sources sources;
  // Without a subscription the list stays empty.
  if (it.sub) sources.dns = dnsFor(settings, *it.sub);
  sources.systemDns = [] { return netinfo::SystemDNSServers(); };
  auto built = pipeline::buildConfig(*it.server, settings, {socksPort, httpPort, 0}, sources);
  if (!built.ok()) return built.error();
  return std::move(built).value().text;
}

}  // namespace tw::engine
