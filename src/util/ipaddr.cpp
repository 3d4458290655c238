/*
 * Splits network text at its last slash, checks the prefix length against that address's own
 * width, and clears the host bits before the value is built.
 */
#include "util/ipaddr.h"

namespace tw {

namespace {

// Prefix lengths are plain decimal without leading zeros.
std::optional<int> prefixBits(std::string_view s, int max) {
  // At most three digits get through, so the sum below cannot overflow before it is compared with
  // max.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > max) return std::nullopt;
  return bits;
}

}  // namespace

IpAddress IpAddress::masked(int bits) const {
  IpAddress out = *this;
  for (size_t i = 0; i < size(); i++) {
    // Prefix bits left for byte i: with /12, byte 0 stays whole, byte 1 has 4 left and is masked
    // with 0xF0, and later bytes become 0.
    int keep = bits - static_cast<int>(i * 8);
    if (keep >= 8) continue;
    out.bytes_[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
  return out;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  auto bits = prefixBits(text.substr(slash + 1), static_cast<int>(address->size() * 8));
  if (!bits) return std::nullopt;
  return IpNetwork{address->masked(*bits), *bits};
}

std::string IpNetwork::text() const {
  return address.text() + "/" + std::to_string(bits);
}

}  // namespace tw
