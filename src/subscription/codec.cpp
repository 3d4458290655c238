#include "subscription/codec.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "subscription/texts.h"
#include "util/base64.h"
#include "util/text.h"

namespace tw::subscription {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Each byte as a Base64 character in its place in a quantum of four, one table for each place:
// its value shifted there, a mark for the characters only one alphabet has ("+" and "/" of
// the standard one, "-" and "_" of the URL one), and a bit of its own for any other byte. A
// quantum is four lookups and three ORs, and the marks gathered on the way tell the alphabet,
// so a text is read once.
constexpr uint32_t kNotBase64 = 1u << 24;
constexpr uint32_t kStandardOnly = 1u << 25;
constexpr uint32_t kUrlOnly = 1u << 26;
using PlacedValues = std::array<std::array<uint32_t, 256>, 4>;

constexpr uint32_t base64Value(int c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
  return 0;
}

constexpr PlacedValues placedValues() {
  PlacedValues placed{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      const int shift = 6 * (3 - place);
      uint32_t& p = placed[place][c];
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        p = base64Value(c) << shift;
      } else if (c == '+' || c == '-') {
        p = 62u << shift | (c == '+' ? kStandardOnly : kUrlOnly);
      } else if (c == '/' || c == '_') {
        p = 63u << shift | (c == '/' ? kStandardOnly : kUrlOnly);
      } else {
        p = kNotBase64;
      }
    }
  }
  return placed;
}

constexpr PlacedValues kPlaced = placedValues();

// Writes the bytes of the n (at most four) characters gathered in acc; gives the end.
char* flushQuantum(uint32_t acc, int n, char* out) {
  if (n < 2) return out;
  acc <<= 6 * (4 - n);
  *out++ = static_cast<char>(acc >> 16);
  if (n > 2) *out++ = static_cast<char>(acc >> 8 & 0xFF);
  if (n > 3) *out++ = static_cast<char>(acc & 0xFF);
  return out;
}

// The lenient decoding in one pass over the text. It accepts exactly what the strict decoder
// accepts of the text with CR and LF dropped and "=" added up to a multiple of four, in the URL
// alphabet when "-" or "_" appear and the standard one otherwise: the characters of that
// alphabet, then at most two "=" counting the added ones, and never one character alone in the
// last quantum.
std::optional<std::string> decodeLenient(std::string_view t) {
  const auto* in = reinterpret_cast<const unsigned char*>(t.data());
  const size_t size = t.size();
  std::string out(size / 4 * 3 + 3, '\0');
  char* o = out.data();
  size_t chars = 0;  // alphabet characters read
  uint32_t marks = 0;
  uint32_t acc = 0;
  int n = 0;  // characters in acc
  size_t i = 0;
  for (; i < size; ++i) {
    // Whole quanta of four alphabet characters: nearly all of a body.
    if (n == 0) {
      const size_t start = i;
      for (; i + 4 <= size; i += 4) {
        uint32_t v = kPlaced[0][in[i]] | kPlaced[1][in[i + 1]] | kPlaced[2][in[i + 2]] |
                     kPlaced[3][in[i + 3]];
        if (v & kNotBase64) break;
        marks |= v;
        o[0] = static_cast<char>(v >> 16 & 0xFF);
        o[1] = static_cast<char>(v >> 8 & 0xFF);
        o[2] = static_cast<char>(v & 0xFF);
        o += 3;
      }
      chars += i - start;
      if (i >= size) break;
    }
    unsigned char ch = in[i];
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '=') break;
    uint32_t v = kPlaced[3][ch];
    if (v & kNotBase64) return std::nullopt;
    marks |= v;
    acc = acc << 6 | (v & 0x3F);
    ++chars;
    if (++n == 4) {
      o = flushQuantum(acc, n, o);
      acc = 0;
      n = 0;
    }
  }
  size_t equals = 0;
  for (; i < size; ++i) {
    if (in[i] == '=') {
      ++equals;
    } else if (in[i] != '\r' && in[i] != '\n') {
      return std::nullopt;
    }
  }
  // With a "-" or "_" the text is in the URL alphabet, where "+" and "/" are foreign.
  if ((marks & kStandardOnly) && (marks & kUrlOnly)) return std::nullopt;
  size_t added = (4 - (chars + equals) % 4) % 4;
  if (chars % 4 == 1 || equals + added > 2) return std::nullopt;
  o = flushQuantum(acc, n, o);
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

