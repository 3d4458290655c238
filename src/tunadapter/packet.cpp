/*
 * Reads and builds raw IP packets in plain byte buffers, keeping no state between calls. ParseUdp
 * tries the IPv4 parser, then the IPv6 one, checks the lengths and checksum and returns the two
 * endpoints with a view of the payload; BuildUdp goes the other way. The RefuseEcho functions
 * parse a request with the same parsers and wrap part of it in an ICMP error with source and
 * destination swapped. Ports, lengths and IPv4 addresses are in host order in memory and are
 * converted by the Get and Put helpers.
 */
#include "tunadapter/packet.h"

#include <arpa/inet.h>

#include <algorithm>

namespace tw::tunadapter {

namespace {

constexpr size_t kMaxPacket = 65535;
// The smallest MTU of an IPv6 link: an ICMPv6 error must fit it.
constexpr size_t kMinMtu6 = 1280;
constexpr Ip6Address kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Adds 16-bit words without folding the carries, so partial sums can be chained. Even 65535 bytes
// add less than 2^31, which leaves room in 32 bits. An odd last byte counts as the high half of a
// word, so only the last span of a chain may have an odd length.
uint32_t sum16(std::span<const uint8_t> bytes, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += Get16(&bytes[i]);
  if (i < bytes.size()) sum += uint32_t(bytes[i]) << 8;
  return sum;
}

// An IPv4 header of 20 bytes with its checksum, for a payload of the given length.
void writeIp4(uint8_t* h, uint32_t src, uint32_t dst, uint8_t protocol, size_t payload) {
  h[0] = 0x45;
  h[1] = 0;
  Put16(h + 2, uint16_t(20 + payload));
  Put16(h + 4, 0);
  Put16(h + 6, 0x4000);  // don't fragment
  h[8] = 64;
  h[9] = protocol;
  // The checksum field has to be zero while the sum is taken, and the sum comes last because it
  // covers every other field.
  Put16(h + 10, 0);
  Put32(h + 12, src);
  Put32(h + 16, dst);
  Put16(h + 10, Checksum({h, 20}));
}

// An IPv6 header of 40 bytes for a payload of the given length.
void writeIp6(uint8_t* h, const Ip6Address& src, const Ip6Address& dst, uint8_t protocol,
              size_t payload) {
  // Version 6 with traffic class and flow label zero. Unlike IPv4, this header has no checksum of
  // its own.
  Put32(h, 0x60000000);
  Put16(h + 4, uint16_t(payload));
  h[6] = protocol;
  h[7] = 64;
  std::copy(src.begin(), src.end(), h + 8);
  std::copy(dst.begin(), dst.end(), h + 24);
}

Ip6Address ip6At(const uint8_t* p) {
  Ip6Address a;
  std::copy(p, p + 16, a.begin());
  return a;
}

}  // namespace

Endpoint InFamilyOf(const Endpoint& e, const Endpoint& like) {
  if (e.v6 == like.v6) return e;
  if (e.v6) {
    if (!std::equal(kMappedPrefix.begin(), kMappedPrefix.begin() + 12, e.ip6.begin())) return e;
    return Endpoint{Get32(&e.ip6[12]), e.port};
  }
  Ip6Address mapped = kMappedPrefix;
  Put32(&mapped[12], e.ip);
  return Endpoint6(mapped, e.port);
}

std::string ToString(const Endpoint& e) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (e.v6) {
    ::inet_ntop(AF_INET6, e.ip6.data(), buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(e.port);
  }
  const uint32_t n = htonl(e.ip);
  ::inet_ntop(AF_INET, &n, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(e.port);
}

uint16_t Checksum(std::span<const uint8_t> bytes, uint32_t sum) {
  // Folding repeats because adding the carry can carry again: 0x2fffe becomes 0x10000, then 1, and
  // the result is 0xfffe.
  sum = sum16(bytes, sum);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

uint32_t PseudoSum4(uint32_t src, uint32_t dst, uint8_t protocol, uint16_t length) {
  return (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + protocol + length;
}

uint32_t PseudoSum6(const Ip6Address& src, const Ip6Address& dst, uint8_t protocol,
                    uint32_t length) {
  uint32_t sum = sum16(src, 0);
  sum = sum16(dst, sum);
  return sum + (length >> 16) + (length & 0xffff) + protocol;
}

std::optional<Ip4> ParseIp4(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  Ip4 ip;
  // The low four bits count 32-bit words, so 5 means 20 bytes and 15 means 60, the longest header
  // with options.
  ip.headerLen = size_t(p[0] & 0x0f) * 4;
  ip.totalLen = Get16(&p[2]);
  if (ip.headerLen < 20 || ip.totalLen < ip.headerLen || ip.totalLen > p.size())
    return std::nullopt;
  // A fragment (more fragments, or an offset) is not a whole datagram.
  if ((Get16(&p[6]) & 0x3fff) != 0) return std::nullopt;
  // Summed with its stored checksum, an intact header folds to 0xffff, whose complement is zero.
  if (Checksum(p.subspan(0, ip.headerLen)) != 0) return std::nullopt;
  ip.protocol = p[9];
  ip.src = Get32(&p[12]);
  ip.dst = Get32(&p[16]);
  return ip;
}

std::optional<Ip6> ParseIp6(std::span<const uint8_t> p) {
  if (p.size() < 40 || (p[0] >> 4) != 6) return std::nullopt;
  Ip6 ip;
  // The IPv6 length field leaves out the fixed 40 bytes, whereas the IPv4 one counts its header.
  ip.totalLen = 40 + size_t(Get16(&p[4]));
  if (ip.totalLen > p.size()) return std::nullopt;
  ip.protocol = p[6];
  ip.src = ip6At(&p[8]);
  ip.dst = ip6At(&p[24]);
  return ip;
}

std::optional<Udp> ParseUdp(std::span<const uint8_t> p) {
  Endpoint from, to;
  size_t headerLen = 0, totalLen = 0;
  uint8_t protocol = 0;
  if (auto ip4 = ParseIp4(p)) {
    from.ip = ip4->src;
    to.ip = ip4->dst;
    headerLen = ip4->headerLen;
    totalLen = ip4->totalLen;
    protocol = ip4->protocol;
  } else if (auto ip6 = ParseIp6(p)) {
    from = Endpoint6(ip6->src, 0);
    to = Endpoint6(ip6->dst, 0);
    headerLen = ip6->headerLen;
    totalLen = ip6->totalLen;
    protocol = ip6->protocol;
  }
  // When neither parser accepts the packet, protocol is still 0 and it is refused here. The
  // subtraction cannot wrap, as both parsers return a total no shorter than the header.
  if (protocol != kProtoUdp || totalLen - headerLen < 8) return std::nullopt;
  std::span<const uint8_t> udp = p.subspan(headerLen, totalLen - headerLen);
  const uint16_t len = Get16(&udp[4]);
  if (len < 8 || len > udp.size()) return std::nullopt;
  // The UDP length may be shorter than the IP payload; bytes past it belong neither to the
  // checksum nor to the datagram.
  udp = udp.subspan(0, len);
  const uint16_t field = Get16(&udp[6]);
  if (from.v6) {
    if (field == 0 || Checksum(udp, PseudoSum6(from.ip6, to.ip6, kProtoUdp, len)) != 0)
      return std::nullopt;
  } else if (field != 0 && Checksum(udp, PseudoSum4(from.ip, to.ip, kProtoUdp, len)) != 0) {
    return std::nullopt;  // zero: the sender computed none
  }
  from.port = Get16(&udp[0]);
  to.port = Get16(&udp[2]);
  // The payload points into the caller's buffer, so it is valid only while that buffer is left
  // alone.
  return Udp{from, to, udp.subspan(8)};
}

std::vector<uint8_t> BuildUdp(const Endpoint& from, const Endpoint& to,
                              std::span<const uint8_t> payload) {
  const size_t ipLen = from.v6 ? 40 : 20;
  // IPv4 leaves 65535 - 8 - 20 = 65507 bytes of payload, IPv6 65527. The limit also keeps the
  // 16-bit lengths below from wrapping.
  if (from.v6 != to.v6 || payload.size() > kMaxPacket - 8 - (from.v6 ? 0 : 20)) return {};
  std::vector<uint8_t> out(ipLen + 8 + payload.size());
  uint8_t* udp = out.data() + ipLen;
  const auto len = uint16_t(8 + payload.size());
  Put16(udp, from.port);
  Put16(udp + 2, to.port);
  Put16(udp + 4, len);
  Put16(udp + 6, 0);
  std::copy(payload.begin(), payload.end(), udp + 8);
  const uint32_t pseudo = from.v6 ? PseudoSum6(from.ip6, to.ip6, kProtoUdp, len)
                                  : PseudoSum4(from.ip, to.ip, kProtoUdp, len);
  const uint16_t sum = Checksum({udp, len}, pseudo);
  Put16(udp + 6, sum == 0 ? 0xffff : sum);  // zero would say "no checksum"
  if (from.v6)
    writeIp6(out.data(), from.ip6, to.ip6, kProtoUdp, len);
  else
    writeIp4(out.data(), from.ip, to.ip, kProtoUdp, len);
  return out;
}

std::vector<uint8_t> RefuseEcho4(std::span<const uint8_t> p) {
  auto ip = ParseIp4(p);
  if (!ip || ip->protocol != kProtoIcmp || ip->totalLen < ip->headerLen + 8) return {};
  if (p[ip->headerLen] != 8) return {};  // echo request
  // The quote: the request's IP header and the first 8 bytes after it.
  const size_t quoted = ip->headerLen + 8;
  // A request with a 20-byte header gives 20 + 8 + 28 = 56 bytes. The vector starts zeroed, which
  // the checksum field and the unused ICMP bytes rely on.
  std::vector<uint8_t> out(20 + 8 + quoted);
  uint8_t* icmp = out.data() + 20;
  icmp[0] = 3;   // destination unreachable
  icmp[1] = 13;  // communication administratively prohibited
  std::copy(p.begin(), p.begin() + long(quoted), icmp + 8);
  Put16(icmp + 2, Checksum({icmp, 8 + quoted}));
  writeIp4(out.data(), ip->dst, ip->src, kProtoIcmp, 8 + quoted);
  return out;
}

std::vector<uint8_t> RefuseEcho6(std::span<const uint8_t> p) {
  auto ip = ParseIp6(p);
  if (!ip || ip->protocol != kProtoIcmp6 || ip->totalLen < ip->headerLen + 8) return {};
  if (p[ip->headerLen] != 128) return {};  // echo request
  // At most 1280 - 40 - 8 = 1232 bytes are quoted, so a 1500-byte request is answered with exactly
  // 1280.
  const size_t quoted = std::min(ip->totalLen, kMinMtu6 - 40 - 8);
  std::vector<uint8_t> out(40 + 8 + quoted);
  uint8_t* icmp = out.data() + 40;
  icmp[0] = 1;  // destination unreachable
  icmp[1] = 1;  // communication administratively prohibited
  std::copy(p.begin(), p.begin() + long(quoted), icmp + 8);
  // ICMPv6 sums a pseudo header too, unlike ICMP over IPv4, and it must name the answer's
  // addresses, already swapped.
  Put16(icmp + 2, Checksum({icmp, 8 + quoted},
                           PseudoSum6(ip->dst, ip->src, kProtoIcmp6, uint32_t(8 + quoted))));
  writeIp6(out.data(), ip->dst, ip->src, kProtoIcmp6, 8 + quoted);
  return out;
}

}  // namespace tw::tunadapter
