// The SOCKS5 client side the adapter speaks to the core's loopback inbound: one write carries
// the greeting, the credentials and the request, and the answers are read back as they come.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tunadapter/packet.h"

namespace tw::tunadapter::socks {

inline constexpr uint8_t kConnect = 1;
inline constexpr uint8_t kUdpAssociate = 3;

struct Credentials {
  std::string user, pass;
};

// Greeting, credentials and the request for the destination (for UDP ASSOCIATE, 0.0.0.0:0).
std::vector<uint8_t> Handshake(const Credentials& who, uint8_t command, const Endpoint& to);

// The answers so far: not complete yet, refused, or done with the address the server bound (the
// relay of a UDP association) and the bytes the answers took.
struct Reply {
  enum class State { More, Refused, Done } state = State::More;
  Endpoint bound;
  size_t consumed = 0;
};
Reply ParseReplies(std::span<const uint8_t> bytes);

// A datagram for the relay: the SOCKS5 UDP header for the destination, then the payload.
std::vector<uint8_t> WrapDatagram(const Endpoint& to, std::span<const uint8_t> payload);

// A datagram from the relay: where it came from and its payload; nullopt for a fragment, a
// name for an address or a short header.
struct Datagram {
  Endpoint from;
  std::span<const uint8_t> payload;
};
std::optional<Datagram> UnwrapDatagram(std::span<const uint8_t> bytes);

}  // namespace tw::tunadapter::socks
