/*
 * Picks the refusal text for a claim another user's ownership blocks; a resource not touched
 * always passes.
 */
#include "guardsvc/peer.h"

#include "guardsvc/texts.h"

namespace tw::guardsvc {

Status Claim::check(Owned resource, const std::optional<Peer>& owner) const {
  if (!(touches & resource) || !foreign(owner, peer)) return {};
  return Error(resource == kTunnel ? texts::kTunnelForeign : texts::kKillSwitchForeign);
}

}  // namespace tw::guardsvc
