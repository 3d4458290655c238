#include "engine/servers.h"

#include "util/text.h"

namespace tw::engine {

std::string displayName(const model::ServerConfig& s) {
  return isBlank(s.Name) ? s.Address : s.Name;
}

}  // namespace tw::engine
