// The engine's network mode: the cache and its two lifetimes, the "netmode" event and log line,
// a forced detection replacing a running one, and detections that end with the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/hub.h"
#include "engine/hubkit.h"
#include "engine/network.h"
#include "support/collector.h"
#include "support/support.h"
#include "util/clock.h"
#include "util/text.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using testing::Events;
using testing::waitUntil;
using testsupport::DeadPort;
using testsupport::HttpStandIn;

Context hangGuard() {
  return Context::background().withTimeout(30s);
}

class NetModeTest : public ::testing::Test {
 protected:
  // Sites by letter: o answers, x refuses.
  std::vector<std::string> sites(std::string_view kinds) const {
    std::vector<std::string> out;
    for (char k : kinds)
      out.push_back(k == 'o' ? web_.url("/") : "http://127.0.0.1:" + std::to_string(dead_.port()));
    return out;
  }
  NetMode& netMode(std::string_view foreign, std::string_view domestic) {
    ep_.foreignSites = sites(foreign);
    ep_.domesticSites = sites(domestic);
    netMode_ = std::make_unique<NetMode>(hub_, ep_);
    return *netMode_;
  }
  void TearDown() override {
    if (netMode_) netMode_->shutdown();
  }
  size_t modeLines() const { return split(log_.Text(), "Режим сети: ").size() - 1; }

  HttpStandIn web_{[](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
  }};
  DeadPort dead_;
  testing::HubKit kit_;
  Log& log_ = kit_.log;
  ManualClock& clock_ = kit_.clock;
  Hub& hub_ = kit_.hub;
  Events& events_ = kit_.events;
  probe::Endpoints ep_;
  std::unique_ptr<NetMode> netMode_;
};

TEST_F(NetModeTest, TheFirstResultIsAnnouncedAndKeptForFifteenMinutes) {
  NetMode& nm = netMode("oxxxxx", "xxxxxxxx");
  EXPECT_EQ(nm.mode(), "");
  EXPECT_EQ(nm.fresh(hangGuard()), "normal");
  // The waiters are let go before the event goes out.
  ASSERT_TRUE(events_.waitForEvent("netmode", ""));
  EXPECT_EQ(events_.payloads("netmode"), std::vector<std::string>{"\"normal\""});
  EXPECT_EQ(modeLines(), 1u);
  EXPECT_TRUE(contains(log_.Text(), "Режим сети: normal"));
  EXPECT_EQ(web_.requests(), 1);

  clock_.advance(15min - 1s);
  nm.refresh(false);
  EXPECT_EQ(nm.fresh(hangGuard()), "normal");
  EXPECT_EQ(web_.requests(), 1) << "the cached mode served";

  clock_.advance(1s);
  EXPECT_EQ(nm.fresh(hangGuard()), "normal");
  EXPECT_EQ(web_.requests(), 2);
  // The same mode again: no event, no log line.
  EXPECT_EQ(events_.payloads("netmode").size(), 1u);
  EXPECT_EQ(modeLines(), 1u);

  nm.refresh(true);
  EXPECT_EQ(nm.fresh(hangGuard()), "normal");
  EXPECT_EQ(web_.requests(), 3) << "a forced detection ignores the cache";
}

TEST_F(NetModeTest, AnUnknownNetworkIsAskedAgainAfterNinetySeconds) {
  NetMode& nm = netMode("xxxxxx", "xxxxxxxo");
  nm.refresh(false);
  ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard()));  // the pause before sites at home
  clock_.advance(1500ms);
  ASSERT_TRUE(events_.waitForEvent("netmode", ""));
  EXPECT_EQ(events_.payloads("netmode"), std::vector<std::string>{"\"unknown\""});

  clock_.advance(90s - 1ms);
  // No detection starts: fresh returns at once, long before its context would end.
  Context bounded = Context::background().withTimeout(20s);
  EXPECT_EQ(nm.fresh(bounded), "unknown");
  EXPECT_FALSE(bounded.done());

  clock_.advance(1ms);
  nm.refresh(false);
  EXPECT_TRUE(clock_.waitForSleepers(1, hangGuard())) << "a new detection runs";
}

