// The stack's segments joined for one write: which follow each other, and the large packet and
// virtio header the kernel gets for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunadapter/batch.h"
#include "tunadapter/packet.h"

namespace tw::tunadapter {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds TCP segments byte by byte, feeds them to a SegmentBatch until add refuses one, and checks
// what take hands back: a virtio header followed by one IP packet. A Seg describes a segment,
// segment turns it into bytes with valid checksums, and the local take copies the batch's output.
// The tests cover joining in both families, the segments that must not be joined, and the size at
// which joining stops. Taking must leave the batch empty, because one batch is filled again after
// it.
constexpr uint32_t kFar = 0xcb007105;     // 203.0.113.5
constexpr uint32_t kClient = 0xac134d01;  // 172.19.77.1
constexpr Ip6Address kFar6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
constexpr Ip6Address kClient6 = {0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01;

struct Seg {
  uint32_t seq = 1000;
  size_t payload = 100;
  uint8_t flags = kAck;
  uint16_t port = 80;
  bool v6 = false;
  uint8_t fill = 'a';
};

// A segment from the far end to the client as the stack writes it, its checksums set.
Bytes segment(const Seg& s) {
  const size_t ipLen = s.v6 ? 40 : 20;
  // The whole buffer starts out as the fill byte, headers included, so each header byte has to be
  // written below, even those that are zero.
  Bytes p(ipLen + 20 + s.payload, s.fill);
  uint8_t* ip = p.data();
  const auto tcpLen = uint16_t(20 + s.payload);
  uint32_t pseudo = 0;
  if (s.v6) {
    Put32(ip, 0x60000000);
    Put16(ip + 4, tcpLen);
    ip[6] = kProtoTcp;
    ip[7] = 64;
    std::copy(kFar6.begin(), kFar6.end(), ip + 8);
    std::copy(kClient6.begin(), kClient6.end(), ip + 24);
    pseudo = PseudoSum6(kFar6, kClient6, kProtoTcp, tcpLen);
  } else {
    ip[0] = 0x45;
    ip[1] = 0;
    Put16(ip + 2, uint16_t(p.size()));
    // Identification 1, then the don't-fragment flag with offset zero.
    Put32(ip + 4, 0x00014000);
    ip[8] = 64;
    ip[9] = kProtoTcp;
    // The field counts in the sum taken below, so it has to be zero until then.
    Put16(ip + 10, 0);
    Put32(ip + 12, kFar);
    Put32(ip + 16, kClient);
    Put16(ip + 10, Checksum({ip, 20}));
    pseudo = PseudoSum4(kFar, kClient, kProtoTcp, tcpLen);
  }
  uint8_t* tcp = ip + ipLen;
  Put16(tcp, s.port);
  Put16(tcp + 2, 40000);
  Put32(tcp + 4, s.seq);
  Put32(tcp + 8, 77);
  // A data offset of five 32-bit words: the 20-byte header without options that the lengths above
  // count on.
  tcp[12] = 0x50;
  tcp[13] = s.flags;
  Put16(tcp + 14, 65535);
  Put16(tcp + 16, 0);
  Put16(tcp + 18, 0);
  // The sum runs over header and payload and starts from the pseudo-header's, so ports, flags and
  // the zeroed field must be in place first.
  Put16(tcp + 16, Checksum({tcp, tcpLen}, pseudo));
  return p;
}

Bytes take(SegmentBatch& b) {
  const auto out = b.take();
  return Bytes(out.begin(), out.end());
}

TEST(TunBatch, FollowingSegmentsOfAConnectionBecomeOnePacketTheKernelCanCheck) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "ipv6" : "ipv4");
    SegmentBatch batch;
    const size_t ipLen = v6 ? 40 : 20;
    // Each sequence number is the one before plus its payload: 1000 + 1460 = 2460, and 2460 + 1460
    // = 3920. Only the last is shorter, and only it carries the push flag.
    const std::vector<Seg> segs = {{1000, 1460, kAck, 80, v6, 'a'},
                                   {2460, 1460, kAck, 80, v6, 'b'},
                                   {3920, 300, kAck | kPsh, 80, v6, 'c'}};
    Bytes payload;
    for (const Seg& s : segs) {
      ASSERT_TRUE(batch.add(segment(s)));
      payload.insert(payload.end(), s.payload, s.fill);
    }
    const Bytes out = take(batch);
    ASSERT_TRUE(batch.empty());
    ASSERT_EQ(out.size(), kVirtioHeader + ipLen + 20 + payload.size());
    // The virtio header: the sum is to be made, TCP cut in pieces of the first segment's size.
    EXPECT_EQ(out[0], 1);
    // The kernel's segmentation types: 1 for TCP over IPv4, 4 for TCP over IPv6.
    EXPECT_EQ(out[1], v6 ? 4 : 1);
    EXPECT_EQ(out[2] | out[3] << 8, int(ipLen + 20));
    EXPECT_EQ(out[4] | out[5] << 8, 1460);
    // Where summing starts, at the TCP header, and then how far past that point the checksum is
    // stored.
    EXPECT_EQ(out[6] | out[7] << 8, int(ipLen));
    EXPECT_EQ(out[8] | out[9] << 8, 16);

