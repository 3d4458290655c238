// The kill switch the service arms for one connection: the armed one, whether it has the tunnel
// rule set, its owner and its generation, with the owner's ttl and the grace after the owner's
// connection ended. Its lock guards all of it; see server.h for where it stands in the lock order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "guardsvc/killswitches.h"
#include "guardsvc/peer.h"
#include "guardsvc/servicelog.h"
#include "util/clock.h"
#include "util/tasks.h"

namespace tw::guardsvc {

inline constexpr Clock::duration kOwnerGrace = std::chrono::seconds(45);

class Protection {
 public:
  // log: where arming, disarming and the owner's leaving are told; none: nowhere.
  Protection(TimeSource& clock, TaskGroup& tasks, ServiceLog* log = nullptr)
      : clock_(clock), tasks_(tasks), log_(log) {}
  Protection(const Protection&) = delete;
  Protection& operator=(const Protection&) = delete;

  // The kill switch's lock, held for as long as the hold lives.
  class Hold {
   public:
    explicit Hold(Protection& p) : p_(p), lock_(p.mu_) {}
    const std::optional<Peer>& owner() const { return p_.owner_; }
    // Puts the new kill switch in force, owned by the peer, and only then closes the one before:
    // protection never lapses while the owner changes. A ttl above 0 disarms it that many seconds
    // later unless something changed it meanwhile.
    void arm(const Peer& peer, std::unique_ptr<KillSwitch> made, bool tun, int64_t ttl);
    // Closes the kill switch, if any, for the reason the log gives; the generation moves on all
    // the same, so a pending ttl or grace does nothing.
    void disarm(std::string_view why);
    // Applies the permit when the kill switch is armed with the tunnel rule set.
    Status permitTun(const std::function<Status(KillSwitch&)>& permit);

   private:
    Protection& p_;
    std::lock_guard<std::mutex> lock_;
  };
  Hold hold() { return Hold(*this); }
  // Without the lock, so an answer never waits behind a kill switch being built; set under it.
  bool armed() const { return armed_; }

  // The connection ended: a kill switch it owns is disarmed after the grace, unless it was armed
  // or disarmed again meanwhile.
  void release(const Peer& peer);

 private:
  void disarmLocked(std::string_view why);
  void log(std::string_view line) const;

  TimeSource& clock_;
  TaskGroup& tasks_;
  ServiceLog* const log_;
  std::mutex mu_;
  std::unique_ptr<KillSwitch> filter_;
  bool filterTun_ = false;
  std::optional<Peer> owner_;
  uint64_t gen_ = 0;
  std::atomic<bool> armed_{false};
  // One of each kind is enough: a newer one is only made after the generation moved, which leaves
  // the older one nothing to do.
  Timer ttlTimer_, graceTimer_;
};

}  // namespace tw::guardsvc
