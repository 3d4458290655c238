/*
 * Gathers what the pipeline's build needs from the hub, the store, the guard and the machine, and
 * turns the outcome into the connection's configuration. Plain facts are collected up front, while
 * the tunnel options sit behind a callback so that their cost is paid only when the build asks for
 * them.
 */
#include "engine/pipeline/assembly.h"

#include <string>
#include <utility>

#include "core/files.h"
#include "engine/generator.h"
#include "engine/hub.h"
#include "engine/pipeline/host.h"
#include "engine/pipeline/pipeline.h"
#include "netinfo/netinfo.h"

namespace tw::engine::pipeline {

Assembly::Assembly(Hub& hub, store::Store& store, const probe::Endpoints& endpoints,
                   const core::Files& coreFiles, std::shared_ptr<Guard> guard,
                   const routes::ActivePacks& packs)
    : hub_(hub),
      store_(store),
      endpoints_(endpoints),
      coreFiles_(coreFiles),
      guard_(std::move(guard)),
      packs_(packs) {}

Result<ConfigSource::Config> Assembly::buildConfig(int64_t socks, int64_t http, int64_t metrics,
                                                   const indexed& server) {
  // One copy serves the whole build, so a settings change midway cannot mix old and new values.
  const store::Settings settings = hub_.Settings();
  Sources sources;
  if (server.sub) sources.dns = engine::dnsFor(settings, *server.sub);
  sources.systemDns = [] { return netinfo::SystemDNSServers(); };
  sources.packs = packs_.current();
  const std::string self = ownExecutable();
  // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole text is kept; an
  // empty path stays empty.
  sources.ownExeName = self.substr(self.find_last_of('/') + 1);
  // Captures locals by reference, so it may be called only while this function runs.
  sources.tun = [this, &settings, &sources, &self] {
    TunFacts facts;
    facts.subscriptions = store_.Records();
    facts.directHosts = probe::DirectHosts(endpoints_);
    facts.checkUrl = settings.CheckURL;
    facts.defaultCheckPage = endpoints_.checkPage;
    facts.coreExe = coreFiles_.ExePath();
    facts.selfExe = self;
    facts.dns = sources.dns;
    if (guard_) facts.adapterName = guard_->TunAdapter();
    auto opts = tunOptions(facts);
    opts.resolve = aheadResolver([&log = hub_.log()](const std::string& line) { log.Add(line); });
    return opts;
  };
  auto built = pipeline::buildConfig(*server.server, settings, {socks, http, metrics}, sources);
  if (!built.ok()) return built.error();
  return Config{std::move(built->text), built->routed};
}

}  // namespace tw::engine::pipeline