    const std::span<const uint8_t> packet(out.data() + kVirtioHeader, out.size() - kVirtioHeader);
    if (v6) {
      auto ip = ParseIp6(packet);
      ASSERT_TRUE(ip);
      EXPECT_EQ(ip->totalLen, packet.size());
    } else {
      auto ip = ParseIp4(packet);  // its header checksum holds
      ASSERT_TRUE(ip);
      EXPECT_EQ(ip->totalLen, packet.size());
    }
    const uint8_t* tcp = packet.data() + ipLen;
    EXPECT_EQ(tcp[13], kAck | kPsh) << "the last segment's push is kept";
    EXPECT_EQ(Bytes(tcp + 20, packet.data() + packet.size()), payload);
    // What the kernel makes of the field: its sum over the segment from there must be the
    // segment's true checksum.
    Bytes zeroed(tcp, packet.data() + packet.size());
    Put16(zeroed.data() + 16, 0);
    const auto tcpLen = uint32_t(zeroed.size());
    const uint32_t pseudo = v6 ? PseudoSum6(kFar6, kClient6, kProtoTcp, tcpLen)
                               : PseudoSum4(kFar, kClient, kProtoTcp, uint16_t(tcpLen));
    // The field should hold the pseudo-header's sum, not yet complemented. Summing the segment
    // with it in place then equals summing the zeroed segment with the pseudo-header added, here
    // over 20 + 3220 = 3240 bytes.
    EXPECT_EQ(Checksum({tcp, tcpLen}), Checksum(zeroed, pseudo));
  }
}

TEST(TunBatch, ASegmentThatDoesNotFollowStartsTheNextBatch) {
  const Seg first{1000, 1460};
  struct Case {
    const char* name;
    Seg first, next;
  };
  // The first segment covers 1000 to 2459, so a follower must start at 2460. The cases that do
  // start there are refused for their port, length, flag or family.
  const std::vector<Case> cases = {
      {"a gap in the sequence", first, {2461, 1460}},
      {"the same bytes again", first, {1000, 1460}},
      {"another connection", first, {2460, 1460, kAck, 81}},
      {"longer than the first", first, {2460, 1461}},
      {"a segment that ends the connection", first, {2460, 100, kAck | kFin}},
      {"no payload: an acknowledgement", first, {2460, 0}},
      {"the other family", first, {2460, 1460, kAck, 80, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentBatch batch;
    const Bytes a = segment(c.first);
    ASSERT_TRUE(batch.add(a));
    EXPECT_FALSE(batch.add(segment(c.next)));
    const Bytes out = take(batch);
    EXPECT_EQ(Bytes(out.begin() + kVirtioHeader, out.end()), a) << "the first goes out as it was";
    // A segment that goes out alone asks the kernel for nothing, neither a checksum nor cutting,
    // so its header is all zeros.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + kVirtioHeader), Bytes(kVirtioHeader, 0));
  }

  // A shorter segment ends its batch: the kernel would cut every piece but the last to size.
  SegmentBatch batch;
  ASSERT_TRUE(batch.add(segment(first)));
  ASSERT_TRUE(batch.add(segment({2460, 1000})));
  // This one starts exactly where the batch ends, 2460 + 1000 = 3460, so only the shorter segment
  // before it can be the reason for the refusal.
  EXPECT_FALSE(batch.add(segment({3460, 1460})));
  EXPECT_EQ(take(batch).size(), kVirtioHeader + 40 + 2460);

  // Nothing follows what is no data segment.
  const Bytes udp = BuildUdp({kFar, 53}, {kClient, 40000}, Bytes(1460, 1));
  ASSERT_TRUE(batch.add(udp));
  EXPECT_FALSE(batch.add(segment(first)));
  EXPECT_EQ(take(batch).size(), kVirtioHeader + udp.size());
}

TEST(TunBatch, APacketStaysWithinWhatItsLengthFieldCanSay) {
  SegmentBatch batch;
  uint32_t seq = 1;
  size_t joined = 0;
  // The loop ends only when add refuses. Seven segments make 40 + 62720 = 62760 bytes; an eighth
  // would make 71720.
  while (batch.add(segment({seq, 8960}))) {
    seq += 8960;
    ++joined;
  }
  EXPECT_EQ(joined, 7u) << "20 + 20 + 7 * 8960 fits 65535, one more does not";
  const Bytes out = take(batch);
  EXPECT_LE(out.size() - kVirtioHeader, 65535u);
  EXPECT_EQ(Get16(out.data() + kVirtioHeader + 2), out.size() - kVirtioHeader);
}

}  // namespace
}  // namespace tw::tunadapter
