// The adapter's own packet code: checksums, the headers it reads from the interface, the
// datagrams and ICMP answers it writes back, the SOCKS5 exchanges and the UDP flow table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunadapter/flowtable.h"
#include "tunadapter/packet.h"
#include "tunadapter/socks.h"

namespace tw::tunadapter {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks packet code against bytes written out by hand, which hex reads from spaced text, and
// against packets the code builds itself. Checksums come first, then datagrams built by BuildUdp
// and read by ParseUdp, where a good packet with one thing spoiled must be refused. The echo tests
// check the ICMP errors made from a request, and the SOCKS tests the messages to and from a proxy.
// The flow table is driven with made-up times, so no test waits.
Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    // Spaces may stand only between whole bytes, since digits are taken two at a time: "02 7531"
    // gives 02, 75 and 31.
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The packet with one byte changed.
Bytes with(Bytes b, size_t at, uint8_t value) {
  // The packet came in by value, so the good one shared by the cases stays as it was. The position
  // must lie inside it.
  b[at] = value;
  return b;
}

// A packet and whether it reads as a datagram.
struct ReadCase {
  const char* name;
  Bytes packet;
  bool read;
};

constexpr uint32_t kClient = 0xac134d01;  // 172.19.77.1
constexpr uint32_t kFar = 0xcb007105;     // 203.0.113.5
// fdfe:dcba:9876::1 and 2001:db8:77::5
constexpr Ip6Address kClient6 = {0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr Ip6Address kFar6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

TEST(TunPacket, ChecksumMatchesKnownHeadersAndFoldsCarries) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t sum;
  };
  // A lone 01 counts as 0x0100, whose complement is 0xfeff. The carry case needs two folds: 0xffff
  // + 0xffff + 1 = 0x1ffff, which folds to 0x10000 and then to 1, and the complement of 1 is
  // 0xfffe. No bytes sum to zero, so the result is 0xffff.
  const std::vector<Case> cases = {
      // A textbook IPv4 header with its checksum field zeroed.
      {"ipv4 header", "4500 0073 0000 4000 4011 0000 c0a8 0001 c0a8 00c7", 0xb861},
      {"odd length pads with zero", "01", 0xfeff},
      {"carries fold back", "ffff ffff 0001", 0xfffe},
      {"nothing", "", 0xffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Checksum(hex(c.bytes)), c.sum);
  }
  // A header with its checksum in place sums to zero.
  EXPECT_EQ(Checksum(hex("4500 0073 0000 4000 4011 b861 c0a8 0001 c0a8 00c7")), 0);
}

TEST(TunPacket, ReadsOnlyWholeIpv4DatagramsWhoseChecksumsHold) {
  const Bytes payload = {'q', 'u', 'e', 'r', 'y'};
  const Bytes good = BuildUdp({kClient, 40000}, {kFar, 53}, payload);
  ASSERT_EQ(good.size(), 20u + 8 + payload.size());
  auto udp = ParseUdp(good);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->from, (Endpoint{kClient, 40000}));
  EXPECT_EQ(udp->to, (Endpoint{kFar, 53}));
  EXPECT_EQ(Bytes(udp->payload.begin(), udp->payload.end()), payload);

  Bytes noSum = good;
  // The UDP header starts at byte 20 and its checksum is 6 bytes in. Over IPv4 a zero there means
  // there is nothing to check.
  noSum[26] = noSum[27] = 0;  // the sender computed no UDP checksum
  Bytes trailing = good;
  trailing.push_back(0);  // the link's padding after the datagram
  // Offsets into the 33-byte packet: 6 and 7 hold the fragment flags and offset, 9 the protocol,
  // 10 the header checksum, 25 the low byte of the UDP length, and 30 the third payload byte.
  // Bytes past the total length are ignored, but a single missing one makes the packet unreadable.
  const std::vector<ReadCase> cases = {
      {"as built", good, true},
      {"no udp checksum", noSum, true},
      {"padding after the packet", trailing, true},
      {"payload changed", with(good, 30, 'x'), false},
      {"header checksum wrong", with(good, 10, uint8_t(good[10] ^ 1)), false},
      {"more fragments", with(good, 6, 0x20), false},
      {"fragment offset", with(good, 7, 0x01), false},
      {"ipv6", with(good, 0, 0x60), false},
      {"tcp", with(good, 9, kProtoTcp), false},
      {"cut short", Bytes(good.begin(), good.end() - 1), false},
      {"udp length past the end", with(good, 25, uint8_t(good[25] + 1)), false},
      {"header only", Bytes(good.begin(), good.begin() + 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseUdp(c.packet).has_value(), c.read);
  }
}

