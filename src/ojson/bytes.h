// The byte-level rules that reading and writing share: which bytes a text copies as they stand,
// how far a run of them goes, and the grammar of a number. Not for use outside ojson.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/text.h"

namespace tw::ojson::detail {

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

inline size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// The end of the JSON number that starts at s[i], or npos when none starts there. *bad is the
// position of the first character that breaks the grammar (s.size() when the text ended).
inline size_t scanNumber(std::string_view s, size_t i, size_t* bad) {
  auto fail = [&](size_t at) {
    *bad = at;
    return std::string_view::npos;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return fail(i);
  i = s[i] == '0' ? i + 1 : skipDigits(s, i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return fail(i);
    i = skipDigits(s, i);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return fail(i);
    i = skipDigits(s, i);
  }
  return i;
}

inline bool isJsonNumber(std::string_view s) {
  size_t bad = 0;
  return scanNumber(s, 0, &bad) == s.size();
}

// unless HTML characters are escaped, ending a run of plain text (quote, backslash, control
// character), or the start of a multi-byte sequence.
enum ByteClass : uint8_t { kPlain, kHtml, kStop, kMultiByte };

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      t[c] = kMultiByte;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      t[c] = kStop;
    } else if (c == '<' || c == '>' || c == '&') {
      t[c] = kHtml;
    }
  }
  return t;
}();

inline uint8_t byteClass(char c) {
  return kByteClass[static_cast<unsigned char>(c)];
}

// Where the first closing quote stands among the 16 bytes from i on, when no other byte of
// them before it needs a look (a backslash, a control byte, a byte of a multi-byte sequence);
// npos otherwise, or when fewer than 16 bytes are left. Most texts end so: found without a call.
[[gnu::always_inline]] inline size_t plainQuoteIn16(std::string_view s, size_t i) {
#if defined(__SSE2__)
  if (i + 16 > s.size()) return std::string_view::npos;
  __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
  // Signed, so that bytes from 0x80 on count as below 0x20 too.
  __m128i other =
      _mm_or_si128(_mm_cmplt_epi8(w, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\')));
  unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, _mm_set1_epi8('"'))));
  unsigned others = static_cast<unsigned>(_mm_movemask_epi8(other));
  if (quotes == 0) return std::string_view::npos;
  unsigned first = quotes & (~quotes + 1);  // the lowest quote
  if (others & (first - 1)) return std::string_view::npos;
  return i + static_cast<size_t>(std::countr_zero(quotes));
#else
  (void)s;
  (void)i;
  return std::string_view::npos;
#endif
}

// The end of the run from i on of bytes of a class up to plainUpTo (kPlain or kHtml), many
// bytes at a time while that many remain: texts are mostly long runs of such bytes.
[[gnu::always_inline]] inline size_t plainRunEnd(std::string_view s, size_t i, uint8_t plainUpTo) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  // Signed, so that bytes from 0x80 on count as below 0x20 too.
  const __m128i firstPlain = _mm_set1_epi8(0x20);
  for (; i + 16 <= s.size(); i += 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(w, firstPlain),
                     _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)));
    if (plainUpTo < kHtml) {
      stop = _mm_or_si128(
          stop, _mm_or_si128(_mm_cmpeq_epi8(w, lt),
                             _mm_or_si128(_mm_cmpeq_epi8(w, gt), _mm_cmpeq_epi8(w, amp))));
    }
    if (int mask = _mm_movemask_epi8(stop))
      return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    // Each marks the lanes of one kind with their high bit, exactly up to the lowest such lane
    // (a borrow may mark lanes above it), which is the one looked for.
    auto zeroLanes = [](uint64_t v) { return (v - kOnes) & ~v; };
    auto lanesOf = [&](uint64_t w, char c) { return zeroLanes(w ^ (kOnes * uint8_t(c))); };
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      uint64_t stop = (w - kOnes * 0x20) | w;  // below 0x20, or 0x80 and up
      stop |= lanesOf(w, '"') | lanesOf(w, '\\');
      if (plainUpTo < kHtml) stop |= lanesOf(w, '<') | lanesOf(w, '>') | lanesOf(w, '&');
      stop &= kHigh;
      if (stop) return i + static_cast<size_t>(std::countr_zero(stop)) / 8;
    }
  }
#endif
  while (i < s.size() && byteClass(s[i]) <= plainUpTo) ++i;
  return i;
}

// Whether the n bytes at a and b are equal; inline, without a call, for the short names of
// members, which a call to memcmp would cost more than the comparison itself.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, size_t n) {
  auto load8 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto load4 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    // Words from the front, the last one ending at the end (it may overlap the one before).
    for (size_t i = 0; i + 8 < n; i += 8)
      if (load8(a + i) != load8(b + i)) return false;
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

inline bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
inline size_t sequenceAt(std::string_view s, size_t i) {
  size_t n = 1;
  decodeRune(s, i, &n);
  return n > 1 ? n : 0;
}

// U+2028 and U+2029 end lines in JavaScript, so they are escaped like line feeds.
inline bool lineSeparatorAt(std::string_view s, size_t i) {
  return s.substr(i, 2) == "\xe2\x80" && i + 2 < s.size() &&
         (s[i + 2] == '\xa8' || s[i + 2] == '\xa9');
}

// The end of the text from i on that the writer copies as it stands, bytes of the classes up to
// plainUpTo (kPlain or kHtml) and valid multi-byte sequences but the line separators.
inline size_t writtenPlainEnd(std::string_view s, size_t i, uint8_t plainUpTo) {
  for (;;) {
    i = plainRunEnd(s, i, plainUpTo);
    if (i >= s.size() || byteClass(s[i]) != kMultiByte) return i;
    size_t n = sequenceAt(s, i);
    if (n == 0 || lineSeparatorAt(s, i)) return i;
    i += n;
  }
}

}  // namespace tw::ojson::detail
