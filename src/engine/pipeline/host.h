// What the tunnel step needs of the machine: the program's own executable and the system
// resolver's answers for the names that must resolve outside the tunnel.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/context.h"

namespace tw::engine::pipeline {

// The program's own executable path; empty when it cannot be told.
std::string ownExecutable();

// Looks every name up at once with the system resolver and keeps the IPv4 answers (mapped IPv6
// ones as IPv4) in the resolver's order. Returns when every lookup has answered, the time is up
// or the context ends, with what came in by then; names without an IPv4 answer are absent.
std::map<std::string, std::vector<std::string>> resolveAhead(const Context& ctx,
                                                             const std::vector<std::string>& names,
                                                             Clock::duration timeout);

}  // namespace tw::engine::pipeline
