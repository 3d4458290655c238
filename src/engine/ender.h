// The one way a connection is ended on purpose: the user's disconnect, and the removal of the
// subscription that held the connected server. Built right after Control, so the capabilities
// that end a connection (the subscriptions, the session) are built after it and take it by
// reference.
#pragma once

#include "engine/capability.h"
#include "engine/links.h"
#include "store/store.h"

namespace tw::engine {

class Control;
class Hub;

class Ender final : public Capability, public ConnectionEnder {
 public:
  // Everything given must outlive the capability.
  Ender(Hub& hub, store::Store& store, Control& control);
  void shutdown() override {}

  // Raises the generation (the connection task's edits and stops turn stale), publishes
  // "disconnecting", stops the core or the tunnel with the proxy and the kill switch, clears
  // wasConnected and publishes "disconnected".
  void disconnect() override;

 private:
  Hub& hub_;
  store::Store& store_;
  Control& control_;
};

}  // namespace tw::engine
