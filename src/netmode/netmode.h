// What kind of network the computer is on, told by direct requests that bypass the local core:
// an open one ("normal": sites abroad answer), one that lets only allowed sites through
// ("whitelist": sites abroad stay silent while sites at home answer), or neither ("unknown").
// Also the public address that direct requests leave from.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "probe/probe.h"
#include "util/clock.h"
#include "util/context.h"

namespace tw::netmode {

inline constexpr std::string_view kNormal = "normal";
inline constexpr std::string_view kWhitelist = "whitelist";
inline constexpr std::string_view kUnknown = "unknown";

using Duration = std::chrono::nanoseconds;

// One detection over the endpoints' foreign and domestic sites; at most 40 s. The pause before
// the domestic probe runs on the clock. Never fails: the worst outcome is "unknown".
std::string Detect(const Context& ctx, TimeSource& clock,
                   const probe::Endpoints& ep = probe::Endpoints::Defaults());

// The public address (canonical text) that the endpoints' IP-echo services see for a direct
// request, 5 s each, in order; empty when none answers 200 with an address.
std::string DirectIP(const Context& ctx, const probe::Endpoints& ep = probe::Endpoints::Defaults());

// ---- The steps of Detect.

// One direct HEAD request of the address: any HTTP answer, whatever its status, means the site
// was reached; a transport failure or the time-out means it was not.
bool head(const Context& ctx, const std::string& address, Duration timeout,
          const probe::Endpoints& ep);
// Requests every address at once and stops the others as soon as `needed` answered; how many
// answered (it may exceed `needed` when several answered at the same moment).
int count(const Context& ctx, const std::vector<std::string>& addresses, Duration timeout,
          int needed, const probe::Endpoints& ep);

}  // namespace tw::netmode
