#include "tunadapter/batch.h"

#include <algorithm>

#include "tunadapter/packet.h"

namespace tw::tunadapter {

namespace {

constexpr size_t kMaxLength = 65535;  // of an IPv4 packet, of an IPv6 payload
constexpr uint8_t kAck = 0x10, kPsh = 0x08;
// Of the virtio header (linux/virtio_net.h, which C++ cannot include).
constexpr uint8_t kNeedsChecksum = 1;
constexpr uint8_t kGsoTcp4 = 1, kGsoTcp6 = 4;

// The virtio header's numbers are little-endian.
void putLe16(uint8_t* p, size_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// A TCP segment as far as joining it goes; ipLen 0 for anything else.
struct Segment {
  bool v6 = false;
  size_t ipLen = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

Segment segmentOf(std::span<const uint8_t> p) {
  Segment s;
  size_t total = 0;
  if (auto ip4 = ParseIp4(p); ip4 && ip4->headerLen == 20 && ip4->protocol == kProtoTcp) {
    s.ipLen = 20;
    total = ip4->totalLen;
  } else if (auto ip6 = ParseIp6(p); ip6 && ip6->protocol == kProtoTcp) {
    s.v6 = true;
    s.ipLen = 40;
    total = ip6->totalLen;
  } else {
    return {};
  }
  if (total < s.ipLen + 20 || total != p.size()) return {};
  const uint8_t* tcp = p.data() + s.ipLen;
  s.flags = tcp[13];
  if ((tcp[12] >> 4) != 5 || (s.flags & ~(kAck | kPsh)) != 0 || !(s.flags & kAck)) return {};
  s.payload = total - s.ipLen - 20;
  s.seq = Get32(tcp + 4);
  return s;
}

// The bytes that must be alike for two segments of one connection to join: the addresses, the
// ports, the acknowledgement and the window.
bool sameFlow(const uint8_t* a, const uint8_t* b, bool v6) {
  const size_t ipLen = v6 ? 40 : 20;
  const bool addresses = v6 ? std::equal(a + 8, a + 40, b + 8) : std::equal(a + 12, a + 20, b + 12);
  return addresses && std::equal(a + ipLen, a + ipLen + 4, b + ipLen) &&
         std::equal(a + ipLen + 8, a + ipLen + 12, b + ipLen + 8) &&
         std::equal(a + ipLen + 14, a + ipLen + 16, b + ipLen + 14);
}

}  // namespace

void SegmentBatch::start(std::span<const uint8_t> packet) {
  out_.assign(kVirtioHeader, 0);
  out_.insert(out_.end(), packet.begin(), packet.end());
  count_ = 1;
  const Segment s = segmentOf(packet);
  joinable_ = s.ipLen > 0 && s.payload > 0;
  v6_ = s.v6;
  headers_ = s.ipLen + 20;
  mss_ = lastPayload_ = s.payload;
  nextSeq_ = s.seq + uint32_t(s.payload);
  flags_ = s.flags;
}

bool SegmentBatch::add(std::span<const uint8_t> packet) {
  if (count_ == 0) {
    start(packet);
    return true;
  }
  if (!joinable_ || lastPayload_ != mss_) return false;
  const Segment s = segmentOf(packet);
  const size_t length = out_.size() - kVirtioHeader - (v6_ ? 40 : 0) + s.payload;
  if (s.ipLen == 0 || s.v6 != v6_ || s.payload == 0 || s.payload > mss_ || s.seq != nextSeq_ ||
      length > kMaxLength || !sameFlow(out_.data() + kVirtioHeader, packet.data(), v6_))
    return false;
  out_.insert(out_.end(), packet.begin() + long(headers_), packet.end());
  ++count_;
  nextSeq_ += uint32_t(s.payload);
  lastPayload_ = s.payload;
  flags_ |= s.flags;
  return true;
}

std::span<const uint8_t> SegmentBatch::take() {
  if (count_ > 1) {
    uint8_t* ip = out_.data() + kVirtioHeader;
    const size_t ipLen = v6_ ? 40 : 20;
    uint8_t* tcp = ip + ipLen;
    const size_t tcpLen = out_.size() - kVirtioHeader - ipLen;
    uint32_t pseudo = 0;
    if (v6_) {
      Put16(ip + 4, uint16_t(tcpLen));
      Ip6Address src, dst;
      std::copy(ip + 8, ip + 24, src.begin());
      std::copy(ip + 24, ip + 40, dst.begin());
      pseudo = PseudoSum6(src, dst, kProtoTcp, uint32_t(tcpLen));
    } else {
      Put16(ip + 2, uint16_t(ipLen + tcpLen));
      Put16(ip + 10, 0);
      Put16(ip + 10, Checksum({ip, ipLen}));
      pseudo = PseudoSum4(Get32(ip + 12), Get32(ip + 16), kProtoTcp, uint16_t(tcpLen));
    }
    tcp[13] = flags_;
    // The kernel sums the segment itself from here; the field holds the pseudo header's sum.
    Put16(tcp + 16, uint16_t(~Checksum({}, pseudo)));
    uint8_t* h = out_.data();
    h[0] = kNeedsChecksum;
    h[1] = v6_ ? kGsoTcp6 : kGsoTcp4;
    putLe16(h + 2, headers_);  // the headers every cut-off piece repeats
    putLe16(h + 4, mss_);      // the size of the pieces
    putLe16(h + 6, ipLen);     // where the sum starts
    putLe16(h + 8, 16);        // where in the TCP header it goes
  }
  count_ = 0;
  return out_;
}

}  // namespace tw::tunadapter
