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

// An IPv4 address and port in host order.
struct Endpoint {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
  auto operator<=>(const Endpoint&) const = default;
};

std::string ToString(const Endpoint& e);

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

// What the first header of a packet says; nullopt for anything not a whole, unfragmented IPv4
// packet whose header checksum holds.
struct Ip4 {
  uint32_t src = 0, dst = 0;
  uint8_t protocol = 0;
  size_t headerLen = 0;
  size_t totalLen = 0;
};
std::optional<Ip4> ParseIp4(std::span<const uint8_t> packet);

// A UDP datagram inside an IPv4 packet; nullopt when its lengths or a non-zero checksum do not
// hold.
struct Udp4 {
  Endpoint from, to;
  std::span<const uint8_t> payload;
};
std::optional<Udp4> ParseUdp4(std::span<const uint8_t> packet);

// The Internet checksum (one's complement of the one's complement sum) over the bytes, starting
// from the partial sum given.
uint16_t Checksum(std::span<const uint8_t> bytes, uint32_t sum = 0);
// The partial sum of an IPv4 pseudo header.
uint32_t PseudoSum4(uint32_t src, uint32_t dst, uint8_t protocol, uint16_t length);

// A whole IPv4 packet carrying the datagram, both checksums set; empty when the payload does not
// fit one packet.
std::vector<uint8_t> BuildUdp4(const Endpoint& from, const Endpoint& to,
                               std::span<const uint8_t> payload);

// The answer to an ICMP echo request: nothing behind the tunnel can be pinged through a proxy,
// so the sender learns at once that the destination is administratively unreachable, quoting the
// request as ICMP asks. Empty for anything that is not an echo request.
std::vector<uint8_t> RefuseEcho4(std::span<const uint8_t> packet, uint32_t self);

}  // namespace tw::tunadapter
