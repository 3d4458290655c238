// The kill switches the service arms, behind a small interface: the service holds the normal
// kill switch and the update block's through it, and tests that need no firewall give it a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "killswitch/policy.h"
#include "killswitch/programs.h"
#include "util/fd.h"
#include "util/result.h"

namespace tw::brand {
struct Passport;
}

namespace tw::guardsvc {

// One armed kill switch.
class KillSwitch {
 public:
  virtual ~KillSwitch() = default;
  // Lets everything through the interface pass, in place of the one let through before.
  virtual Status PermitInterface(uint32_t ifindex) = 0;
  // Removes the rules; the kill switch counts as closed even when this fails.
  virtual Status Close() = 0;
};

class KillSwitches {
 public:
  virtual ~KillSwitches() = default;
  // Puts a kill switch with the policy in force; nothing is in force when this fails.
  virtual Result<std::unique_ptr<KillSwitch>> Apply(const killswitch::Policy& policy) = 0;
  // The open "cgroup.procs" of the allowed program's cgroup while a kill switch lets it through,
  // so the service can start it there; none otherwise, or where programs have no cgroups.
  virtual UniqueFd GroupOf(const std::string& exe) {
    (void)exe;
    return UniqueFd();
  }
};

// Where the kill switches say what they could not do: a line for the service log.
using KillSwitchLog = std::function<void(std::string_view)>;

// The nftables kill switches of the edition. The allowed programs' classifier is opened at the
// first Apply, on the calling thread (which must be in the machine's own network namespace), or
// the given one is used. Where it cannot be opened (no cgroup2 to be had), every kill switch is
// armed without its programs, which is said once in the log: traffic stays blocked rather than
// unprotected.
std::unique_ptr<KillSwitches> NftKillSwitches(const brand::Passport& edition,
                                              killswitch::ProgramsOptions options,
                                              KillSwitchLog log = {});
std::unique_ptr<KillSwitches> NftKillSwitches(const brand::Passport& edition,
                                              killswitch::Programs& programs);

}  // namespace tw::guardsvc
