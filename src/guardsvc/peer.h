// Who asks, and the owner rule every resource of the service is guarded by: while one user holds
// a resource, another user may not touch it. Root may always; the owner's own user may on any of
// its connections (a reconnecting client, a second window of the same session).
#pragma once

#include <cstdint>
#include <optional>

#include "util/result.h"

namespace tw::guardsvc {

// Who is on the other end of a connection, as the kernel vouched for it at connect time.
struct Peer {
  uint64_t id = 0;  // unique for the service's run
  uint32_t uid = 0;
  int pid = 0;
};

// Another user's resource while its owner holds it.
inline bool foreign(const std::optional<Peer>& owner, const Peer& peer) {
  return owner && peer.uid != 0 && owner->uid != peer.uid;
}

// The resources a request may touch that have an owner.
enum Owned : unsigned {
  kOwnsNothing = 0,
  kKillSwitch = 1,
  kTunnel = 2,
};

// One request's claim on the service's resources: the peer and which owned resources the request
// touches. Each owner checks it under the lock that guards the resource, in the same hold as the
// change it allows.
struct Claim {
  Peer peer;
  unsigned touches = kOwnsNothing;
  // The refusal when the request touches the resource and another user owns it.
  Status check(Owned resource, const std::optional<Peer>& owner) const;
};

}  // namespace tw::guardsvc
