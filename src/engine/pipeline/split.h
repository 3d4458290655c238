// The split-tunnelling step: programs, matched by process name, that leave the VPN ("bypass")
// or are the only ones sent through it ("only").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"

namespace tw::engine::pipeline {

inline constexpr const char* kSplitDirectTag = "tarnwick-split-direct";

// The entries without surrounding double quotes and white space, empty ones and repeats that
// differ only in letter case dropped (the first spelling kept).
std::vector<std::string> cleanApps(const std::vector<std::string>& apps);

// Adds the split rules and the "tarnwick-split-direct" outbound. ownExeName is the program's
// own executable file name, which mode "only" sends through the VPN too (empty when unknown).
// False, with the document untouched, for mode "off", no applications, another mode, or mode
// "only" without a main target.
bool applySplit(ojson::Object& config, std::string_view mode, const std::vector<std::string>& apps,
                std::string_view ownExeName);

}  // namespace tw::engine::pipeline
