// The traffic loop over the test core's real counters on the manual clock: byte totals against
// what a client moved through the SOCKS port, speeds, a restarted core, a failed read, the end
// with the generation; the metrics document's counted tags; and in tunnel mode the tunnel
// core's log lines to the hit counters.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "engine/control_fixture.h"
#include "engine/internals.h"
#include "engine/observation.h"
#include "engine/traffic.h"
#include "engine/watchdog_fixture.h"
#include "support/support.h"
#include "util/http.h"
#include "util/text.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using testing::ControlTest;
using testing::EngineInternals;
using testing::hangGuard;
using testing::waitUntil;

TEST(ReadCounters, SumsTheUsersOutboundsAndPassesTheObservatoryOn) {
  testsupport::HttpStandIn metrics([](httplib::Server& s) {
    s.Get("/debug/vars", [](const httplib::Request&, httplib::Response& r) {
      std::string out = R"({"stats":{"outbound":{)";
      for (const char* tag :
           {"block", "dns-out", "tarnwick-metrics", "api", "tarnwick-dns", "tarnwick-tun-direct"})
        out += std::string("\"") + tag + R"(":{"uplink":1000000,"downlink":1000000},)";
      out += R"("proxy":{"uplink":10,"downlink":200},"direct":{"uplink":3,"downlink":40}}},)"
             R"("observatory":{"proxy":{"alive":true,"delay":120},"spare":{"alive":false,)"
             R"("delay":0}}})";
      r.set_content(out, "application/json");
    });
  });
  http::Client client;
  std::map<std::string, int64_t> totals, downs;
  std::vector<std::string> seen;
  auto r = readCounters(
      Context::background(), client, metrics.port(),
      [&](const std::string& tag, bool alive, int64_t delay) {
        seen.push_back(tag + (alive ? " up " : " down ") + std::to_string(delay));
      },
      &totals, &downs);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->up, 13);
  EXPECT_EQ(r->down, 240);
  EXPECT_EQ(totals, (std::map<std::string, int64_t>{{"direct", 43}, {"proxy", 210}}));
  EXPECT_EQ(downs, (std::map<std::string, int64_t>{{"direct", 40}, {"proxy", 200}}));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"proxy up 120", "spare down 0"}));
}

// Past 4 GiB a counter is still the number the core wrote, not what is left of it in 32 bits.
TEST(ReadCounters, CountsAboveFourGibibytesAreKeptWhole) {
  testsupport::HttpStandIn metrics([](httplib::Server& s) {
    s.Get("/debug/vars", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"stats":{"outbound":{"proxy":{"uplink":6442450944,)"
                    R"("downlink":"9000000000000000000"},"direct":{"uplink":2147483648}}}})",
                    "application/json");
    });
  });
  http::Client client;
  std::map<std::string, int64_t> totals, downs;
  auto r = readCounters(Context::background(), client, metrics.port(), nullptr, &totals, &downs);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->up, int64_t{6442450944} + int64_t{2147483648});
  EXPECT_EQ(r->down, int64_t{9000000000000000000});
  EXPECT_EQ(downs.at("proxy"), int64_t{9000000000000000000});
  EXPECT_EQ(totals.at("direct"), int64_t{2147483648});
}

TEST(ReadCounters, ATransportOrDecodingFailureIsAnError) {
  testsupport::HttpStandIn garbage([](httplib::Server& s) {
    s.Get("/debug/vars", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("not json", "text/plain");
    });
  });
  testsupport::DeadPort dead;
  http::Client client;
  EXPECT_FALSE(readCounters(Context::background(), client, garbage.port()).ok());
  EXPECT_FALSE(readCounters(Context::background(), client, dead.port()).ok());
}

