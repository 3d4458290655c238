// Reading a JSON text into a tree.
//   Decode         the first JSON value of a text
//   DecodeObject   the same, which must be an object
// For reading a text value by value into records, without a tree, see ojson/reader.h.
#pragma once

#include <string_view>

#include "ojson/value.h"
#include "util/result.h"

namespace tw::ojson {

// Reads the first JSON value of the text; whatever follows it is not examined. Duplicate member
// names: the last one wins. Fails on an empty or white-space text, on a malformed value and on
// nesting deeper than 1000 levels. Invalid UTF-8 inside texts becomes U+FFFD, as do lone
// surrogate escapes. Error positions count bytes from 1.
Result<Value> Decode(std::string_view text);
// Decode, then the value must be an object: "JSON-значение не является объектом".
Result<Object> DecodeObject(std::string_view text);

}  // namespace tw::ojson
