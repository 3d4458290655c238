// The tunnel core the service runs: its limits, the errors callers tell apart, and the record
// of a running core.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "guardsvc/servicelog.h"
#include "util/result.h"

namespace tw::guardsvc {

inline constexpr int kTunAttempts = 3;
// One deadline for the port and the interface together.
inline constexpr Clock::duration kTunReadyLimit = std::chrono::seconds(30);
inline constexpr Clock::duration kPortProbe = std::chrono::milliseconds(500);
inline constexpr Clock::duration kAdapterPoll = std::chrono::milliseconds(150);
// The interface and its route must still be in place this long after they were first seen.
inline constexpr Clock::duration kRouteSettle = std::chrono::milliseconds(300);
inline constexpr Clock::duration kAdapterGoneWait = std::chrono::seconds(3);
inline constexpr Clock::duration kFailedGoneWait = std::chrono::seconds(2);
inline constexpr Clock::duration kSuperviseEvery = std::chrono::seconds(2);
inline constexpr const char* kTunConfigFile = "tun-config.json";

inline constexpr const char* kStartCancelledCode = "guardsvc.startCancelled";
inline constexpr const char* kDefaultRouteCode = "guardsvc.defaultRoute";

inline Error errStartCancelled() {
  return Error("запуск отменён другой командой", kStartCancelledCode);
}
inline Error errDefaultRoute(std::string_view reason) {
  return Error(
      "маршрут по умолчанию не ведёт в виртуальный адаптер — вероятно, мешает другая "
      "VPN-программа " +
          std::string(reason),
      kDefaultRouteCode);
}

// The name servers the tunnel core answers on inside its interface: the IPv4 entries of its TUN
// inbound's "dns" setting.
std::vector<std::string> TunDnsServers(std::string_view config);

// The system resolver pointed into the tunnel while it is up, so that lookups take the tunnel
// core's own DNS instead of the network's: per link where systemd-resolved runs, else a managed
// resolv.conf whose earlier text comes back at the restore.
class TunResolver {
 public:
  virtual ~TunResolver() = default;
  virtual void point(const std::string& ifname, const std::vector<std::string>& servers) = 0;
  // Undoes the last point; nothing when there was none.
  virtual void restore() = 0;
};
std::unique_ptr<TunResolver> SystemResolver(ServiceLog* log);

// The running tunnel core.
struct TunProc {
  std::unique_ptr<core::Process> p;
  bool stopped = false;          // stopped by a command, not by its own exit; under the state lock
  std::vector<std::string> dns;  // the name servers the system resolver was pointed at
};

}  // namespace tw::guardsvc