TEST(TunPacket, ReadsIpv6DatagramsOnlyWithTheirChecksum) {
  const Bytes payload = {'q', 'u', 'e', 'r', 'y'};
  const Bytes good = BuildUdp(Endpoint6(kClient6, 40000), Endpoint6(kFar6, 53), payload);
  ASSERT_EQ(good.size(), 40u + 8 + payload.size());
  // The payload length 0x000d is 8 bytes of UDP header and 5 of payload, 0x11 is UDP and 0x40 a
  // hop limit of 64.
  EXPECT_EQ(Bytes(good.begin(), good.begin() + 8), hex("6000 0000 000d 1140"))
      << "version, payload length, next header UDP, hop limit";
  auto udp = ParseUdp(good);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->from, Endpoint6(kClient6, 40000));
  EXPECT_EQ(udp->to, Endpoint6(kFar6, 53));
  EXPECT_EQ(Bytes(udp->payload.begin(), udp->payload.end()), payload);

  Bytes noSum = good;
  noSum[46] = noSum[47] = 0;
  // IPv6 has no header checksum. A changed source, whose last byte is at 23, is noticed only
  // because the UDP checksum also covers the addresses through the pseudo-header. Byte 6 is the
  // next header, where 44 stands for a fragment header.
  const std::vector<ReadCase> cases = {
      {"as built", good, true},
      {"padding after the packet",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       true},
      {"no udp checksum, which IPv6 does not allow", noSum, false},
      {"payload changed", with(good, 50, 'x'), false},
      {"source changed", with(good, 23, 2), false},
      {"a fragment header first", with(good, 6, 44), false},
      {"payload length past the end", with(good, 5, uint8_t(good[5] + 1)), false},
      {"udp length past the end", with(good, 45, uint8_t(good[45] + 1)), false},
      {"header only", Bytes(good.begin(), good.begin() + 40), false},
      {"version 5", with(good, 0, 0x50), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseUdp(c.packet).has_value(), c.read);
  }
  // An empty result is how BuildUdp says that it cannot build the packet.
  EXPECT_TRUE(BuildUdp({kClient, 1}, Endpoint6(kFar6, 2), payload).empty())
      << "no packet has one end of each family";
}

TEST(TunPacket, MappedAddressesTakeTheFamilyAsked) {
  const Ip6Address mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xcb, 0x00, 0x71, 0x05};
  const Endpoint v4{kFar, 53};
  const Endpoint v6 = Endpoint6(kClient6, 1);
  EXPECT_EQ(InFamilyOf(Endpoint6(mapped, 53), v4), v4);
  // The second argument lends only its family; its address and port do not show in the result.
  EXPECT_EQ(InFamilyOf(v4, v6), Endpoint6(mapped, 53));
  EXPECT_EQ(InFamilyOf(Endpoint6(kFar6, 53), v4), Endpoint6(kFar6, 53)) << "no IPv4 form";
  EXPECT_EQ(InFamilyOf(v4, Endpoint{kClient, 1}), v4);
  EXPECT_EQ(ToString(Endpoint6(kFar6, 53)), "[2001:db8:77::5]:53");
}

TEST(TunPacket, ADatagramWhoseSumIsZeroCarriesAllOnes) {
  // Zero in the field would say "no checksum"; find a payload whose sum comes out zero.
  for (uint16_t v = 0; v < 0xffff; ++v) {
    const Bytes payload = {uint8_t(v >> 8), uint8_t(v)};
    const Bytes p = BuildUdp({kClient, 1}, {kFar, 2}, payload);
    if (p[26] == 0xff && p[27] == 0xff) {
      EXPECT_TRUE(ParseUdp(p)) << "all ones reads as a valid checksum";
      return;
    }
  }
  FAIL() << "no payload gave a zero sum";
}

