// The time limits of connecting and the second check address of the connection check. The
// defaults are the shipped ones; tests shorten the probes' time-outs so that a stalled core
// fails in seconds.
#pragma once

#include <chrono>
#include <string>

#include "util/context.h"

namespace tw::engine {

struct ConnectOptions {
  // One try of the internet check through a core: its limit and the time-out of its requests,
  // for an ordinary server and for one behind xdns (slower by design).
  Clock::duration tryLimit = std::chrono::seconds(9);
  std::chrono::nanoseconds probeTimeout = std::chrono::seconds(8);
  Clock::duration xdnsTryLimit = std::chrono::seconds(30);
  std::chrono::nanoseconds xdnsProbeTimeout = std::chrono::seconds(25);
  std::chrono::nanoseconds throughputBudget = std::chrono::seconds(6);
  // The pause between two tries of a check (on the engine's clock).
  Clock::duration retryWait = std::chrono::milliseconds(700);
  // How long a geo database download may take to connect and get the answer's head; its body
  // then takes as long as the link needs, up to the refresh's own limit.
  std::chrono::milliseconds geoRequestTimeout = std::chrono::seconds(60);
  // The connection check's second address: a public page that answers 204.
  std::string secondCheckPage = "https://www.google.com/generate_204";
};

}  // namespace tw::engine
