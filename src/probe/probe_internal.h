// The steps the probes are made of, for the probes themselves and their tests.
#pragma once

#include <cstdint>
#include <string>

#include "probe/probe.h"

namespace tw::probe {

// A GET of the address that succeeds once `minimum` bytes of a 2xx body arrived in time.
Result<Duration> downloadAtLeast(const Context& ctx, const std::string& address, int64_t minimum,
                                 int port, Duration timeout,
                                 const Endpoints& ep = Endpoints::Defaults());
// Whether a TLS handshake with "host:port" completes in time; who answers is not checked.
bool tlsReachable(const Context& ctx, const std::string& hostPort, Duration timeout);

}  // namespace tw::probe
