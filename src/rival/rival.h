// Whether the product's other edition holds the VPN right now: its Guard service runs a tunnel,
// holds a kill switch or an update block, or the system proxy points at its local port. The
// engine asks before it connects and refuses while the other edition holds it, since two
// programs cannot hold one VPN at once.
//
// The check keeps no state and never fails: anything that cannot be asked or read counts as
// nothing held.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "brand/brand.h"

namespace tw::rival {

// What a Guard service said to a ping.
struct Holdings {
  bool answered = false;
  bool tun = false;     // a tunnel core runs
  bool active = false;  // a kill switch or an update block is held
};

// How the check reaches the world; each may be replaced (tests, other platforms).
struct Probes {
  // A ping of the Guard service at its socket path.
  std::function<Holdings(const std::string& socketPath)> guard;
  // Whether the system proxy is on and points at exactly 127.0.0.1 and the port.
  std::function<bool(int64_t port)> proxyPointsAt;
  // The port in the proxy-restore record of the edition with that data folder name.
  std::function<std::optional<int64_t>(const std::string& dataDir)> restorePort;

  // The Guard service's ping and the restore record below, with the given proxy test (the
  // system-proxy component's); an empty one counts as not pointing.
  static Probes Defaults(std::function<bool(int64_t port)> proxyPointsAt);
};

// Why the edition of that record holds the VPN, for the log; empty when it holds nothing.
std::string holds(const brand::Passport& edition, const Probes& probes);
// (message for the user, reason for the log); both empty when the edition holds nothing.
std::pair<std::string, std::string> Check(const brand::Passport& edition, const Probes& probes);
// The engine's other-edition hook: Check of the other edition's record.
std::function<std::pair<std::string, std::string>()> Hook(Probes probes);

// One ping over the Guard socket: 0.5 s to connect, 1.5 s in all. Nothing is sent unless the
// process at the other end runs as owner (the service runs as root).
Holdings PingGuard(const std::string& socketPath, uid_t owner = 0);
// The "port" of "proxy-restore.json" in the folder of that name under the user's data folder
// (the other edition's: TARNWICK_DATA_DIR names only this edition's); none when missing,
// unreadable or not above 0.
std::optional<int64_t> RestorePort(const std::string& dataDir);

}  // namespace tw::rival
