// The compatibility core: a launcher with the core's command line on top of Debian's v2ray
// 4.34. v2ray reads member names without regard to letter case and silently ignores what it does
// not know, so every configuration is checked first against what v2ray 4.34 reads: one that
// v2ray would run with weaker security or a wider rule than asked for, or cannot run, is refused.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace tw::compatcore {

// The core the launcher becomes: every connection of a running compatibility core is made by it.
inline constexpr const char* kV2rayPath = "/usr/bin/v2ray";

// The configuration text rewritten for v2ray (member names in v2ray's spelling, unknown members
// that ask for nothing dropped, Xray spellings it knows under other names, and sniffing kinds it
// lacks dropped), or the reason it cannot run there.
Result<std::string> Adapt(std::string_view configText);

// What "xray version" prints.
std::string VersionText();

}  // namespace tw::compatcore
