/*
 * Turns a policy into rules in force and ties them to the holds on the allowed programs' cgroups.
 * Both factories build the rule list and install it before the object exists, so an error returns
 * no filter. Closing leaves rules_ null, which the other methods read as closed.
 */
#include "killswitch/filter.h"

namespace tw::killswitch {

Result<std::unique_ptr<Filter>> Filter::Apply(Programs& programs, const Names& names,
                                              const Policy& policy) {
  Policy checked = policy;
  for (std::string& app : checked.apps) {
    auto path = CheckProgram(app);
    if (!path) return path.error();
    app = std::move(*path);
  }
  std::vector<Programs::Lease> leases;
  std::vector<ProgramGroup> groups;
  for (const std::string& app : checked.apps) {
    auto lease = programs.hold(app);
    if (!lease) return lease.error();
    // groups[i] must stay the group of policy.apps[i]: an App rule carries only that index.
    groups.push_back(lease->group());
    leases.push_back(std::move(*lease));
  }
  // The rules name the paths as given, so they read as the caller asked for them.
  auto rules = InstallRuleset(names, RulesFor(policy), groups);
  if (!rules) return rules.error();
  return std::unique_ptr<Filter>(new Filter(std::move(*rules), std::move(leases)));
}

Result<std::unique_ptr<Filter>> Filter::ApplyWithoutPrograms(const Names& names, Policy policy) {
  policy.apps.clear();
  auto rules = InstallRuleset(names, RulesFor(policy), {});
  if (!rules) return rules.error();
  return std::unique_ptr<Filter>(new Filter(std::move(*rules), {}));
}

Filter::Filter(std::unique_ptr<Ruleset> rules, std::vector<Programs::Lease> leases)
    : rules_(std::move(rules)), leases_(std::move(leases)) {}

Filter::~Filter() {
  (void)Close();
}

Status Filter::PermitInterface(uint32_t ifindex) {
  // iface_ starts at 0, so 0 stands for no interface and a first call with 0 does nothing.
  if (!rules_ || ifindex == iface_) return okStatus();
  TW_TRY(rules_->swapTunnel(ifindex, iface_));
  // Recorded only after the swap succeeded, so the next call drops the index that is really in the
  // set.
  iface_ = ifindex;
  return okStatus();
}

Status Filter::Close() {
  if (!rules_) return okStatus();
  Status st = rules_->remove();
  rules_.reset();
  // Only after the rules are gone: until then the programs still need their cgroups.
  leases_.clear();
  return st;
}

std::string Filter::table() const {
  return rules_ ? rules_->name() : std::string();
}

}  // namespace tw::killswitch
