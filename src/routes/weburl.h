// The host name of a web address, read the way a strict URL parser reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::routes {

// The host without user, port and brackets; nullopt when the text is no valid web address.
// An address without an authority ("mailto:x") gives an empty host.
std::optional<std::string> urlHost(std::string_view text);

}  // namespace tw::routes
