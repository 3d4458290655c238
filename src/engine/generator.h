// The first step of every core configuration the engine writes: the generator's document for
// one listed server, with the ports the caller asks for and the DNS servers of its
// subscription. Pings and the details view use it alone; a connection rewrites its output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/servers.h"
#include "store/store.h"
#include "util/result.h"
#include "xrayconf/generate.h"

namespace tw::engine {

// The DNS servers for the subscription's connections: the settings' override when it is not
// blank, else the subscription's own text; split at ",", ";" and " ", trimmed, empty and
// repeated entries dropped, first-seen order kept.
std::vector<std::string> dnsFor(const store::Settings& settings, const model::Subscription& sub);

// The generator's configuration text for the server; its error unchanged.
Result<std::string> generatorConfig(const store::Settings& settings, const indexed& it,
                                    int64_t socksPort, int64_t httpPort);

}  // namespace tw::engine
