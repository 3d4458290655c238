#include "engine/rivalgate.h"

#include "engine/engine.h"
#include "engine/hub.h"

namespace tw::engine {

bool refusedByRival(Hub& hub, const Hooks& hooks) {
  if (!hooks.Rival || hub.Snapshot().Conn != Conn::Disconnected) return false;
  auto [message, reason] = hooks.Rival();
  if (message.empty()) return false;
  hub.log().Add("Подключение отменено: " + reason);
  hub.update(0, edits::Refused{message});
  return true;
}

}  // namespace tw::engine
