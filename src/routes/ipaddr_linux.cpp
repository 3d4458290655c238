/*
 * Brings addresses and networks to one spelling: inet_pton turns the text into bytes and inet_ntop
 * writes them back. Both public functions share parse() and format(), and the network one also
 * checks the prefix and clears the host bits in between. Text that fails to parse gives nullopt.
 */
#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include "routes/ipaddr.h"

namespace tw::routes {

namespace {

struct Parsed {
  int family = 0;
  std::array<uint8_t, 16> bytes{};
  // An IPv4 address fills only the first four bytes; the other twelve are not part of it.
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Parsed> parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string z(text);  // inet_pton wants a terminated string
  Parsed p;
  if (inet_pton(AF_INET, z.c_str(), p.bytes.data()) == 1) {
    p.family = AF_INET;
    return p;
  }
  if (inet_pton(AF_INET6, z.c_str(), p.bytes.data()) == 1) {
    p.family = AF_INET6;
    return p;
  }
  return std::nullopt;
}

std::string format(const Parsed& p) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(p.family, p.bytes.data(), buf, sizeof buf);
  return buf;
}

// Prefix lengths are plain decimal without leading zeros.
std::optional<int> prefixBits(std::string_view s, int max) {
  // Three digits at most keep the sum below 1000, so it cannot overflow. "0" passes, "08" does
  // not.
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

std::optional<std::string> canonicalIP(std::string_view text) {
  auto p = parse(text);
  if (!p) return std::nullopt;
  return format(*p);
}

std::optional<std::string> canonicalNetwork(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto p = parse(text.substr(0, slash));
  if (!p) return std::nullopt;
  auto bits = prefixBits(text.substr(slash + 1), static_cast<int>(p->size() * 8));
  if (!bits) return std::nullopt;
  for (size_t i = 0; i < p->size(); i++) {
    // Network bits left from this byte on. With /12, byte 0 has 12 and stays; byte 1 has 4, so the
    // mask 0xF0 turns 20 into 16; byte 2 has -4 and is cleared.
    int keep = *bits - static_cast<int>(i * 8);
    if (keep >= 8) continue;
    p->bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
  return format(*p) + "/" + std::to_string(*bits);
}

}  // namespace tw::routes
