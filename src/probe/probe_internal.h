// The steps the probes are made of, for the probes themselves and their tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "probe/probe.h"

namespace tw::probe {

// The User-Agent of downloads that measure: a browser's, as the test sites expect.
inline constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0 Safari/537.36";

// A GET of the address that succeeds once `minimum` bytes of a 2xx body arrived in time.
Result<Duration> downloadAtLeast(const Context& ctx, const std::string& address, int64_t minimum,
                                 int port, Duration timeout,
                                 const Endpoints& ep = Endpoints::Defaults());
// Whether a TLS handshake with "host:port" completes in time; who answers is not checked.
bool tlsReachable(const Context& ctx, const std::string& hostPort, Duration timeout);

// One transfer of a measurement: runs until its transfer ends or the context does, passing the
// size of every piece that went through to add (from any thread).
using AddBytes = std::function<void(int64_t)>;
using SpeedTransfer = std::function<void(const Context&, const AddBytes& add)>;
// The measuring loop the speed test's download and upload share: four transfers, a report every
// 200 ms, the 2 s mark, the end at 8 s or when every transfer is over. The transfers are
// cancelled and joined before it returns.
Result<double> measure(const Context& ctx, const SpeedProgress& progress,
                       const SpeedTransfer& transfer, TimeSource& clock);
// The first speed source that answers a GET with 2xx within 10 s; empty when none does.
std::string pickDownloadURL(const Context& ctx, int port, const Endpoints& ep);

}  // namespace tw::probe
