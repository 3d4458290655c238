// The share-link parser's entry for the body parser, which fills its own server list in place.
#pragma once

#include <string_view>

#include "model/model.h"
#include "util/result.h"

namespace tw::subscription {

// Parses one link into a server that starts as the template; on an error the server is left
// half-filled and must be dropped.
Status parseServerInto(std::string_view line, model::ServerConfig& server);

}  // namespace tw::subscription
