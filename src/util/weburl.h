// Web addresses: the host of a URL, read the way a strict URL parser reads it, and the host and
// port of an authority.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The host without user, port and brackets; nullopt when the text is no valid web address.
// An address without an authority ("mailto:x") gives an empty host.
std::optional<std::string> urlHost(std::string_view text);

// The host and port of an address as texts and reports show it: a leading "https://", then a
// leading "http://", removed; the rest cut at the first "/", "?" or "#"; a user part, up to its
// last "@", dropped, since it may carry a password. Text without these parts comes back whole
// ("local:" addresses).
std::string hostOf(std::string_view address);

// An authority's host and port as written: "host:port", "[address]:port", "host" or "[address]".
struct HostPort {
  std::string_view host;                 // without its brackets
  std::optional<std::string_view> port;  // what follows the colon after the host; none without
  bool bracketed = false;                // the host stood in brackets
  bool closed = true;                    // a bracketed host found its ']'
  std::string_view stray;                // what follows the ']' when it is no ":port"
};

// A bracketed host ends at its first ']'; any other host at the last colon, so an IPv6 address
// without brackets gives its last group as the port.
HostPort splitHostPort(std::string_view text);

}  // namespace tw
