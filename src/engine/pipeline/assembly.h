// The connection's configuration as the engine assembles it: the pipeline's build fed with what
// the engine's parts know. The DNS servers of the server's subscription and the machine's DNS
// mix for the generator, the routing packs in force (handed over by the engine, which owns
// them), the program's file name for split tunnelling and, in tunnel mode only, the tunnel
// options: the stored subscriptions' hosts, the probes' direct hosts, the check page, the
// core's and the program's paths and the Guard service's adapter, with the resolver that looks
// the server names up ahead.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/guard.h"
#include "engine/links.h"
#include "probe/probe.h"
#include "routes/catalog.h"
#include "store/store.h"

namespace tw::core {
class Files;
}

namespace tw::engine {
class Hub;
}

namespace tw::engine::pipeline {

class Assembly final : public ConfigSource {
 public:
  // guard may be null (no Guard service: the edition's adapter name); everything given by
  // reference must outlive the object.
  Assembly(Hub& hub, store::Store& store, const probe::Endpoints& endpoints,
           const core::Files& coreFiles, std::shared_ptr<Guard> guard,
           const routes::ActivePacks& packs);

  Result<Config> buildConfig(int64_t socks, int64_t http, int64_t metrics,
                             const indexed& server) override;

 private:
  Hub& hub_;
  store::Store& store_;
  const probe::Endpoints& endpoints_;
  const core::Files& coreFiles_;
  const std::shared_ptr<Guard> guard_;
  const routes::ActivePacks& packs_;
};

}  // namespace tw::engine::pipeline
