/*
 * Converts between bytes and base64 text by regrouping bits, eight to a byte and six to a
 * character. Encoding takes three bytes at a time and then handles a remainder of one or two.
 * Decoding strips the padding first, then feeds each character through a reverse table into a bit
 * accumulator, and fails as a whole on the first bad one.
 */
#include "util/base64.h"

#include <array>

namespace tw::base64 {

namespace {

const char* alphabet(Alphabet a) {
  return a == Alphabet::Standard
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Bytes outside the alphabet map to -1, "=" included, which is how decode refuses stray padding.
std::array<int8_t, 256> reverse(Alphabet a) {
  std::array<int8_t, 256> r;
  r.fill(-1);
  const char* chars = alphabet(a);
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return r;
}

}  // namespace

std::string encode(std::string_view data, Alphabet a, bool pad) {
  const char* chars = alphabet(a);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(chars[v >> 18 & 63]);
    out.push_back(chars[v >> 12 & 63]);
    out.push_back(chars[v >> 6 & 63]);
    out.push_back(chars[v & 63]);
  }
  size_t rest = data.size() - i;
  // One leftover byte fills two characters, the second with four zero bits at its end: "M" becomes
  // "TQ==".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out.push_back(chars[v >> 18 & 63]);
    out.push_back(chars[v >> 12 & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(chars[v >> 18 & 63]);
    out.push_back(chars[v >> 12 & 63]);
    out.push_back(chars[v >> 6 & 63]);
    if (pad) out += "=";
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, Alphabet a, bool pad, bool lenientBits) {
  static const auto stdRev = reverse(Alphabet::Standard);
  static const auto urlRev = reverse(Alphabet::Url);
  const auto& rev = a == Alphabet::Standard ? stdRev : urlRev;

  size_t body = text.size();
  if (pad) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
  }
  // A single leftover character carries six bits, too few for a byte, so no valid text has this
  // length.
  if (body % 4 == 1) return std::nullopt;

  std::string out(body * 6 / 8, '\0');
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Old bits shifted off the top of the unsigned accumulator have already been written out, so
    // losing them is harmless.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(n);
  // "TR==" leaves the bits 0001 after "M" and is refused; with lenientBits it decodes to "M" just
  // as "TQ==" does.
  if (!lenientBits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace tw::base64
