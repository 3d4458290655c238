/*
 * Holds at most one kill-switch filter for a limited time, with one mutex guarding the lease. A
 * lease starts in begin and ends through end, close, the destructor or its own timer, all of which
 * lead to closeLocked, which expects the mutex to be held.
 */
#include "guardsvc/updateblock.h"

#include "guardsvc/texts.h"
#include "util/text.h"

namespace tw::guardsvc {

bool ValidToken(std::string_view token) {
  if (token.size() < 26 || token.size() > 64) return false;
  for (char c : token)
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

bool ValidProgramPath(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return false;
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  for (const std::string& part : split(path.substr(1), "/"))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

UpdateBlock::~UpdateBlock() {
  close();
}

Status UpdateBlock::begin(std::string_view token, bool tun, Clock::duration life,
                          const Build& build) {
  if (!ValidToken(token)) return Error(texts::kBlockBadToken);
  std::lock_guard lock(mu_);
  if (lease_) return Error(texts::kBlockHeld);
  // Runs with the mutex held, so build must not call back into this object.
  auto filter = build();
  if (!filter.ok()) return filter.error();
  // Tells leases apart even when a token is used again: the timer of lease 1, firing after lease 2
  // was granted, finds id 2 and leaves it alone.
  const uint64_t id = ++leases_;
  lease_.emplace(Lease{id, std::string(token), tun, std::move(*filter), Timer()});
  lease_->timer = Timer(clock_, tasks_, life, [this, id](const Context&) {
    std::lock_guard lock(mu_);
    if (lease_ && lease_->id == id) (void)closeLocked();
  });
  return {};
}

Status UpdateBlock::end(std::string_view token) {
  std::lock_guard lock(mu_);
  if (!lease_ || lease_->token != token) return {};
  return closeLocked();
}

bool UpdateBlock::active() const {
  std::lock_guard lock(mu_);
  return lease_.has_value();
}

Status UpdateBlock::permitTun(const std::function<Status(KillSwitch&)>& permit) {
  std::lock_guard lock(mu_);
  if (!lease_ || !lease_->tun) return {};
  return permit(*lease_->filter);
}

void UpdateBlock::close() {
  std::lock_guard lock(mu_);
  (void)closeLocked();
}

Status UpdateBlock::closeLocked() {
  if (!lease_) return {};
  // The member is emptied before the filter closes, so a new begin is possible even when Close
  // returns an error.
  Lease lease = std::move(*lease_);
  lease_.reset();
  lease.timer.stop();
  return lease.filter->Close();
}

}  // namespace tw::guardsvc