// The loop over a Control running the test core, with the "traffic" events' payloads read back.
class TrafficTest : public ControlTest {
 protected:
  void TearDown() override {
    hub_.end();  // a loop left by a failed case ends with its connection
    if (loop_.valid()) loop_.wait();
    if (traffic_) traffic_->shutdown();
    ControlTest::TearDown();
  }
  void connect() {
    auto [ctx, gen] = hub_.begin();
    ctx_ = ctx;
    gen_ = gen;
    auto socks = control_->startTunnel(ctx, gen, testing::Server("k1"));
    ASSERT_TRUE(socks.ok()) << socks.error().text();
    socks_ = static_cast<int>(*socks);
    connectedState(Conn::Connected);
    traffic_ = std::make_unique<Traffic>(hub_, *control_, observation_, guard_);
    loop_ = std::async(std::launch::async, [this] { traffic_->trafficLoop(ctx_, gen_); });
  }
  void connectedState(Conn c) {
    EngineInternals::update(hub_, 0, [&](Snapshot& s) { s.Conn = c; });
  }
  // One second of the loop: waits until it sleeps, moves the clock on and waits until it
  // sleeps again, having done that second's work.
  void second() {
    ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard()));
    clock_.advance(1s);
    ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard()));
  }
  std::vector<TrafficRates> rates() {
    std::vector<TrafficRates> out;
    for (const auto& e : sink_.events()) {
      if (e.name != "traffic") continue;
      auto o = ojson::DecodeObject(e.json);
      EXPECT_TRUE(o.ok());
      out.push_back({ojson::Int64(*o, "up", -1), ojson::Int64(*o, "down", -1),
                     ojson::Int64(*o, "totalUp", -1), ojson::Int64(*o, "totalDown", -1)});
    }
    return out;
  }
  // Moves bytes each way through the core's SOCKS port.
  void transfer(size_t up, size_t down) {
    http::Options o;
    o.socksPort = socks_;
    o.timeout = 20s;
    http::Client client(o);
    http::Request req;
    req.method = "POST";
    req.url = site_.url("/echo/" + std::to_string(down));
    req.body = std::string(up, 'u');
    req.headers = {{"Content-Type", "application/octet-stream"}};
    auto r = client.send(hangGuard(), req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->body.size(), down) << r->status;
    wireUp_ += up;
    wireDown_ += down;
  }
  static void near(int64_t counted, int64_t moved) {
    EXPECT_GE(counted, moved);
    EXPECT_LE(counted, moved + moved / 100) << "within 1 %";
  }

  testsupport::HttpStandIn site_{[](httplib::Server& s) {
    s.Post(R"(/echo/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
      // Not text, so that it goes uncompressed and the wire carries every byte.
      r.set_content(std::string(std::stoul(q.matches[1]), 'd'), "application/octet-stream");
    });
  }};
  Observation observation_{hub_};
  std::unique_ptr<Traffic> traffic_;
  Context ctx_ = Context::background();
  uint64_t gen_ = 0;
  int socks_ = 0;
  int64_t wireUp_ = 0, wireDown_ = 0;
  std::future<void> loop_;
};

TEST_F(TrafficTest, TotalsMatchWhatTheClientMovedAndSpeedsFollowTheSeconds) {
  make();
  connect();
  transfer(1'000'000, 2'000'000);
  second();
  auto got = rates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].up, 0) << "the first reading has no speed";
  EXPECT_EQ(got[0].down, 0);
  near(got[0].totalUp, wireUp_);
  near(got[0].totalDown, wireDown_);

  transfer(500'000, 300'000);
  second();
  got = rates();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].up, got[1].totalUp - got[0].totalUp) << "bytes over one second";
  EXPECT_EQ(got[1].down, got[1].totalDown - got[0].totalDown);
  near(got[1].up, 500'000);
  near(got[1].totalUp, wireUp_);
  near(got[1].totalDown, wireDown_);

  // Nothing while the connection recovers.
  connectedState(Conn::Reconnecting);
  second();
  EXPECT_EQ(rates().size(), 2u);
  connectedState(Conn::Connected);

  // A new core counts from 0 again; the connection's totals go on from where they were.
  ASSERT_TRUE(control_->startTunnel(ctx_, gen_, testing::Server("k1")).ok());
  socks_ = static_cast<int>(hub_.Snapshot().SocksPort);
  transfer(10'000, 20'000);
  second();
  got = rates();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].up, 0) << "no speed in the second of the restart";
  EXPECT_EQ(got[2].down, 0);
  near(got[2].totalUp, wireUp_);
  near(got[2].totalDown, wireDown_);

  // A read that fails sends nothing that second.
  control_->stopTunnel(gen_, false);
  second();
  EXPECT_EQ(rates().size(), 3u);
  for (const auto& c : guard_->calls()) EXPECT_FALSE(startsWith(c, "TunLog")) << c;

  // A new connection's generation ends the loop.
  hub_.begin();
  clock_.advance(1s);
  EXPECT_EQ(loop_.wait_for(30s), std::future_status::ready);
}

