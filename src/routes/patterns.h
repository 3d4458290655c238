// The patterns and length rules of the routing model; expressions are compiled once.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace tw::routes {

bool isPackID(std::string_view id);
bool isSetID(std::string_view id);
bool isHostName(std::string_view host);
bool isGeoName(std::string_view name);
// Compiles as an expression of the RE2 kind with Perl syntax.
bool compiles(std::string_view expr);
// Code points of UTF-8 text; each invalid byte counts as one.
size_t runeCount(std::string_view s);
// The first n code points of the text (the whole text when it is shorter).
std::string firstRunes(std::string_view s, size_t n);
// A whole-text match of a pattern compiled once by the caller.
bool fullMatch(const RE2& re, std::string_view text);

}  // namespace tw::routes
