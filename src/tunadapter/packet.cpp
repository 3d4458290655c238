#include "tunadapter/packet.h"

#include <arpa/inet.h>

#include <algorithm>

namespace tw::tunadapter {

namespace {

constexpr size_t kMaxPacket = 65535;

uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

uint32_t sum16(std::span<const uint8_t> bytes, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += get16(&bytes[i]);
  if (i < bytes.size()) sum += uint32_t(bytes[i]) << 8;
  return sum;
}

// An IPv4 header of 20 bytes with its checksum, for a payload of the given length.
void writeIp4(uint8_t* h, uint32_t src, uint32_t dst, uint8_t protocol, size_t payload) {
  h[0] = 0x45;
  h[1] = 0;
  put16(h + 2, uint16_t(20 + payload));
  put16(h + 4, 0);
  put16(h + 6, 0x4000);  // don't fragment
  h[8] = 64;
  h[9] = protocol;
  put16(h + 10, 0);
  put32(h + 12, src);
  put32(h + 16, dst);
  put16(h + 10, Checksum({h, 20}));
}

}  // namespace

std::string ToString(const Endpoint& e) {
  char buf[INET_ADDRSTRLEN] = {};
  const uint32_t n = htonl(e.ip);
  ::inet_ntop(AF_INET, &n, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(e.port);
}

uint16_t Checksum(std::span<const uint8_t> bytes, uint32_t sum) {
  sum = sum16(bytes, sum);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

uint32_t PseudoSum4(uint32_t src, uint32_t dst, uint8_t protocol, uint16_t length) {
  return (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + protocol + length;
}

std::optional<Ip4> ParseIp4(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  Ip4 ip;
  ip.headerLen = size_t(p[0] & 0x0f) * 4;
  ip.totalLen = get16(&p[2]);
  if (ip.headerLen < 20 || ip.totalLen < ip.headerLen || ip.totalLen > p.size())
    return std::nullopt;
  // A fragment (more fragments, or an offset) is not a whole datagram.
  if ((get16(&p[6]) & 0x3fff) != 0) return std::nullopt;
  if (Checksum(p.subspan(0, ip.headerLen)) != 0) return std::nullopt;
  ip.protocol = p[9];
  ip.src = get32(&p[12]);
  ip.dst = get32(&p[16]);
  return ip;
}

std::optional<Udp4> ParseUdp4(std::span<const uint8_t> p) {
  auto ip = ParseIp4(p);
  if (!ip || ip->protocol != kProtoUdp || ip->totalLen - ip->headerLen < 8) return std::nullopt;
  std::span<const uint8_t> udp = p.subspan(ip->headerLen, ip->totalLen - ip->headerLen);
  const uint16_t len = get16(&udp[4]);
  if (len < 8 || len > udp.size()) return std::nullopt;
  udp = udp.subspan(0, len);
  // A zero checksum means the sender computed none.
  if (get16(&udp[6]) != 0 && Checksum(udp, PseudoSum4(ip->src, ip->dst, kProtoUdp, len)) != 0)
    return std::nullopt;
  return Udp4{{ip->src, get16(&udp[0])}, {ip->dst, get16(&udp[2])}, udp.subspan(8)};
}

std::vector<uint8_t> BuildUdp4(const Endpoint& from, const Endpoint& to,
                               std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPacket - 28) return {};
  std::vector<uint8_t> out(28 + payload.size());
  uint8_t* udp = out.data() + 20;
  const auto len = uint16_t(8 + payload.size());
  put16(udp, from.port);
  put16(udp + 2, to.port);
  put16(udp + 4, len);
  put16(udp + 6, 0);
  std::copy(payload.begin(), payload.end(), udp + 8);
  uint16_t sum = Checksum({udp, len}, PseudoSum4(from.ip, to.ip, kProtoUdp, len));
  put16(udp + 6, sum == 0 ? 0xffff : sum);  // zero would say "no checksum"
  writeIp4(out.data(), from.ip, to.ip, kProtoUdp, len);
  return out;
}

std::vector<uint8_t> RefuseEcho4(std::span<const uint8_t> p, uint32_t self) {
  auto ip = ParseIp4(p);
  if (!ip || ip->protocol != kProtoIcmp || ip->totalLen < ip->headerLen + 8) return {};
  if (p[ip->headerLen] != 8) return {};  // echo request
  // The quote: the request's IP header and the first 8 bytes after it.
  const size_t quoted = ip->headerLen + 8;
  std::vector<uint8_t> out(20 + 8 + quoted);
  uint8_t* icmp = out.data() + 20;
  icmp[0] = 3;   // destination unreachable
  icmp[1] = 13;  // communication administratively prohibited
  std::copy(p.begin(), p.begin() + long(quoted), icmp + 8);
  put16(icmp + 2, Checksum({icmp, 8 + quoted}));
  writeIp4(out.data(), self, ip->src, kProtoIcmp, 8 + quoted);
  return out;
}

}  // namespace tw::tunadapter
