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

Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

constexpr uint32_t kClient = 0xac134d01;  // 172.19.77.1
constexpr uint32_t kFar = 0xcb007105;     // 203.0.113.5

TEST(TunPacket, ChecksumMatchesKnownHeadersAndFoldsCarries) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t sum;
  };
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
  const Bytes good = BuildUdp4({kClient, 40000}, {kFar, 53}, payload);
  ASSERT_EQ(good.size(), 20u + 8 + payload.size());
  auto udp = ParseUdp4(good);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->from, (Endpoint{kClient, 40000}));
  EXPECT_EQ(udp->to, (Endpoint{kFar, 53}));
  EXPECT_EQ(Bytes(udp->payload.begin(), udp->payload.end()), payload);

  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes noSum = good;
  noSum[26] = noSum[27] = 0;  // the sender computed no UDP checksum
  Bytes trailing = good;
  trailing.push_back(0);  // the link's padding after the datagram
  struct Case {
    const char* name;
    Bytes packet;
    bool read;
  };
  const std::vector<Case> cases = {
      {"as built", good, true},
      {"no udp checksum", noSum, true},
      {"padding after the packet", trailing, true},
      {"payload changed", with(30, 'x'), false},
      {"header checksum wrong", with(10, uint8_t(good[10] ^ 1)), false},
      {"more fragments", with(6, 0x20), false},
      {"fragment offset", with(7, 0x01), false},
      {"ipv6", with(0, 0x60), false},
      {"tcp", with(9, kProtoTcp), false},
      {"cut short", Bytes(good.begin(), good.end() - 1), false},
      {"udp length past the end", with(25, uint8_t(good[25] + 1)), false},
      {"header only", Bytes(good.begin(), good.begin() + 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseUdp4(c.packet).has_value(), c.read);
  }
}

TEST(TunPacket, ADatagramWhoseSumIsZeroCarriesAllOnes) {
  // Zero in the field would say "no checksum"; find a payload whose sum comes out zero.
  for (uint16_t v = 0; v < 0xffff; ++v) {
    const Bytes payload = {uint8_t(v >> 8), uint8_t(v)};
    const Bytes p = BuildUdp4({kClient, 1}, {kFar, 2}, payload);
    if (p[26] == 0xff && p[27] == 0xff) {
      EXPECT_TRUE(ParseUdp4(p)) << "all ones reads as a valid checksum";
      return;
    }
  }
  FAIL() << "no payload gave a zero sum";
}

TEST(TunPacket, AnEchoRequestIsRefusedAsAdministrativelyProhibitedAndNothingElseIs) {
  // 172.19.77.1 -> 203.0.113.5, ICMP echo request id 0x1234 seq 1, payload "ping".
  Bytes echo =
      hex("4500 0020 0001 4000 4001 0000 ac13 4d01 cb00 7105 0800 0000 1234 0001 7069 6e67");
  const uint16_t ipSum = Checksum({echo.data(), 20});
  echo[10] = uint8_t(ipSum >> 8);
  echo[11] = uint8_t(ipSum);
  const uint16_t icmpSum = Checksum({echo.data() + 20, 12});
  echo[22] = uint8_t(icmpSum >> 8);
  echo[23] = uint8_t(icmpSum);

  const Bytes answer = RefuseEcho4(echo, kClient + 1);
  auto ip = ParseIp4(answer);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->protocol, kProtoIcmp);
  EXPECT_EQ(ip->src, kClient + 1);
  EXPECT_EQ(ip->dst, kClient);
  ASSERT_EQ(answer.size(), 20u + 8 + 28);
  EXPECT_EQ(answer[20], 3);
  EXPECT_EQ(answer[21], 13);
  EXPECT_EQ(Checksum({answer.data() + 20, answer.size() - 20}), 0);
  EXPECT_EQ(Bytes(answer.begin() + 28, answer.end()), Bytes(echo.begin(), echo.begin() + 28))
      << "the request's header and first eight bytes are quoted";

  Bytes reply = echo;
  reply[20] = 0;  // an echo reply
  EXPECT_TRUE(RefuseEcho4(reply, kClient + 1).empty());
  EXPECT_TRUE(RefuseEcho4(BuildUdp4({kClient, 1}, {kFar, 2}, Bytes{1}), kClient + 1).empty());
}

TEST(TunSocks, HandshakeCarriesCredentialsAndTheDestination) {
  const Bytes h = socks::Handshake({"u1", "pw"}, socks::kConnect, {kFar, 443});
  EXPECT_EQ(h, hex("050102 01 02 7531 02 7077 050100 01 cb007105 01bb"));
  const Bytes udp = socks::Handshake({"u", "p"}, socks::kUdpAssociate, {});
  EXPECT_EQ(Bytes(udp.end() - 10, udp.end()), hex("050300 01 00000000 0000"));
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
  EXPECT_EQ(socks::ParseReplies(hex(ok4)).bound, (Endpoint{0x7f000001, 8080}));
}

TEST(TunSocks, DatagramsAreWrappedAndUnwrapped) {
  const Bytes payload = {1, 2, 3};
  const Bytes wrapped = socks::WrapDatagram({kFar, 53}, payload);
  EXPECT_EQ(wrapped, hex("000000 01 cb007105 0035 010203"));
  auto d = socks::UnwrapDatagram(wrapped);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->from, (Endpoint{kFar, 53}));
  EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), payload);
  EXPECT_FALSE(socks::UnwrapDatagram(hex("000001 01 cb007105 0035 01"))) << "a fragment";
  EXPECT_FALSE(socks::UnwrapDatagram(hex("000000 03 01 61 0035 01"))) << "a name";
  EXPECT_FALSE(socks::UnwrapDatagram(hex("000000 01 cb0071"))) << "short";
}

struct Flow {
  int id;
};

TEST(TunFlows, LookupsEndAfterTenQuietSecondsOtherFlowsAfterSixty) {
  FlowTable<Flow> t(8);
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  const Endpoint dns{kClient, 1000}, game{kClient, 2000};
  t.add(dns, std::make_unique<Flow>(Flow{1}), t0, IdleFor(53));
  t.add(game, std::make_unique<Flow>(Flow{2}), t0, IdleFor(27015));
  EXPECT_TRUE(t.expire(t0 + std::chrono::seconds(9)).empty());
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
  t.touch({kClient, 0}, t0 + std::chrono::seconds(5), IdleFor(5000));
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
