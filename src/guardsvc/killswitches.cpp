#include "guardsvc/killswitches.h"

#include <mutex>

#include "brand/brand.h"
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
      killswitch::Programs* given)
      : names_(killswitch::NamesOf(edition)), options_(std::move(options)), given_(given) {}

  Result<std::unique_ptr<KillSwitch>> Apply(const killswitch::Policy& policy) override {
    auto programs = open();
    if (!programs.ok()) return programs.error();
    auto filter = killswitch::Filter::Apply(**programs, names_, policy);
    if (!filter.ok()) return filter.error();
    return std::unique_ptr<KillSwitch>(std::make_unique<NftKillSwitch>(std::move(*filter)));
  }

 private:
  Result<killswitch::Programs*> open() {
    if (given_) return given_;
    std::lock_guard lock(mu_);
    if (!own_) {
      auto opened = killswitch::Programs::Open(options_);
      if (!opened.ok()) return opened.error();
      own_ = std::move(*opened);
    }
    return own_.get();
  }

  const killswitch::Names names_;
  const killswitch::ProgramsOptions options_;
  killswitch::Programs* const given_;
  std::mutex mu_;
  std::unique_ptr<killswitch::Programs> own_;
};

}  // namespace

std::unique_ptr<KillSwitches> NftKillSwitches(const brand::Passport& edition,
                                              killswitch::ProgramsOptions options) {
  return std::make_unique<Nft>(edition, std::move(options), nullptr);
}

std::unique_ptr<KillSwitches> NftKillSwitches(const brand::Passport& edition,
                                              killswitch::Programs& programs) {
  return std::make_unique<Nft>(edition, killswitch::ProgramsOptions{}, &programs);
}

}  // namespace tw::guardsvc
