/*
 * Checks ids and names against whole-text RE2 patterns, and counts or cuts UTF-8 text by code
 * points. The id and name checks each keep their pattern in a local static, compiled at the first
 * call, and match through fullMatch().
 */
#include "routes/patterns.h"

#include "util/text.h"

namespace tw::routes {

namespace {

RE2::Options quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

bool fullMatch(const RE2& re, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool isPackID(std::string_view id) {
  // One to 32 characters; a hyphen may not come first.
  static const RE2 re("[a-z0-9][a-z0-9-]{0,31}", quiet());
  return fullMatch(re, id);
}

bool isSetID(std::string_view id) {
  static const RE2 re("[a-z0-9]{1,16}", quiet());
  return fullMatch(re, id);
}

bool isHostName(std::string_view host) {
  // Labels start and end with a letter or digit of any script; "-" and "_" may stand only inside.
  // One leading "*." is allowed.
  static const RE2 re(
      R"((\*\.)?([\p{L}\p{N}]([\p{L}\p{N}_-]*[\p{L}\p{N}])?\.)*[\p{L}\p{N}]([\p{L}\p{N}_-]*[\p{L}\p{N}])?)",
      quiet());
  return fullMatch(re, host);
}

bool isGeoName(std::string_view name) {
  static const RE2 re("[A-Za-z0-9!@._-]+", quiet());
  return fullMatch(re, name);
}

bool compiles(std::string_view expr) {
  RE2 re(re2::StringPiece(expr.data(), expr.size()), quiet());
  return re.ok();
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); count++) {
    size_t size = 1;
    decodeRune(s, i, &size);
    i += size;
  }
  return count;
}

std::string firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; count++) {
    size_t size = 1;
    decodeRune(s, i, &size);
    // Moving by whole code points keeps the cut from splitting a character.
    i += size;
  }
  return std::string(s.substr(0, i));
}

}  // namespace tw::routes
