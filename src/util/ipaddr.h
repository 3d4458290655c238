// IP addresses and networks as values: read from text, written in their canonical form (IPv6 in
// lower case with the longest run of zero groups shortened).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// An IPv4 or IPv6 address: its family and its bytes in network order.
class IpAddress {
 public:
  enum class Family { V4, V6 };

  // The address the text writes: dotted IPv4 or IPv6 text; nullopt when it is none.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool isV4() const { return family_ == Family::V4; }
  // 4 or 16.
  size_t size() const { return isV4() ? 4 : 16; }
  // The first size() bytes are the address.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  std::string text() const;
  // The first `bits` bits kept and the rest cleared.
  IpAddress masked(int bits) const;

  bool operator==(const IpAddress&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> bytes_{};
};

// An address and the length of its network prefix, host bits cleared.
struct IpNetwork {
  IpAddress address;
  int bits = 0;

  // "address/bits" with a plain decimal prefix length within the family's width ("10.1.2.3/8"
  // gives 10.0.0.0/8); nullopt otherwise.
  static std::optional<IpNetwork> parse(std::string_view text);
  std::string text() const;
};

}  // namespace tw
