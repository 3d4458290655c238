/*
 * Ends a connection under a new generation, which marks each state edit and the stop.
 */
#include "engine/ender.h"

#include "engine/connect_texts.h"
#include "engine/control.h"
#include "engine/hub.h"

namespace tw::engine {

Ender::Ender(Hub& hub, store::Store& store, Control& control)
    : hub_(hub), store_(store), control_(control) {}

void Ender::disconnect() {
  auto [ctx, gen] = hub_.begin();
  hub_.update(gen, edits::Disconnecting{});
  control_.stopTunnel(gen, true);
  store_.UpdateSettings([](store::Settings& s) { s.WasConnected = false; });
  // Disconnected reads KillSwitchOn and Error from the state, so it has to follow the stop.
  hub_.update(gen, edits::Disconnected{});
  hub_.log().Add(texts::kDisconnected);
}

}  // namespace tw::engine
