// One armed kill switch: the rules of a policy in force in the network namespace of the thread
// that applied it, owned by this object and by this process. Closing it, or the end of the
// process, removes every rule at once; nothing survives a crash or a reboot. Each kill switch
// has its own table, so two can be in force side by side: a packet then passes only when both
// let it through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "killswitch/policy.h"
#include "killswitch/programs.h"
#include "util/result.h"

namespace tw::killswitch {

// The platform's rules of one kill switch.
class Ruleset {
 public:
  virtual ~Ruleset() = default;
  virtual const std::string& name() const = 0;
  // In one step: the interface `add` joins the tunnel set and `drop` (0 for none) leaves it.
  virtual Status swapTunnel(uint32_t add, uint32_t drop) = 0;
  // Removes every rule; the ruleset counts as removed even when this fails.
  virtual Status remove() = 0;
};

// Puts the rules in force in one step; the groups are those of the policy's programs, in order.
Result<std::unique_ptr<Ruleset>> InstallRuleset(const Names& names, const std::vector<Rule>& rules,
                                                const std::vector<ProgramGroup>& groups);

class Filter {
 public:
  // Checks every program first; "программа <path>: <reason>" before anything is in force when
  // one cannot be let through.
  static Result<std::unique_ptr<Filter>> Apply(Programs& programs, const Names& names,
                                               const Policy& policy);
  // The policy without its programs, where no cgroup2 can be had: every rule but theirs.
  static Result<std::unique_ptr<Filter>> ApplyWithoutPrograms(const Names& names, Policy policy);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Lets everything that leaves through the interface pass. A new index takes the previous
  // one's place in one step, so neither is ever without a permit while the change is made; the
  // same index again changes nothing; a failure keeps the previous permit. Nothing once closed.
  Status PermitInterface(uint32_t ifindex);
  // Removes the rules and lets the programs' processes go back; a second call does nothing.
  Status Close();
  // The table's name; empty once closed.
  std::string table() const;

 private:
  Filter(std::unique_ptr<Ruleset> rules, std::vector<Programs::Lease> leases);
  std::unique_ptr<Ruleset> rules_;
  std::vector<Programs::Lease> leases_;
  uint32_t iface_ = 0;
};

}  // namespace tw::killswitch
