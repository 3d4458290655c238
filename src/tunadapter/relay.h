// The adapter's one event loop: packets from the interface, the stack's timers, the SOCKS
// connections to the core, the core's exit and the stop signals, all on the calling thread, which
// is the only one lwIP ever sees.
//
// TCP is handed to lwIP's TCP input as it comes, with a listener made for each destination port
// the first time it is asked for, so every connection keeps its real addresses end to end: no
// address is rewritten, no checksum is patched, and a connection that closes holds nothing but
// its own four-tuple through TIME_WAIT (a rewrite to the stack's own address would hold one port
// of a shared range per connection, capping new connections to a few hundred a second). Each
// connection becomes one SOCKS5 CONNECT; bytes are taken from one side only as fast as the other
// takes them. UDP goes past lwIP: one SOCKS5 UDP ASSOCIATE per source address and port.
#pragma once

#include "tunadapter/interface.h"
#include "tunadapter/options.h"
#include "util/result.h"

namespace tw::tunadapter {

// Limits of the relay.
inline constexpr size_t kMaxTcp = 4096;
inline constexpr size_t kMaxUdpFlows = 1024;

// Runs until a stop signal (0) or the core's exit (the core's exit code); an error when the loop
// itself cannot go on.
Result<int> Run(const Options& o, Interface& tun);

}  // namespace tw::tunadapter
