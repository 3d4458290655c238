// Small file reading shared inside the component.
#pragma once

#include <optional>
#include <string>

namespace tw::netinfo {

// The whole file, or nullopt when it cannot be opened.
std::optional<std::string> readText(const std::string& path);

}  // namespace tw::netinfo