// In tunnel mode each second reads the tunnel core's log from where the last read ended, its
// hit lines to the counters and its balancer lines to the observation; a failed read is tried
// again, and after three in a row the connection reads it no more.
TEST_F(TrafficTest, InTunnelModeTheTunnelLogFeedsTheCountersFromItsCursor) {
  const std::string hit =
      "2024/01/01 10:00:00.000000 [Info] app/dispatcher: Hit route rule: "
      "[tw:s:1] so taking detour [tarnwick-route-direct] for [tcp:a.example:443]";
  const std::string detour = "2024/01/01 10:00:00 [Info] taking detour [p-a] for [tcp:x:1]";
  mode("tun");
  make();
  guard_->logLines = {hit, detour};
  connect();
  observation_.startSession(R"({"outbounds":[
    {"tag":"p-a","protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,"users":[{"id":"x"}]}]}},
    {"tag":"direct","protocol":"freedom"}],
    "observatory":{"subjectSelector":["p-"]},
    "routing":{"balancers":[{"tag":"auto","selector":["p-"],"strategy":{"type":"leastPing"}}]}})",
                            true);
  observation_.hits().enable(true);
  auto tunLogCalls = [&] {
    std::vector<std::string> out;
    for (const auto& c : guard_->calls())
      if (startsWith(c, "TunLog")) out.push_back(c);
    return out;
  };
  auto conns = [&] {
    for (const auto& n : observation_.balancerState().Nodes)
      if (n.Tag == "p-a") return n.Conns;
    return int64_t{-1};
  };

  second();
  EXPECT_EQ(tunLogCalls(), std::vector<std::string>{"TunLog 0"});
  EXPECT_EQ(observation_.hits().snapshot(false)->at("tw:s:1"), 1);
  EXPECT_EQ(conns(), 1);

  guard_->logLines.push_back(hit);
  second();
  EXPECT_EQ(tunLogCalls().back(), "TunLog 2") << "from the cursor, not from the start";
  EXPECT_EQ(observation_.hits().snapshot(false)->at("tw:s:1"), 2);
  EXPECT_EQ(conns(), 1) << "old lines are not read again";

  // Two failures, then a good read: the count of failures starts again.
  guard_->tunLogError = Error("служба не ответила");
  second();
  second();
  guard_->tunLogError.reset();
  second();
  EXPECT_EQ(tunLogCalls().size(), 5u);
  EXPECT_EQ(tunLogCalls().back(), "TunLog 3");

  // Three in a row: no more reads for this connection.
  guard_->tunLogError = Error("служба не ответила");
  for (int i = 0; i < 3; ++i) second();
  guard_->tunLogError.reset();
  guard_->logLines.push_back(hit);
  second();
  second();
  EXPECT_EQ(tunLogCalls().size(), 8u);
  EXPECT_EQ(observation_.hits().snapshot(false)->at("tw:s:1"), 2);
}

TEST_F(TrafficTest, TheLoopEndsWithItsContext) {
  make();
  connect();
  ctx_.cancel();
  EXPECT_EQ(loop_.wait_for(30s), std::future_status::ready);
}

// The session starts the loop beside the watch once connected and ends it with the connection.
using SessionTrafficTest = testing::WatchdogTest;

TEST_F(SessionTrafficTest, TheSessionRunsTheLoopWhileConnectedAndItStopsWithTheDisconnect) {
  withTraffic_ = true;
  servers({{"A", "{}"}});
  connect("A");
  ASSERT_TRUE(trafficSeconds(3));
  disconnect();
  ASSERT_TRUE(watchEnded());
  const size_t sent = trafficEvents();
  for (int i = 0; i < 5; ++i) clock_.manual().advance(1s);
  ASSERT_TRUE(waitUntil([&] { return clock_.manual().sleepers() == 0; }))
      << "the loop sleeps on after the disconnect";
  EXPECT_EQ(trafficEvents(), sent);
}

}  // namespace
}  // namespace tw::engine
