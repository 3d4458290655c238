#include <net/if.h>

#include "guardsvc/adapter.h"

namespace tw::guardsvc {

uint32_t AdapterIndex(const std::string& name) {
  return ::if_nametoindex(name.c_str());
}

}  // namespace tw::guardsvc