TEST(TunPacket, AnEchoRequestIsRefusedAsAdministrativelyProhibitedAndNothingElseIs) {
  // 172.19.77.1 -> 203.0.113.5, ICMP echo request id 0x1234 seq 1, payload "ping".
  Bytes echo =
      hex("4500 0020 0001 4000 4001 0000 ac13 4d01 cb00 7105 0800 0000 1234 0001 7069 6e67");
  // Both checksum fields are still zero when their sums are taken. The ICMP sum covers its 8-byte
  // header and the 4 bytes of "ping", and unlike ICMPv6 it has no pseudo-header.
  const uint16_t ipSum = Checksum({echo.data(), 20});
  echo[10] = uint8_t(ipSum >> 8);
  echo[11] = uint8_t(ipSum);
  const uint16_t icmpSum = Checksum({echo.data() + 20, 12});
  echo[22] = uint8_t(icmpSum >> 8);
  echo[23] = uint8_t(icmpSum);

  const Bytes answer = RefuseEcho4(echo);
  auto ip = ParseIp4(answer);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->protocol, kProtoIcmp);
  EXPECT_EQ(ip->src, kFar) << "from the address asked, never one of the machine's own";
  EXPECT_EQ(ip->dst, kClient);
  // An IP header, an ICMP header, then 28 quoted bytes: the request's 20-byte IP header and 8
  // bytes after it, 56 in all.
  ASSERT_EQ(answer.size(), 20u + 8 + 28);
  // Type 3 is destination unreachable, and code 13 says that communication is administratively
  // prohibited.
  EXPECT_EQ(answer[20], 3);
  EXPECT_EQ(answer[21], 13);
  // Summed with its checksum in place, a valid message gives zero.
  EXPECT_EQ(Checksum({answer.data() + 20, answer.size() - 20}), 0);
  EXPECT_EQ(Bytes(answer.begin() + 28, answer.end()), Bytes(echo.begin(), echo.begin() + 28))
      << "the request's header and first eight bytes are quoted";

  Bytes reply = echo;
  reply[20] = 0;  // an echo reply
  // An empty answer means that there is nothing to write back. Neither a reply nor a UDP packet
  // may draw a refusal.
  EXPECT_TRUE(RefuseEcho4(reply).empty());
  EXPECT_TRUE(RefuseEcho4(BuildUdp({kClient, 1}, {kFar, 2}, Bytes{1})).empty());
}

TEST(TunPacket, AnIpv6EchoRequestIsRefusedAsAdministrativelyProhibited) {
  // The request: kClient6 -> kFar6, ICMPv6 echo request with a payload of the size given.
  const auto request = [](size_t payload) {
    Bytes p(40 + 8 + payload, 0xab);
    // Next header 0x3a is ICMPv6. The payload length is zero here and is filled in below from the
    // size asked for.
    const Bytes head = hex("6000 0000 0000 3a40");
    std::copy(head.begin(), head.end(), p.begin());
    p[4] = uint8_t((8 + payload) >> 8);
    p[5] = uint8_t(8 + payload);
    std::copy(kClient6.begin(), kClient6.end(), p.begin() + 8);
    std::copy(kFar6.begin(), kFar6.end(), p.begin() + 24);
    p[40] = 128;
    p[41] = p[42] = p[43] = 0;
    // The ICMPv6 checksum covers the pseudo-header too, so the addresses must be the ones copied
    // in above.
    const uint16_t sum = Checksum({p.data() + 40, 8 + payload},
                                  PseudoSum6(kClient6, kFar6, kProtoIcmp6, uint32_t(8 + payload)));
    p[42] = uint8_t(sum >> 8);
    p[43] = uint8_t(sum);
    return p;
  };
  struct Case {
    const char* name;
    size_t payload;
    size_t quoted;  // of the request
  };
  // The short request is 40 + 8 + 4 = 52 bytes and is quoted whole. The long one is 4048 bytes, of
  // which 1232 are quoted, because 40 + 8 + 1232 = 1280, the smallest packet size that every IPv6
  // link must carry.
  const std::vector<Case> cases = {
      {"short, quoted whole", 4, 52},
      {"long, quoted to fit the smallest link", 4000, 1232},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes echo = request(c.payload);
    const Bytes answer = RefuseEcho6(echo);
    auto ip = ParseIp6(answer);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->protocol, kProtoIcmp6);
    EXPECT_EQ(ip->src, kFar6);
    EXPECT_EQ(ip->dst, kClient6);
    ASSERT_EQ(answer.size(), 40 + 8 + c.quoted);
    EXPECT_LE(answer.size(), 1280u);
    // Type 1 is destination unreachable in ICMPv6, and code 1 the administrative prohibition, so
    // the numbers differ from the IPv4 answer's.
    EXPECT_EQ(answer[40], 1);
    EXPECT_EQ(answer[41], 1);
    EXPECT_EQ(Checksum({answer.data() + 40, answer.size() - 40},
                       PseudoSum6(ip->src, ip->dst, kProtoIcmp6, uint32_t(answer.size() - 40))),
              0);
    EXPECT_EQ(Bytes(answer.begin() + 48, answer.end()),
              Bytes(echo.begin(), echo.begin() + long(c.quoted)));
  }
  Bytes reply = request(4);
  reply[40] = 129;  // an echo reply
  EXPECT_TRUE(RefuseEcho6(reply).empty());
  EXPECT_TRUE(RefuseEcho6(BuildUdp(Endpoint6(kClient6, 1), Endpoint6(kFar6, 2), Bytes{1})).empty());
}

