/*
 * Builds kill switches on the killswitch library's filter, with the program classifier when it can
 * be had and without it otherwise. Apply gets the classifier through open, which creates it on
 * first need, and wraps the resulting filter in an object the caller owns. GroupOf uses the same
 * classifier but never creates it. The mutex guards own_ and failed_, the state that changes after
 * construction.
 */
#include "guardsvc/killswitches.h"

#include <mutex>

#include "brand/brand.h"
#include "guardsvc/texts.h"
#include "killswitch/filter.h"

namespace tw::guardsvc {

namespace {

class NftKillSwitch final : public KillSwitch {
 public:
  explicit NftKillSwitch(std::unique_ptr<killswitch::Filter> f) : filter_(std::move(f)) {}
  Status PermitInterface(uint32_t ifindex) override { return filter_->PermitInterface(ifindex); }
  Status Close() override { return filter_->Close(); }

 private:
  std::unique_ptr<killswitch::Filter> filter_;
};

class Nft final : public KillSwitches {
 public:
  Nft(const brand::Passport& edition, killswitch::ProgramsOptions options,
      killswitch::Programs* given, KillSwitchLog log)
      : names_(killswitch::NamesOf(edition)),
        options_(std::move(options)),
        given_(given),
        log_(std::move(log)) {}

  UniqueFd GroupOf(const std::string& exe) override {
    // Only a classifier already opened can hold a cgroup.
    killswitch::Programs* programs = given_;
    if (!programs) {
      std::lock_guard lock(mu_);
      // own_ is set at most once and not replaced, so the pointer stays valid after the lock is
      // released, as long as this object lives.
      programs = own_.get();
    }
    auto canonical = killswitch::CheckProgram(exe);
    if (!programs || !canonical.ok()) return UniqueFd();
    return programs->procsOf(*canonical);
  }

  Result<std::unique_ptr<KillSwitch>> Apply(const killswitch::Policy& policy) override {
    killswitch::Programs* programs = open();
    // A missing classifier does not fail the call: the policy is then applied without programs.
    auto filter = programs ? killswitch::Filter::Apply(*programs, names_, policy)
                           : killswitch::Filter::ApplyWithoutPrograms(names_, policy);
    if (!filter.ok()) return filter.error();
    return std::unique_ptr<KillSwitch>(std::make_unique<NftKillSwitch>(std::move(*filter)));
  }

 private:
  // The classifier, or null when it cannot be had; tried once per run.
  killswitch::Programs* open() {
    if (given_) return given_;
    std::lock_guard lock(mu_);
    // failed_ remembers the first failure, so later calls neither try again nor repeat the log
    // line.
    if (!own_ && !failed_) {
      auto opened = killswitch::Programs::Open(options_);
      if (opened.ok()) {
        own_ = std::move(*opened);
      } else {
        failed_ = true;
        if (log_) log_(texts::withoutPrograms(opened.error().text()));
      }
    }
    return own_.get();
  }

  const killswitch::Names names_;
  const killswitch::ProgramsOptions options_;
  // Borrowed, not owned: the caller must keep it alive longer than this object. When it is set,
  // own_ stays null.
  killswitch::Programs* const given_;
  const KillSwitchLog log_;
  std::mutex mu_;
  std::unique_ptr<killswitch::Programs> own_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<KillSwitches> NftKillSwitches(const brand::Passport& edition,
                                              killswitch::ProgramsOptions options,
                                              KillSwitchLog log) {
  return std::make_unique<Nft>(edition, std::move(options), nullptr, std::move(log));
}

std::unique_ptr<KillSwitches> NftKillSwitches(const brand::Passport& edition,
                                              killswitch::Programs& programs) {
  // Empty options and log are enough here, since open returns the given classifier before it would
  // use either.
  return std::make_unique<Nft>(edition, killswitch::ProgramsOptions{}, &programs, KillSwitchLog{});
}

}  // namespace tw::guardsvc
