// Text helpers over UTF-8 strings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Unicode White_Space, as the trimming rules of the program use it.
bool isSpace(char32_t c);
// Trims Unicode white space at both ends.
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
bool isBlank(std::string_view s);

// Each byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::string repairUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);

// Decodes one code point at s[i]; on invalid input returns U+FFFD with size 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* size);
// The value of one hexadecimal digit in either letter case; -1 for any other character.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
void appendRune(std::string& out, char32_t c);

// Go's %q: double-quoted with backslash escapes for quotes, backslashes, control and
// non-printable characters (\a \b \f \n \r \t \v, \xNN for invalid bytes, \uXXXX, \UXXXXXXXX).
std::string quote(std::string_view s);

// Simple (per code point) Unicode case mapping.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Simple Unicode case folding, per code point: two names fold alike exactly when Go's JSON
// reading takes one for the other ("ſ" is "s", the Kelvin sign is "k").
std::string foldCase(std::string_view s);
// ASCII-only forms for protocol tokens.
// The first code point in upper case, the rest unchanged.
std::string upperFirst(std::string_view s);
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
bool equalsFoldAscii(std::string_view a, std::string_view b);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
// Whether s equals one of the texts exactly (letter case included).
bool oneOf(std::string_view s, std::initializer_list<std::string_view> texts);
bool oneOf(std::string_view s, std::span<const std::string_view> texts);
// Splits at every occurrence of sep; an empty text gives one empty part.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Lower-case hex of bytes.
std::string hexEncode(std::string_view bytes);

// Base-10 integer with optional sign, the whole text, no spaces; nullopt when it does not fit.
bool parseInt64(std::string_view s, int64_t* out);

}  // namespace tw
