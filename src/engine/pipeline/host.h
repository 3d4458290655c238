// What the tunnel step needs of the machine: the program's own executable and the system
// resolver's answers for the names that must resolve outside the tunnel.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/context.h"

namespace tw::engine::pipeline {

// The program's own executable path; empty when it cannot be told.
std::string ownExecutable();

// Looks the names up with the system resolver, a bounded number at a time, and keeps the IPv4
// answers (mapped IPv6 ones as IPv4) in the resolver's order. Returns when every lookup has
// answered, the time is up or the context ends, with what came in by then; names without an
// IPv4 answer are absent.
std::map<std::string, std::vector<std::string>> resolveAhead(const Context& ctx,
                                                             const std::vector<std::string>& names,
                                                             Clock::duration timeout);

// The same with the lookup of one name given (tests): the IPv4 addresses, empty for none. It
// runs on threads that may outlive the call.
using LookupFn = std::function<std::vector<std::string>(const std::string& name)>;
std::map<std::string, std::vector<std::string>> resolveAhead(const Context& ctx,
                                                             const std::vector<std::string>& names,
                                                             Clock::duration timeout,
                                                             const LookupFn& lookup);

}  // namespace tw::engine::pipeline
