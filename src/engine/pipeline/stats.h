// The statistics step: per-outbound byte counters and the core's metrics endpoint on loopback,
// which the traffic loop and the balancer observation read.
#pragma once

#include <cstdint>

#include "ojson/ojson.h"

namespace tw::engine::pipeline {

inline constexpr const char* kMetricsTag = "tarnwick-metrics";

// Keeps an existing "stats", makes "policy"."system" count outbound up- and downlink, and
// replaces "metrics" with the endpoint on 127.0.0.1 at the port. Always changes the document.
bool injectStats(ojson::Object& config, int64_t metricsPort);

}  // namespace tw::engine::pipeline