TEST_F(NetModeTest, AForcedDetectionDropsTheRunningOne) {
  NetMode& nm = netMode("xxxxxx", "ooxxxxxx");
  auto start = clock_.now();
  nm.refresh(false);
  ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard()));
  nm.refresh(false);  // the running one serves
  clock_.advance(1s);
  nm.refresh(true);
  // The first detection left its pause, cancelled; the second one pauses until 2.5 s.
  ASSERT_TRUE(
      waitUntil([&] { return clock_.sleepers() == 1 && clock_.nextWake() == start + 2500ms; }));
  clock_.advance(1500ms);
  EXPECT_EQ(nm.fresh(hangGuard()), "whitelist");
  ASSERT_TRUE(events_.waitForEvent("netmode", ""));
  // Had the first one's result been kept, "unknown" would have been announced before.
  EXPECT_EQ(events_.payloads("netmode"), std::vector<std::string>{"\"whitelist\""});
  EXPECT_EQ(modeLines(), 1u);
}

TEST_F(NetModeTest, FreshGivesUpWithItsContext) {
  NetMode& nm = netMode("xxxxxx", "ooxxxxxx");
  Context ending = Context::background().withTimeout(200ms);
  EXPECT_EQ(nm.fresh(ending), "");
  EXPECT_TRUE(ending.done());
  EXPECT_TRUE(events_.payloads("netmode").empty());
}

TEST_F(NetModeTest, ADetectionRunningAtShutdownEndsWithIt) {
  NetMode& nm = netMode("xxxxxx", "ooxxxxxx");
  nm.refresh(false);
  ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard()));
  nm.shutdown();
  EXPECT_EQ(clock_.sleepers(), 0u) << "the detection still runs";
  clock_.advance(1500ms);
  EXPECT_TRUE(events_.payloads("netmode").empty());
  EXPECT_EQ(nm.mode(), "");
  nm.refresh(true);  // after shutdown a detection ends at once and changes nothing
  nm.shutdown();
  EXPECT_EQ(nm.mode(), "");
}

// The engine's operations, and the mode in an error report.
TEST(EngineNetMode, TheEngineDetectsAnnouncesAndReportsTheMode) {
  HttpStandIn web([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.status = 301; });
  });
  testsupport::Collector collector;
  testsupport::TempDir data;
  testsupport::ScopedEnv dir("TARNWICK_DATA_DIR", data.path());
  auto store = store::Store::Open();
  Options o{data.path() + "/logs/tarnwick.log"};
  o.clock = std::make_shared<ManualClock>();
  o.endpoints.foreignSites = {web.url("/")};
  o.reports.collectors = {collector.url("/api/desktop/report")};
  Events events;
  auto engine = Engine::New(*store, events.sink(), nullptr, o).value();
  events.recording.attach(engine.get());
  EXPECT_EQ(engine->NetworkMode(), "");
  engine->RefreshNetworkMode(false);
  EXPECT_EQ(engine->FreshNetworkMode(hangGuard()), "normal");
  EXPECT_EQ(engine->NetworkMode(), "normal");
  ASSERT_TRUE(events.waitForEvent("netmode", ""));
  EXPECT_EQ(events.payloads("netmode"), std::vector<std::string>{"\"normal\""});

  engine->ReportError(reportKind::kConnectFailed, "Ни один сервер не ответил");
  ASSERT_TRUE(collector.waitFor(1));
  EXPECT_TRUE(contains(collector.received()[0].body, "\"netMode\":\"open\""));
  engine->Shutdown();
  events.recording.attach(nullptr);
}

}  // namespace
}  // namespace tw::engine
