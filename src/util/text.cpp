/*
 * Reads, checks and rewrites UTF-8 text held in plain byte strings. The Unicode-aware functions
 * walk a string one code point at a time through decodeRune, which reports how many bytes to step,
 * and those that build changed characters write them back with appendRune. Broken input does not
 * stop a walk: it shows up as U+FFFD with size 1, and each caller decides whether to keep,
 * replace, escape or reject that byte. Searching, splitting, joining and the ASCII case helpers
 * work on bytes and decode nothing.
 */
#include "util/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace tw {

namespace {

// This value alone does not prove an error, because a text may really contain U+FFFD. The real
// character takes three bytes (EF BF BD), so only the value together with size 1 means a broken
// byte.
constexpr char32_t kReplacement = 0xFFFD;

// Applies map to each valid code point and keeps broken bytes, so changing case never destroys
// data that is not UTF-8. The output may differ in length from the input, which makes the reserve
// below only a first estimate.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = decodeRune(s, i, &n);
    if (c == kReplacement && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out.push_back(s[i]);  // invalid bytes pass through untouched
    } else {
      appendRune(out, map(c));
    }
    i += n;
  }
  return out;
}

}  // namespace

bool isSpace(char32_t c) {
  // The range from tab to carriage return is 0x09 to 0x0D, so it includes the vertical tab and
  // form feed. Answering ASCII here saves the ICU lookup for the commonest characters.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Requires i < s.size(), since the first byte is read unchecked. The size is set to 1 up front and
// raised only on success, so a loop that adds it to i always moves on. Example: D0 96 gives 0x10
// from the lead byte, then (0x10 << 6) | 0x16 = U+0416, size 2.
char32_t decodeRune(std::string_view s, size_t i, size_t* size) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  *size = 1;
  if (c0 < 0x80) return c0;
  size_t need;
  char32_t cp;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, cp = c0 & 0x07, min = 0x10000;
  } else {
    // Lands here for a continuation byte without a lead, for C0 and C1, which could only start
    // overlong forms, and for F5 and above, which would exceed U+10FFFF.
    return kReplacement;
  }
  // i + need is the index of the last byte of the sequence, so it has to lie inside the text. A
  // sequence cut off at the end counts as broken from its first byte.
  if (i + need >= s.size()) return kReplacement;
  for (size_t k = 1; k <= need; ++k) {
    unsigned char ck = b(i + k);
    if ((ck & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (ck & 0x3F);
  }
  // Well-formed bits can still be forbidden: E0 80 80 decodes to 0, below the three-byte minimum
  // 0x800, and ED A0 80 decodes to the surrogate U+D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  *size = need + 1;
  return cp;
}

// Surrogates and values above U+10FFFF are replaced first, so what is appended is valid UTF-8 for
// any argument. Example: U+0416 gives 0xC0 | 0x10 = D0 and 0x80 | 0x16 = 96, the reverse of
// decodeRune.
void appendRune(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The result points into the caller's text and must not outlive it; trim makes a copy instead. A
// text of white space alone gives an empty view, which is what isBlank tests.
std::string_view trimView(std::string_view s) {
  // Most texts begin and end with a visible ASCII character: nothing to trim, nothing to decode.
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  size_t start = 0;
  while (start < s.size()) {
    size_t n;
    char32_t c = decodeRune(s, start, &n);
    if (!isSpace(c) || (c == kReplacement && n == 1)) break;
    start += n;
  }
  size_t end = s.size();
  // Walking backwards has no lead byte to start from, so the loop skips up to three continuation
  // bytes to find one. The bound start keeps it from going back into what the first loop has
  // already passed.
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    size_t n;
    char32_t c = decodeRune(s, k, &n);
    if (k + n != end) {  // not a whole rune: treat the last byte alone
      k = end - 1;
      c = decodeRune(s, k, &n);
    }
    if (!isSpace(c) || (c == kReplacement && n == 1)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string trim(std::string_view s) {
  return std::string(trimView(s));
}

bool isBlank(std::string_view s) {
  return trimView(s).empty();
}

// Broken sequences are repaired byte by byte: the cut-off pair E2 82 becomes two U+FFFD, not one.
// The result can therefore grow to three times the input.
std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = decodeRune(s, i, &n);
    if (c == kReplacement && n == 1)
      appendRune(out, kReplacement);
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Texts are mostly ASCII, sometimes megabytes of it: that goes 32 or eight bytes at a time,
    // and only the other characters are decoded.
    if (i + 32 <= s.size()) {
      uint64_t w[4];
      // memcpy allows reading at any alignment, which a pointer cast would not.
      std::memcpy(w, s.data() + i, 32);
      // The mask picks the top bit of each byte. If no bit is set in the four words combined, all
      // 32 bytes are ASCII.
      if (!((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL)) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (!(word & 0x8080808080808080ULL)) {
        i += 8;
        continue;
      }
    }
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Two-byte sequences (Cyrillic among them) and four-byte ones from U+10000 to U+3FFFF (flags
    // and most emoji) are told valid by their bytes alone; the rest is decoded.
    auto follows = [&](size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    // A lead from C2 to DF with one continuation byte always lies in U+0080 to U+07FF, so it can
    // be neither overlong nor a surrogate.
    if (lead >= 0xC2 && lead <= 0xDF && i + 1 < s.size() && follows(1)) {
      i += 2;
      continue;
    }
    // A second byte of at least 0x90 rules out overlong forms. Example: F0 9F 98 80, which is
    // U+1F600, passes here without being decoded.
    if (lead == 0xF0 && i + 3 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x90 &&
        follows(1) && follows(2) && follows(3)) {
      i += 4;
      continue;
    }
    size_t n;
    char32_t c = decodeRune(s, i, &n);
    if (c == kReplacement && n == 1) return false;
    i += n;
  }
  return true;
}

namespace {

// Decides by the ICU general category. Of the spaces only U+0020 counts as printable; a no-break
// space or a zero-width space falls to the default, and quote escapes it so that it can be seen.
bool isPrintRune(char32_t c) {
  if (c == ' ') return true;
  if (c < 0x20 || c == 0x7F) return false;
  int8_t t = u_charType(static_cast<UChar32>(c));
  switch (t) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Writes exactly the given number of digits, highest first, with leading zeros: 0x0A with 2 digits
// gives "0a". Anything above those digits is dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int d = digits - 1; d >= 0; --d) out.push_back(hex[(v >> (4 * d)) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = decodeRune(s, i, &n);
    if (c == kReplacement && n == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += n;
      continue;
    }
    // Advance before the switch, because its cases continue straight to the next round of the
    // loop.
    i += n;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintRune(c)) {
      appendRune(out, c);
    } else if (c < ' ' || c == 0x7F) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
  }
  out += '"';
  return out;
}

std::string toLower(std::string_view s) {
  return mapRunes(s, [](char32_t c) { return static_cast<char32_t>(u_tolower(c)); });
}

// One code point maps to exactly one, so "ß" stays as it is and does not become "SS".
std::string toUpper(std::string_view s) {
  return mapRunes(s, [](char32_t c) { return static_cast<char32_t>(u_toupper(c)); });
}

std::string foldCase(std::string_view s) {
  return mapRunes(s, [](char32_t c) {
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  });
}

// Only the bytes of the first code point go through toUpper. If the first byte is broken, n is 1
// and the byte passes through unchanged.
std::string upperFirst(std::string_view s) {
  if (s.empty()) return {};
  size_t n;
  decodeRune(s, 0, &n);
  return toUpper(s.substr(0, n)) + std::string(s.substr(n));
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return out;
}

// Letters outside ASCII have to match byte for byte. The early size check is sound because ASCII
// folding never changes the length.
bool equalsFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
  // The size check comes first because the subtraction would wrap around for a text shorter than
  // p.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> texts) {
  // Naming the span type selects the other overload; passing the list on would call this function
  // again. The list's array lives until the call returns.
  return oneOf(s, std::span<const std::string_view>(texts.begin(), texts.size()));
}

bool oneOf(std::string_view s, std::span<const std::string_view> texts) {
  return std::ranges::find(texts, s) != texts.end();
}

// Neighbouring separators and those at the ends give empty parts: "a,,b" with "," gives "a", ""
// and "b". An empty sep returns the whole text as one part, since finding it would never move
// start forward. join with the same sep restores the text.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Matches are taken from left to right without overlap, and inserted text is not searched again,
// so a replacement that contains from cannot loop. Example: "aaa" with "aa" to "b" gives "ba".
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) appendHex(out, c, 2);
  return out;
}

// Returns false and leaves *out untouched on failure, including overflow and trailing characters.
// A digit must follow the one optional sign, so "+-5" is refused although from_chars would accept
// the "-5" left after the plus.
bool parseInt64(std::string_view s, int64_t* out) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty() || body[0] < '0' || body[0] > '9') return false;
  // from_chars takes "-" but not "+", so parse the text without a plus sign.
  std::string_view text = s[0] == '+' ? body : s;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return false;
  *out = v;
  return true;
}

}  // namespace tw
