#include "tunadapter/socks.h"

#include <algorithm>

namespace tw::tunadapter::socks {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kUserPass = 2;
constexpr uint8_t kIPv4 = 1;
constexpr uint8_t kDomain = 3;
constexpr uint8_t kIPv6 = 4;

void putEndpoint(std::vector<uint8_t>& out, const Endpoint& e) {
  if (e.v6) {
    out.push_back(kIPv6);
    out.insert(out.end(), e.ip6.begin(), e.ip6.end());
  } else {
    out.push_back(kIPv4);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(e.ip >> shift));
  }
  out.push_back(uint8_t(e.port >> 8));
  out.push_back(uint8_t(e.port));
}

// The address of the type at p[0] and its port after it; only for the types of addressLength.
Endpoint getEndpoint(const uint8_t* p) {
  if (p[0] == kIPv6) {
    Ip6Address a;
    std::copy(p + 1, p + 17, a.begin());
    return Endpoint6(a, uint16_t(p[17] << 8 | p[18]));
  }
  return {uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4],
          uint16_t(p[5] << 8 | p[6])};
}

// The length of an address with its port after the type byte; 0 when the type is unknown or
// the domain's length byte is not there yet.
size_t addressLength(std::span<const uint8_t> b, size_t at) {
  if (at >= b.size()) return 0;
  switch (b[at]) {
    case kIPv4:
      return 4 + 2;
    case kIPv6:
      return 16 + 2;
    case kDomain:
      return at + 1 < b.size() ? 1 + size_t(b[at + 1]) + 2 : 0;
    default:
      return 0;
  }
}

Reply refused() {
  Reply r;
  r.state = Reply::State::Refused;
  return r;
}

}  // namespace

std::vector<uint8_t> Handshake(const Credentials& who, uint8_t command, const Endpoint& to) {
  std::vector<uint8_t> out = {kVersion, 1, kUserPass, 1, uint8_t(who.user.size())};
  out.insert(out.end(), who.user.begin(), who.user.end());
  out.push_back(uint8_t(who.pass.size()));
  out.insert(out.end(), who.pass.begin(), who.pass.end());
  out.insert(out.end(), {kVersion, command, 0});
  putEndpoint(out, to);
  return out;
}

Reply ParseReplies(std::span<const uint8_t> b) {
  Reply r;
  // Method choice (2 bytes), credentials status (2 bytes), then the reply to the request.
  if (b.size() < 2) return r;
  if (b[0] != kVersion || b[1] != kUserPass) return refused();
  if (b.size() < 4) return r;
  if (b[3] != 0) return refused();
  if (b.size() < 7) return r;
  if (b[4] != kVersion || b[5] != 0) return refused();
  const size_t len = addressLength(b, 7);
  if (b.size() > 7 && len == 0 && b[7] != kDomain) return refused();
  if (len == 0 || b.size() < 8 + len) return r;
  r.state = Reply::State::Done;
  if (b[7] != kDomain) r.bound = getEndpoint(&b[7]);
  r.consumed = 8 + len;
  return r;
}

std::vector<uint8_t> WrapDatagram(const Endpoint& to, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out = {0, 0, 0};
  out.reserve(10 + payload.size());
  putEndpoint(out, to);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<Datagram> UnwrapDatagram(std::span<const uint8_t> b) {
  if (b.size() < 4 || b[2] != 0 || (b[3] != kIPv4 && b[3] != kIPv6)) return std::nullopt;
  const size_t len = addressLength(b, 3);
  if (b.size() < 4 + len) return std::nullopt;
  return Datagram{getEndpoint(&b[3]), b.subspan(4 + len)};
}

}  // namespace tw::tunadapter::socks
