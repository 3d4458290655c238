// The connection check the user asks for: does the VPN work right now? It measures the latency
// through the running core (two check pages in turn), in tunnel mode also a direct request that
// the system routes into the adapter, and publishes the latency; it never changes the
// connection.
#pragma once

#include <cstdint>
#include <string>

#include "engine/connect_options.h"
#include "engine/hub.h"
#include "ojson/ojson.h"
#include "probe/probe.h"
#include "util/context.h"

namespace tw::engine {

class Subscriptions;

struct ConnCheck {
  bool OK = false;
  int64_t Ms = 0;     // whole milliseconds; 0 when the check failed
  std::string Error;  // for the user; left out of the JSON when empty
  bool operator==(const ConnCheck&) const = default;
};
ojson::Value ToJson(const ConnCheck& c);

ConnCheck CheckConnection(const Context& ctx, Hub& hub, const Subscriptions& subs,
                          const probe::Endpoints& endpoints, const ConnectOptions& options);

}  // namespace tw::engine
