// IP addresses and networks in their canonical text form (IPv6 in lower case with the longest
// run of zero groups shortened).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::routes {

// The canonical form of an IPv4 or IPv6 address; nullopt when the text is none.
std::optional<std::string> canonicalIP(std::string_view text);
// An address-and-prefix network with the host bits cleared ("10.1.2.3/8" gives "10.0.0.0/8").
std::optional<std::string> canonicalNetwork(std::string_view text);

}  // namespace tw::routes
