/*
 * Tears the capabilities down in two passes: all are shut down before the first is destroyed.
 */
#include "engine/capability.h"

namespace tw::engine {

Capabilities::~Capabilities() {
  // Popping from the back fixes the destruction order, which a vector's own destructor does not
  // promise.
  shutdown();
  while (!list_.empty()) list_.pop_back();
}

void Capabilities::shutdown() {
  std::call_once(down_, [this] {
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) (*it)->shutdown();
  });
}

}  // namespace tw::engine
