#include "guardsvc/protection.h"

#include <algorithm>
#include <utility>

#include "guardsvc/texts.h"

namespace tw::guardsvc {

namespace {

// The longest ttl honoured; a larger one counts as this long, so the deadline stays on the clock.
constexpr int64_t kMaxTtlSeconds = int64_t(366) * 24 * 3600;

}  // namespace

void Protection::Hold::arm(const Peer& peer, std::unique_ptr<KillSwitch> made, bool tun,
                           int64_t ttl) {
  std::unique_ptr<KillSwitch> old = std::exchange(p_.filter_, std::move(made));
  p_.filterTun_ = tun;
  p_.owner_ = peer;
  p_.armed_ = true;
  const uint64_t gen = ++p_.gen_;
  if (old) (void)old->Close();
  if (ttl <= 0) return;
  Protection& p = p_;
  p.ttlTimer_ = Timer(p.clock_, p.tasks_, std::chrono::seconds(std::min(ttl, kMaxTtlSeconds)),
                      [&p, gen](const Context&) {
                        std::lock_guard lock(p.mu_);
                        if (p.gen_ == gen) p.disarmLocked();
                      });
}

void Protection::Hold::disarm() {
  p_.disarmLocked();
}

Status Protection::Hold::permitTun(const std::function<Status(KillSwitch&)>& permit) {
  if (!p_.filter_ || !p_.filterTun_) return {};
  return permit(*p_.filter_);
}

void Protection::disarmLocked() {
  // Answers stop saying armed before the rules go, so none says armed once they are gone.
  armed_ = false;
  if (filter_) (void)filter_->Close();
  filter_.reset();
  filterTun_ = false;
  owner_.reset();
  ++gen_;
}

void Protection::release(const Peer& peer) {
  std::lock_guard lock(mu_);
  if (!owner_ || owner_->id != peer.id) return;
  graceTimer_ = Timer(clock_, tasks_, kOwnerGrace, [this, gen = gen_, id = peer.id](auto&) {
    std::lock_guard lock(mu_);
    if (gen_ == gen && owner_ && owner_->id == id) disarmLocked();
  });
}

}  // namespace tw::guardsvc
