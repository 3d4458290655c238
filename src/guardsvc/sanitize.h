// The check and rewrite of a tunnel configuration that came over the socket, before the core,
// which runs as root, is started with it: the core may read and write files only in its own
// folder, listen only on the loopback address and expose no control service beyond statistics
// and observation.
#pragma once

#include <string>
#include <string_view>

#include "ojson/ojson.h"
#include "util/result.h"

namespace tw::brand {
struct Passport;
}

namespace tw::guardsvc {

// Configurations above this size are refused unread.
inline constexpr size_t kMaxTunConfig = 8 * 1024 * 1024;

// The configuration checked and rewritten: compact, members sorted, <, > and & escaped, numbers
// as written. Its TUN inbound must name one of the edition's two adapter names.
Result<std::string> SanitizeTunConfig(std::string_view config, const brand::Passport& edition);

// The configuration with the name set on its TUN inbound. Numbers come out as the shortest text
// that reads back to the same double. A text that does not read is given back unchanged.
std::string WithAdapterName(std::string_view config, std::string_view adapter);

// Whether the value is a "host:port" text (port may be empty, host may be bracketed) whose host
// is exactly 127.0.0.1.
bool LoopbackListen(const ojson::Value& v);

}  // namespace tw::guardsvc
