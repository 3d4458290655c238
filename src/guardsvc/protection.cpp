/*
 * Holds at most one armed kill switch and ends it on an explicit disarm, when its ttl runs out, or
 * some time after its owner's connection closed. Arming and disarming both move the generation on
 * under the lock. Each timer remembers the generation it was made under and does nothing once that
 * differs.
 */
#include "guardsvc/protection.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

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
  // The new kill switch is already in place here. A failed close is ignored, since the old one
  // counts as closed either way.
  if (old) (void)old->Close();
  p_.log(fmt::format(texts::kKillSwitchArmed, peer.uid, tun ? texts::kWithTunRules : "",
                     ttl > 0 ? fmt::format(texts::kArmedFor, std::min(ttl, kMaxTtlSeconds)) : ""));
  if (ttl <= 0) return;
  Protection& p = p_;
  p.ttlTimer_ = Timer(p.clock_, p.tasks_, std::chrono::seconds(std::min(ttl, kMaxTtlSeconds)),
                      [&p, gen](const Context&) {
                        std::lock_guard lock(p.mu_);
                        // Without this test a ttl from an earlier arm would end a newer kill
                        // switch.
                        if (p.gen_ == gen) p.disarmLocked(texts::kTtlOver);
                      });
}

void Protection::Hold::disarm(std::string_view why) {
  p_.disarmLocked(why);
}

Status Protection::Hold::permitTun(const std::function<Status(KillSwitch&)>& permit) {
  // Having nothing to permit counts as success.
  if (!p_.filter_ || !p_.filterTun_) return {};
  return permit(*p_.filter_);
}

void Protection::disarmLocked(std::string_view why) {
  // Answers stop saying armed before the rules go, so none says armed once they are gone.
  armed_ = false;
  if (filter_) {
    (void)filter_->Close();
    log(fmt::format(texts::kKillSwitchDisarmed, why));
  }
  filter_.reset();
  filterTun_ = false;
  owner_.reset();
  ++gen_;
}

void Protection::release(const Peer& peer) {
  std::lock_guard lock(mu_);
  // Compares connection ids, not users: when another connection of the same user ends, the kill
  // switch stays as it is.
  if (!owner_ || owner_->id != peer.id) return;
  const auto grace = std::chrono::duration_cast<std::chrono::seconds>(kOwnerGrace).count();
  if (filter_) log(fmt::format(texts::kKillSwitchOwnerLeft, peer.uid, grace));
  // The rules stay in force during the grace. Arming again from a new connection changes the
  // generation, which cancels this disarm in effect.
  graceTimer_ = Timer(clock_, tasks_, kOwnerGrace, [this, gen = gen_, peer, grace](auto&) {
    std::lock_guard lock(mu_);
    if (gen_ == gen && owner_ && owner_->id == peer.id)
      disarmLocked(fmt::format(texts::kOwnerGone, peer.uid, grace));
  });
}

void Protection::log(std::string_view line) const {
  if (log_) log_->write(line);
}

}  // namespace tw::guardsvc
