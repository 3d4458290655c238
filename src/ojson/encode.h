// Writing JSON text.
//   EncodeOptions        compact or indented, HTML characters escaped or not
//   Encode               a value as JSON text
//   WrittenAsItStands    whether Encode copies a text without escapes
//   Reindent             a JSON text laid out again, every token as written
#pragma once

#include <string>
#include <string_view>

#include "ojson/value.h"
#include "util/result.h"

namespace tw::ojson {

struct EncodeOptions {
  std::string indent;       // empty: compact
  bool escapeHtml = false;  // write <, > and & as \u003c, \u003e, \u0026
};
// Writes the value; members of Object in byte order, of Ordered as given; numbers as written;
// no trailing line feed. Fails only for a value that is not valid JSON (a malformed Number).
Result<std::string> Encode(const Value& v, const EncodeOptions& opts = {});
inline Result<std::string> Encode(const Value& v, std::string_view indent) {
  return Encode(v, EncodeOptions{std::string(indent), false});
}
// Whether Encode writes the text as it stands between its quotes: nothing in it to escape.
bool WrittenAsItStands(std::string_view text, const EncodeOptions& opts);

// The JSON text laid out again, one member or element a line, each level indented once more
// by indent, an empty object or array kept as "{}" or "[]", no line break at the end. Every
// token stays exactly as written (texts with their escapes, numbers with their digits, members
// in their order, repeated names too), so the result reads back to what the text reads to.
// Fails, as Decode does, on a text that is no single JSON value or nests deeper than 1000
// levels.
Result<std::string> Reindent(std::string_view text, std::string_view indent);

}  // namespace tw::ojson
