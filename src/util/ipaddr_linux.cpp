// Address text goes through the system's inet_pton and inet_ntop, so what is read and written is
// what the rest of the system reads and writes.
#include <arpa/inet.h>

#include "util/ipaddr.h"

namespace tw {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string z(text);  // inet_pton wants a terminated string
  IpAddress a;
  if (inet_pton(AF_INET, z.c_str(), a.bytes_.data()) == 1) {
    a.family_ = Family::V4;
    return a;
  }
  if (inet_pton(AF_INET6, z.c_str(), a.bytes_.data()) == 1) {
    a.family_ = Family::V6;
    return a;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(isV4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

}  // namespace tw
