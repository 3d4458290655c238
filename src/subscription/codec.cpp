#include "subscription/codec.h"

#include <cstdint>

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
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isStandardBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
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
  if (text.find_first_of("%+") == std::string_view::npos) return toValidUtf8(std::string(text));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error("неверная escape-последовательность " + quote(text.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return toValidUtf8(std::move(out));
}

Result<std::string> decodeBase64Lenient(std::string_view text) {
  std::string_view trimmed = trimView(text);
  std::string s;
  s.reserve(trimmed.size() + 3);
  for (char c : trimmed) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  while (s.size() % 4 != 0) s.push_back('=');
  auto alphabet = s.find_first_of("-_") != std::string::npos ? base64::Alphabet::Url
                                                              : base64::Alphabet::Standard;
  auto decoded = base64::decode(s, alphabet, /*pad=*/true, /*lenientBits=*/true);
  if (!decoded) return Error("неверные данные Base64");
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
  if (!decoded) return Error("неверные данные Base64");
  return toValidUtf8(std::move(*decoded));
}

std::pair<std::string_view, std::string_view> splitOnce(std::string_view text,
                                                        std::string_view sep) {
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + sep.size())};
}

std::string_view substringAfter(std::string_view text, std::string_view sep,
                                std::string_view def) {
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

bool isOlcrtcLink(std::string_view line) { return hasPrefixFold(trimView(line), "olcrtc://"); }

}  // namespace tw::subscription
