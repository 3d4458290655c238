// The tunnel the service runs: its core with the TUN interface, started with attempts until the
// interface carries the default route, supervised, stopped, and the interfaces swept after it;
// its owner and generation; the adapter lock and the adapter name in force. Its lock guards the
// running core, the owner, the generation and the count of starts; see server.h for where it
// stands in the lock order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brand/brand.h"
#include "core/files.h"
#include "core/process.h"
#include "guardsvc/corelog.h"
#include "guardsvc/killswitches.h"
#include "guardsvc/peer.h"
#include "guardsvc/protection.h"
#include "guardsvc/protocol.h"
#include "guardsvc/servicelog.h"
#include "guardsvc/updateblock.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/tasks.h"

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
inline Error errDefaultRoute() {
  return Error(
      "маршрут по умолчанию не ведёт в виртуальный адаптер — вероятно, мешает другая "
      "VPN-программа",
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
  bool stopped = false;          // stopped by a command, not by its own exit; under the tunnel lock
  std::vector<std::string> dns;  // the name servers the system resolver was pointed at
};

inline constexpr Clock::duration kLeftoverDelay = std::chrono::seconds(20);

// How the service runs its own cores: with no way to gain privilege, only the capabilities a TUN
// core needs (its interface with addresses and routes, raw sockets, ports below 1024: a core
// whose file carries that capability cannot even be started without it), and, given the open
// "cgroup.procs" of the cgroup a kill switch lets the core through in, started there.
core::Confinement CoreConfinement(int cgroupProcs = -1);

struct TunnelOptions {
  brand::Passport edition;
  std::shared_ptr<core::Files> coreFiles;  // the service's own core
  ServiceLog* log = nullptr;
  std::string adapterChoice;                   // as loaded from "adapter.txt"
  std::shared_ptr<KillSwitches> killSwitches;  // where the core's cgroup is found
};

class Tunnel {
 public:
  // The kill switch and the lease are let through to the interface while the tunnel runs.
  Tunnel(TunnelOptions options, TimeSource& clock, TaskGroup& tasks, Protection& protection,
         UpdateBlock& updateBlock);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The tunnel's lock, held for as long as the hold lives.
  class Hold {
   public:
    explicit Hold(Tunnel& t) : t_(t), lock_(t.mu_) {}
    // The tunnel's owner: the connection that started the running core or the start under way.
    const std::optional<Peer>& owner() const { return t_.owner_; }
    bool running() const { return t_.tun_ != nullptr; }
    // Stops the running core, if any, for the reason the log gives, and cancels a start under
    // way.
    void stop(std::string_view why) { t_.stopLocked(why); }

   private:
    Tunnel& t_;
    std::lock_guard<std::mutex> lock_;
  };
  Hold hold() { return Hold(*this); }
  // Without the lock, so an answer never waits behind a stop; set under it.
  bool running() const { return running_; }

  // Starts the core on the checked configuration for the claim's peer, stopping the one that
  // runs; returns once the tunnel is up and owned by that peer, or why not.
  Status start(const Claim& claim, const std::string& config, const Request& req);
  Status stop(const Claim& claim);
  // Waits, holding no lock, until the core that runs now has exited.
  void wait(Response& r);
  // Lets the interface in force through the filter; nothing while it does not exist.
  Status permit(KillSwitch& filter) const;
  // The connection ended: a tunnel it owns is stopped after the grace, unless it was started or
  // stopped again meanwhile.
  void release(const Peer& peer);
  // A while after the service started, interfaces of the edition's names that no tunnel of this
  // run holds are removed as left-overs of an earlier run.
  void sweepLeftovers();

  CoreLog& coreLog() { return coreLog_; }
  // Held for a whole start, around every sweep and by the repair; before the tunnel lock.
  std::mutex& adapterLock() { return adapterMu_; }
  // The adapter name in force: the edition's alternative name when chosen, else its main name.
  std::string activeAdapter() const;
  void choose(const std::string& name);

 private:
  // A start attempt that failed: the error its client is answered, and the same as the service
  // log keeps it.
  struct Failed {
    Error error;
    std::string logged;
  };
  // One start attempt: the core started and ready, or why not.
  std::variant<std::unique_ptr<core::Process>, Failed> attempt(int n, const std::string& config,
                                                               const Request& req, uint64_t gen);
  // Why the started core is not ready, without the core's own words, which the caller quotes.
  Status awaitReady(core::Process& p, int port, uint64_t gen);
  // The failure of a started core with its own words: as the client reads them, and as they
  // pass the core log's filter for the service log.
  Failed quoted(const Error& e, const core::Process& p) const;
  Status adopt(const Peer& peer, std::unique_ptr<core::Process> p, std::vector<std::string> dns,
               uint64_t gen);
  bool cancelled(uint64_t gen) const;
  void supervise(const Context& ctx, std::shared_ptr<TunProc> me);
  // Lets the interface through the kill switch and the lease where they take the tunnel.
  Status permitAllLocked();
  void sweep(uint64_t gen);
  void stopLocked(std::string_view why);
  void log(std::string_view message);

  const TunnelOptions o_;
  TimeSource& clock_;
  TaskGroup& tasks_;
  Protection& protection_;
  UpdateBlock& updateBlock_;

  mutable std::mutex mu_;  // the tunnel lock
  std::shared_ptr<TunProc> tun_;
  std::unique_ptr<TunResolver> resolver_;
  std::optional<Peer> owner_;
  uint64_t gen_ = 0;  // moved on by every stop (also the one each start begins with) and exit
  int starting_ = 0;
  std::atomic<bool> running_{false};

  std::mutex adapterMu_;
  mutable std::mutex choiceMu_;  // innermost: the adapter name in force
  std::string adapterChoice_;

  CoreLog coreLog_;
  Timer graceTimer_, leftoverTimer_;
};

}  // namespace tw::guardsvc
