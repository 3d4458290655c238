/*
 * Lets the Rival hook veto a connect: an empty message means no objection, otherwise the reason is
 * logged and the message published before true is returned.
 */
#include "engine/rivalgate.h"

#include "engine/connect_texts.h"
#include "engine/hub.h"
#include "engine/options.h"

namespace tw::engine {

bool refusedByRival(Hub& hub, const Hooks& hooks) {
  if (!hooks.Rival || hub.Snapshot().Conn != Conn::Disconnected) return false;
  auto [message, reason] = hooks.Rival();
  if (message.empty()) return false;
  hub.log().Add(texts::kRivalLog + reason);
  hub.update(0, edits::OtherEditionHolds{message});
  return true;
}

}  // namespace tw::engine
