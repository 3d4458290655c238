// Versions and their order. A version is a core of "."-separated parts, optionally "-" and a
// label, optionally "." and a build number: 0.4.55 on the release channel, 0.4.55-dev.3 on the
// "dev" channel. A candidate is newer only on its own channel: its label must equal the channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "update/feed.h"

namespace tw::update {

struct VersionParts {
  std::string core;
  std::string label;
  int64_t number = 0;
  bool wellFormed = true;
};

// White space around the text is ignored. A build number that is not a whole non-negative
// decimal number leaves the version not well-formed.
VersionParts splitVersion(std::string_view version);
// Every "."-separated part is a decimal number without a sign.
bool numericCore(std::string_view core);
// Whether the candidate is a newer build than the current one on the channel.
bool isNewer(std::string_view channel, std::string_view current, std::string_view candidate);
// isNewer on the feed's edition channel.
bool IsNewer(const Feed& feed, std::string_view current, std::string_view candidate);

}  // namespace tw::update
