// How the engine reaches the interface.
#pragma once

#include <functional>
#include <string_view>

#include "ojson/ojson.h"

namespace tw::engine {

// Delivers a named event with one payload to the interface; never fails. The engine never calls
// it while it holds its state lock or a capability's lock, but it may while it holds the tunnel
// lock, so the sink must not call the engine's tunnel or ping operations.
using EventSink = std::function<void(std::string_view name, const ojson::Value& payload)>;

}  // namespace tw::engine
