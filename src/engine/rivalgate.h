// The other-edition gate of a connect: while the engine is disconnected, the Rival hook may
// refuse the connect because the product's other edition holds the VPN.
#pragma once

namespace tw::engine {

class Hub;
struct Hooks;

// Only while the state is "disconnected" and a hook is set: asks it, and when it refuses logs
// "Подключение отменено: " with the reason and publishes "disconnected" with the message.
// True when the connect must not go on.
bool refusedByRival(Hub& hub, const Hooks& hooks);

}  // namespace tw::engine
