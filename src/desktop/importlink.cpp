/*
 * Reduces an import link to a plain web address: the scheme prefix goes first, then an optional
 * action word and a fragment, and what is left is decoded if needed, repaired and checked. A
 * failed check gives empty text.
 */
#include "desktop/importlink.h"

#include "desktop/importlink_internal.h"

#include "brand/brand.h"
#include "util/text.h"

namespace tw::desktop {
namespace {

// A collapsed "scheme:/host" gets its second slash back.
std::string repairSlashes(std::string s) {
  for (std::string_view scheme : {"https:/", "http:/"}) {
    if (startsWith(s, scheme) && !startsWith(s.substr(scheme.size()), "/")) {
      return std::string(scheme) + "/" + s.substr(scheme.size());
    }
  }
  return s;
}

}  // namespace

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must be present: in "ab%4", i is 2 and the size 4, so the escape is malformed.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string parseImportLinkFor(std::string_view scheme, std::string_view arg) {
  std::string prefix = asciiLower(scheme) + "://";
  if (!startsWith(asciiLower(arg), prefix)) return {};
  std::string rest(arg.substr(prefix.size()));

  std::string lower = asciiLower(rest);
  if (startsWith(lower, "add/")) {
    rest.erase(0, 4);
  } else if (startsWith(lower, "import/")) {
    rest.erase(0, 7);
  }

  if (auto hash = rest.rfind('#'); hash != std::string::npos) {
    // "#name" at the end is cut, but "#/x" stays because a slash follows.
    if (rest.find('/', hash) == std::string::npos) rest.erase(hash);
  }

  // An address already in plain form keeps its own escapes; a malformed escape leaves the text
  // undecoded.
  if (!contains(rest, "://")) {
    if (auto decoded = queryUnescape(rest)) rest = repairUtf8(*decoded);
  }

  rest = trim(repairSlashes(std::move(rest)));
  if (startsWith(rest, "http://") || startsWith(rest, "https://")) return rest;
  return {};
}

std::string ParseImportLink(std::string_view arg) {
  return parseImportLinkFor(brand::Current().Scheme, arg);
}

}  // namespace tw::desktop