TEST(TunSocks, HandshakeCarriesCredentialsAndTheDestination) {
  const Bytes h = socks::Handshake({"u1", "pw"}, socks::kConnect, {kFar, 443});
  // Three messages in one buffer: the greeting that offers only user name and password, the
  // credentials with a length before each part, and the connect request. Port 443 is 01bb.
  EXPECT_EQ(h, hex("050102 01 02 7531 02 7077 050100 01 cb007105 01bb"));
  const Bytes udp = socks::Handshake({"u", "p"}, socks::kUdpAssociate, {});
  // The request is the last 10 bytes: 4 of head, 4 of address and 2 of port. An IPv6 address makes
  // it 22.
  EXPECT_EQ(Bytes(udp.end() - 10, udp.end()), hex("050300 01 00000000 0000"));
  const Bytes six = socks::Handshake({"u", "p"}, socks::kConnect, Endpoint6(kFar6, 443));
  EXPECT_EQ(Bytes(six.end() - 22, six.end()),
            hex("050100 04 20010db8 00770000 00000000 00000005 01bb"));
}

TEST(TunSocks, RepliesAreReadAsTheyArriveAndRefusalsAreTold) {
  using State = socks::Reply::State;
  const std::string ok4 = "0502 0100 050000 01 7f000001 1f90";
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    size_t consumed;
  };
  // The replies to all three messages are read from one buffer. A whole IPv4 exchange takes 2 + 2
  // + 10 = 14 bytes, an IPv6 one 26, and one with a one-letter name 12. Only a finished exchange
  // reports bytes as consumed; what follows them, such as 4854, is already the connection's data
  // and must not be swallowed.
  const std::vector<Case> cases = {
      {"nothing yet", "", State::More, 0},
      {"method only", "0502", State::More, 0},
      {"up to the address type", "0502 0100 050000 01 7f00", State::More, 0},
      {"whole, ipv4", ok4, State::Done, 14},
      {"whole, with data after it", ok4 + " 4854", State::Done, 14},
      {"whole, ipv6 bound address", "0502 0100 050000 04 " + std::string(32, '0') + " 0050",
       State::Done, 26},
      {"whole, name", "0502 0100 050000 03 01 61 0050", State::Done, 12},
      {"no acceptable method", "05ff", State::Refused, 0},
      {"credentials refused", "0502 0101", State::Refused, 0},
      {"connection refused", "0502 0100 050500 01 00000000 0000", State::Refused, 0},
      {"unknown address type", "0502 0100 050000 07", State::Refused, 0},
      {"not socks 5", "0402", State::Refused, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const socks::Reply r = socks::ParseReplies(hex(c.bytes));
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.consumed, c.consumed);
  }
  // The bound port 1f90 is 8080.
  EXPECT_EQ(socks::ParseReplies(hex(ok4)).bound, (Endpoint{0x7f000001, 8080}));
  Ip6Address loop6{};
  loop6[15] = 1;
  EXPECT_EQ(
      socks::ParseReplies(hex("0502 0100 050000 04 " + std::string(30, '0') + "01 0050")).bound,
      Endpoint6(loop6, 80));
}

