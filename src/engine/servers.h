// Servers as the engine's capabilities see them.
#pragma once

#include <string>

#include "model/model.h"

namespace tw::engine {

// One listed server: a copy of its subscription, the record and its server key.
struct indexed {
  model::Subscription sub;
  model::ServerConfig server;
  std::string key;
};

// A server's name, or its address when the name is blank.
std::string displayName(const model::ServerConfig& s);

}  // namespace tw::engine
