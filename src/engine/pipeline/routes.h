// The routing step: the user's routing choice as tagged core rules, sending sites direct, to a
// block or through the VPN, with the core's log at the level that writes their hit lines.
#pragma once

#include <vector>

#include "ojson/ojson.h"
#include "routes/routes.h"

namespace tw::engine::pipeline {

inline constexpr const char* kRouteDirectTag = "tarnwick-route-direct";
inline constexpr const char* kRouteBlockTag = "tarnwick-route-block";

// Adds one core rule per rule of the choice (a "vpn" rule only when the configuration has a
// main target), the direct and block outbounds they use, and the "info" log level unless the
// level is "debug". False, with the document untouched, when no rule could be added: hit
// counting is on exactly when this gives true.
bool applyRoutes(ojson::Object& config, const std::vector<routes::Rule>& rules);

}  // namespace tw::engine::pipeline