TEST(TunSocks, DatagramsAreWrappedAndUnwrapped) {
  const Bytes payload = {1, 2, 3};
  const Bytes wrapped = socks::WrapDatagram({kFar, 53}, payload);
  // Two reserved bytes, the fragment number, the address type, the address and the port come
  // before the payload. Port 53 is 0035.
  EXPECT_EQ(wrapped, hex("000000 01 cb007105 0035 010203"));
  auto d = socks::UnwrapDatagram(wrapped);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->from, (Endpoint{kFar, 53}));
  EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), payload);
  EXPECT_FALSE(socks::UnwrapDatagram(hex("000001 01 cb007105 0035 01"))) << "a fragment";
  EXPECT_FALSE(socks::UnwrapDatagram(hex("000000 03 01 61 0035 01"))) << "a name";
  EXPECT_FALSE(socks::UnwrapDatagram(hex("000000 01 cb0071"))) << "short";
  const Bytes wrapped6 = socks::WrapDatagram(Endpoint6(kFar6, 53), payload);
  EXPECT_EQ(wrapped6, hex("000000 04 20010db8 00770000 00000000 00000005 0035 010203"));
  auto d6 = socks::UnwrapDatagram(wrapped6);
  ASSERT_TRUE(d6);
  EXPECT_EQ(d6->from, Endpoint6(kFar6, 53));
  EXPECT_EQ(Bytes(d6->payload.begin(), d6->payload.end()), payload);
  // With IPv6 the header takes 4 + 16 + 2 = 22 bytes, so 21 are one too few.
  EXPECT_FALSE(socks::UnwrapDatagram(Bytes(wrapped6.begin(), wrapped6.begin() + 21)))
      << "an IPv6 address cut short";
}

struct Flow {
  int id;
};

TEST(TunFlows, LookupsEndAfterTenQuietSecondsOtherFlowsAfterSixty) {
  FlowTable<Flow> t(8);
  // Time is passed in with each call, so the test sets it as it likes and sleeps nowhere.
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  const Endpoint dns{kClient, 1000}, game{kClient, 2000};
  t.add(dns, std::make_unique<Flow>(Flow{1}), t0, IdleFor(53));
  t.add(game, std::make_unique<Flow>(Flow{2}), t0, IdleFor(27015));
  EXPECT_TRUE(t.expire(t0 + std::chrono::seconds(9)).empty());
  // A flow ends at exactly its limit: the lookup is kept at nine quiet seconds and gone at ten,
  // while the other has fifty left.
  auto gone = t.expire(t0 + std::chrono::seconds(10));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]->id, 1);
  // Traffic keeps a flow alive.
  t.touch(game, t0 + std::chrono::seconds(50), IdleFor(27015));
  EXPECT_TRUE(t.expire(t0 + std::chrono::seconds(60)).empty());
  EXPECT_EQ(t.expire(t0 + std::chrono::seconds(110)).size(), 1u);
  EXPECT_EQ(t.size(), 0u);
}

TEST(TunFlows, AFullTableGivesUpTheFlowQuietTheLongest) {
  FlowTable<Flow> t(3);
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(t.add({kClient, uint16_t(i)}, std::make_unique<Flow>(Flow{i}),
                       t0 + std::chrono::seconds(i), IdleFor(5000)));
  // Flow 0 was last active at 0, the oldest time of the three. The touch makes it the newest and
  // leaves flow 1, last active at 1, as the quietest.
  t.touch({kClient, 0}, t0 + std::chrono::seconds(5), IdleFor(5000));
  // No flow has reached its limit at six seconds, so this one goes only to make room. add hands it
  // back, so the caller can still deal with it; while there was room it returned nothing.
  auto evicted = t.add({kClient, 9}, std::make_unique<Flow>(Flow{9}), t0 + std::chrono::seconds(6),
                       IdleFor(5000));
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->id, 1);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(t.find({kClient, 0}));
  EXPECT_FALSE(t.find({kClient, 1}));
  EXPECT_TRUE(t.remove({kClient, 9}));
  EXPECT_FALSE(t.remove({kClient, 9}));
}

}  // namespace
}  // namespace tw::tunadapter
