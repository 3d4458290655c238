#include "subscription/codec.h"

#include <cstdint>
#include <cstring>

#include "subscription/texts.h"
#include "util/base64.h"
#include "util/text.h"

namespace tw::subscription {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAsciiOnly(std::string_view s) {
  // Eight bytes at a time: bodies are megabytes of ASCII.
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// std::string_view::find_first_of runs memchr over the set for every character; for two
// characters a plain loop is several times faster on long bodies.
bool containsEither(std::string_view s, char a, char b) {
  for (char c : s) {
    if (c == a || c == b) return true;
  }
  return false;
}

// The text without CR and LF, padded with "=" to a multiple of four.
std::string base64Quanta(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 3);
  if (text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos) {
    s.assign(text);
  } else {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\r' && text[i] != '\n') continue;
      s.append(text, start, i - start);
      start = i + 1;
    }
    s.append(text, start, text.size() - start);
  }
  s.append((4 - s.size() % 4) % 4, '=');
  return s;
}

bool isStandardBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  forEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::string toValidUtf8(std::string text) {
  if (isAsciiOnly(text) || isValidUtf8(text)) return text;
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

Result<std::string> urlDecode(std::string_view text) {
  if (!containsEither(text, '%', '+')) return toValidUtf8(std::string(text));
  std::string out;
  out.reserve(text.size());
  size_t run = 0;  // start of the text not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '+' && c != '%') continue;
    out.append(text, run, i - run);
    if (c == '+') {
      out.push_back(' ');
    } else {
      int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error(texts::badEscape(text.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
  return toValidUtf8(std::move(out));
}

Result<std::string> decodeBase64Lenient(std::string_view text) {
  std::string s = base64Quanta(trimView(text));
  auto alphabet = containsEither(s, '-', '_') ? base64::Alphabet::Url : base64::Alphabet::Standard;
  auto decoded = base64::decode(s, alphabet, /*pad=*/true, /*lenientBits=*/true);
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

std::pair<std::string_view, std::string_view> splitOnce(std::string_view text,
                                                        std::string_view sep) {
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + sep.size())};
}

std::string_view substringAfter(std::string_view text, std::string_view sep, std::string_view def) {
  size_t at = text.find(sep);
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
  return hasPrefixFold(trimView(line), "olcrtc://");
}

}  // namespace tw::subscription
