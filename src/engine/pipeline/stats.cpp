#include "engine/pipeline/stats.h"

#include <string>

#include "engine/pipeline/rewrite.h"

namespace tw::engine::pipeline {

bool injectStats(ojson::Object& config, int64_t metricsPort) {
  if (!ojson::Has(config, "stats")) config["stats"] = ojson::Object{};
  ojson::Object& system = objectMember(objectMember(config, "policy"), "system");
  system["statsOutboundUplink"] = true;
  system["statsOutboundDownlink"] = true;
  config["metrics"] = ojson::Object{
      {"listen", "127.0.0.1:" + std::to_string(metricsPort)},
      {"tag", kMetricsTag},
  };
  return true;
}

}  // namespace tw::engine::pipeline
