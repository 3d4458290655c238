// The last ping of one server as the ping table keeps it, its JSON form (the same in
// "pings.json" and in the ping events), and the arithmetic that turns a ping's samples into it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/servers.h"
#include "ojson/ojson.h"
#include "probe/probe.h"
#include "util/result.h"

namespace tw::engine {

struct PingResult {
  int64_t Ms = 0;        // best latency in whole milliseconds; 0 when the ping failed
  int64_t Jitter = 0;    // whole milliseconds; -1 when not measured (a ping starts from -1)
  std::string Error;     // Russian failure text; empty on success
  bool Pending = false;  // waiting in, or being measured by, a sweep
  int64_t At = 0;        // Unix milliseconds at which the ping started
  std::string ExitCC;
  std::string ExitLocation;
  // The short class of the failure, for health reports only: never written, never sent.
  std::string cause;
  bool operator==(const PingResult&) const = default;
};

// Server key to its last result.
using PingTable = std::map<std::string, PingResult>;

// The seven written keys, all present, in sorted order; cause is left out.
ojson::Value ToJson(const PingResult& r);
ojson::Value ToJson(const PingTable& t);
// A JSON object of such objects; members absent or null keep their zero values, a member of
// the wrong type or a value that is not an object fails the whole table.
Result<PingTable> PingTableFromJson(std::string_view text);

// One ping's outcome: the server pinged and its result.
struct candidate {
  indexed it;
  PingResult res;
};

// The failure class of a probe's error: "timeout", "refused", "reset", "tls", "dns",
// "no_traffic", "handshake" or "other".
std::string failCause(const Error& e);

// A measured latency in whole milliseconds, truncated, but never 0: the table keeps 0 for a
// failed ping, and an answer within a millisecond (a server on this machine) would read as one.
int64_t latencyMillis(probe::Duration d);
// Best of every sample (the first included), as latencyMillis.
int64_t bestMillis(const std::vector<probe::Duration>& all);
// The mean absolute difference between successive follow-up samples, in whole milliseconds;
// -1 with fewer than two of them.
int64_t jitterMillis(const std::vector<probe::Duration>& followUps);

}  // namespace tw::engine