bool isStandardBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string toValidUtf8(std::string text) {
  if (isValidUtf8(text)) return text;
  std::string out;
  out.reserve(text.size() + 8);
  bool inBadRun = false;
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    char32_t r = decodeRune(text, i, &size);
    if (r == 0xFFFD && size == 1) {
      if (!inBadRun) out.append(kReplacement);
      inBadRun = true;
    } else {
      out.append(text, i, size);
      inBadRun = false;
    }
    i += size;
  }
  return out;
}

namespace {

// Non-zero when a byte of the word is "%", "+" or not ASCII. A byte equal to c is a zero byte of
// word ^ c, and (x - 1) & ~x sets the high bit of some byte exactly when x has a zero byte.
template <class Word>
Word unplainBytes(Word word) {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101ULL);
  constexpr Word kHighs = static_cast<Word>(0x8080808080808080ULL);
  const Word pct = word ^ (kOnes * '%');
  const Word plus = word ^ (kOnes * '+');
  return (word | ((pct - kOnes) & ~pct) | ((plus - kOnes) & ~plus)) & kHighs;
}

template <class Word>
bool plainWordAt(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return unplainBytes(word) == 0;
}

}  // namespace

// Whether the text is plain ASCII without "%" or "+": a query part that decodes to itself.
// Link parts are read a word at a time, the last word overlapping the one before it, so a short
// value costs one or two reads.
bool isPlainQueryText(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (!plainWordAt<uint64_t>(p + i)) return false;
    }
    return plainWordAt<uint64_t>(p + n - 8);
  }
  if (n >= 4) return plainWordAt<uint32_t>(p) && plainWordAt<uint32_t>(p + n - 4);
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '%' || c == '+' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

Status urlDecodeInto(std::string_view text, std::string& out) {
  if (isPlainQueryText(text)) {
    // Built and moved in: assigning over a text checks for overlap and spare room first.
    out = std::string(text);
    return {};
  }
  // Written in place at the text's length, which a decoding never exceeds, and checked for
  // UTF-8 only when some byte is not ASCII.
  out.resize(text.size());
  char* o = out.data();
  unsigned char seen = 0;  // every byte written, ORed
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      const int hi = i + 2 < n ? hexValue(text[i + 1]) : -1;
      const int lo = i + 2 < n ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        out.resize(static_cast<size_t>(o - out.data()));
        return Error(texts::badEscape(text.substr(i, 3)));
      }
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    seen |= static_cast<unsigned char>(c);
    *o++ = c;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  if (seen >= 0x80) out = toValidUtf8(std::move(out));
  return {};
}

Result<std::string> urlDecode(std::string_view text) {
  std::string out;
  TW_TRY(urlDecodeInto(text, out));
  return out;
}

Result<std::string> decodeBase64Lenient(std::string_view text) {
  auto decoded = decodeLenient(trimView(text));
  if (!decoded) return Error(texts::kBadBase64);
  return toValidUtf8(std::move(*decoded));
}

Result<std::string> decodeBase64MIME(std::string_view text) {
  std::string_view head = splitOnce(text, "=").first;
  std::string s;
  s.reserve(head.size());
  for (char c : head) {
    if (isStandardBase64Char(c)) s.push_back(c);
  }
  auto decoded = base64::decode(s, base64::Alphabet::Standard, /*pad=*/false,
                                /*lenientBits=*/true);
  if (!decoded) return Error(texts::kBadBase64);
  return toValidUtf8(std::move(*decoded));
}

namespace {

// A one-byte separator is looked for with memchr alone; the general search compares the whole
// separator at every candidate.
size_t findSeparator(std::string_view text, std::string_view sep) {
  return sep.size() == 1 ? text.find(sep[0]) : text.find(sep);
}

}  // namespace

std::pair<std::string_view, std::string_view> splitOnce(std::string_view text,
                                                        std::string_view sep) {
  size_t at = findSeparator(text, sep);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + sep.size())};
}

std::string_view substringAfter(std::string_view text, std::string_view sep, std::string_view def) {
  size_t at = findSeparator(text, sep);
  return at == std::string_view::npos ? def : text.substr(at + sep.size());
}

bool parseInt32(std::string_view text, int64_t* out) {
  int64_t v = 0;
  if (!parseInt64(text, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = v;
  return true;
}

bool hasPrefixFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsFoldAscii(text.substr(0, prefix.size()), prefix);
}

bool isOlcrtcLink(std::string_view line) {
  // A line that begins with another visible character is not one, without trimming it.
  if (!line.empty() && line[0] > ' ' && line[0] < 0x7F && (line[0] | 0x20) != 'o') return false;
  return hasPrefixFold(trimView(line), "olcrtc://");
}

}  // namespace tw::subscription
