// Only in the program's test build: a copy of it becomes another version by having the version
// written into its own bytes, right after this marker, so the update tests make a newer build
// without compiling or linking one.
#pragma once

#include <cstddef>
#include <string_view>

namespace tw::app {

inline constexpr std::string_view kVersionMarker = "tarnwick-test-build-version:";
inline constexpr size_t kVersionRoom = 48;  // bytes after the marker, the last one always zero

}  // namespace tw::app
