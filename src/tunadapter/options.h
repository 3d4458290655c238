// What the launcher hands the adapter: the interface as the tunnel configuration describes it,
// the core's loopback SOCKS inbounds (one for the programs the configuration keeps out of the
// tunnel by its rules by program), the mark of the core's own connections and the core's process.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace tw::tunadapter {

// The mark the core's outbounds carry and the routing table that sends everything else into the
// interface; the rule priorities that tie them together.
inline constexpr uint32_t kMark = 0x7477;
inline constexpr uint32_t kTable = 0x7477;
inline constexpr int kPrefMainSpecific = 7470;
inline constexpr int kPrefTunnel = 7471;

// The variable that carries the SOCKS credentials ("user:password"), out of the command line that
// every local user can read.
inline constexpr const char* kCredentialsVariable = "TARNWICK_TUN_SOCKS";

struct Options {
  std::string name;
  int mtu = 1500;
  std::vector<std::string> addresses;  // "a.b.c.d/len" or "h:h::h/len" on the interface
  std::vector<std::string> dns;        // addresses the name lookups go to
  std::vector<std::string> routes;     // prefixes led into the interface
  int socksPort = 0;
  // The programs whose connections go to the inbound at ownPort instead: executable paths,
  // folders ending in "/" and file names.
  std::vector<std::string> ownApps;
  int ownPort = 0;
  int corePid = 0;  // the core the adapter ends with
  std::string user, pass;
};

// "--name=", "--mtu=", "--address=", "--dns=", "--route=", "--socks=", "--own=", "--own-socks=",
// "--core-pid=" (the list ones repeat); the credentials come from the variable. Programs without
// their inbound, or an inbound without programs, are refused.
Result<Options> ParseOptions(const std::vector<std::string>& args, const char* credentials);

// The command line for the options, without the credentials.
std::vector<std::string> OptionArgs(const Options& o);

// Whether the text is an IPv4 or IPv6 prefix, "a.b.c.d/len" or "h:h::h/len" (a plain address
// counts as the whole address).
bool IsIpPrefix(const std::string& text);

}  // namespace tw::tunadapter
