// The packets the adapter reads from and writes to its interface, taken apart and built without
// the stack: UDP goes past lwIP, so its headers and checksums are ours.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tw::tunadapter {

using Ip6Address = std::array<uint8_t, 16>;

// An address and port: an IPv4 address in host order in ip, or, when v6, an IPv6 address in ip6.
struct Endpoint {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool v6 = false;
  Ip6Address ip6{};
  bool operator==(const Endpoint&) const = default;
  auto operator<=>(const Endpoint&) const = default;
};

inline Endpoint Endpoint6(const Ip6Address& ip6, uint16_t port) {
  return Endpoint{0, port, true, ip6};
}

// The endpoint in the family of like: an IPv4-mapped IPv6 address and its IPv4 address are one
// address. Unchanged when it has no form in that family.
Endpoint InFamilyOf(const Endpoint& e, const Endpoint& like);

std::string ToString(const Endpoint& e);

// Numbers in network order, as the headers carry them.
inline uint16_t Get16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(Get16(p)) << 16 | Get16(p + 2);
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint8_t kProtoIcmp6 = 58;

// What the first header of a packet says; nullopt for anything not a whole, unfragmented IPv4
// packet whose header checksum holds.
struct Ip4 {
  uint32_t src = 0, dst = 0;
  uint8_t protocol = 0;
  size_t headerLen = 0;
  size_t totalLen = 0;
};
std::optional<Ip4> ParseIp4(std::span<const uint8_t> packet);

// What the fixed header of an IPv6 packet says; nullopt for anything shorter than its payload
// length. The protocol is the header's next header: a packet with extension headers (a fragment
// among them) names one of those and is not carried.
struct Ip6 {
  Ip6Address src{}, dst{};
  uint8_t protocol = 0;
  size_t headerLen = 40;
  size_t totalLen = 0;
};
std::optional<Ip6> ParseIp6(std::span<const uint8_t> packet);

// A UDP datagram inside an IPv4 or IPv6 packet; nullopt when its lengths or its checksum do not
// hold (IPv4 allows a zero checksum for none, IPv6 does not).
struct Udp {
  Endpoint from, to;
  std::span<const uint8_t> payload;
};
std::optional<Udp> ParseUdp(std::span<const uint8_t> packet);

// The Internet checksum (one's complement of the one's complement sum) over the bytes, starting
// from the partial sum given.
uint16_t Checksum(std::span<const uint8_t> bytes, uint32_t sum = 0);
// The partial sum of an IPv4 pseudo header.
uint32_t PseudoSum4(uint32_t src, uint32_t dst, uint8_t protocol, uint16_t length);
// The partial sum of an IPv6 pseudo header.
uint32_t PseudoSum6(const Ip6Address& src, const Ip6Address& dst, uint8_t protocol,
                    uint32_t length);

// A whole packet of the endpoints' family carrying the datagram, its checksums set; empty when the
// payload does not fit one packet or the endpoints' families differ.
std::vector<uint8_t> BuildUdp(const Endpoint& from, const Endpoint& to,
                              std::span<const uint8_t> payload);

// The answer to an ICMP echo request: nothing behind the tunnel can be pinged through a proxy,
// so the sender learns at once that the destination is administratively unreachable, quoting the
// request as ICMP asks. It comes from the address asked, as a refusing host's would: the kernel
// drops as forged an answer from one of the machine's own addresses, which the interface's are.
// Empty for anything that is not an echo request.
std::vector<uint8_t> RefuseEcho4(std::span<const uint8_t> packet);
// The same for an ICMPv6 echo request, quoting as much of it as the smallest IPv6 link carries.
std::vector<uint8_t> RefuseEcho6(std::span<const uint8_t> packet);

}  // namespace tw::tunadapter
