// The speed test run: when it may start, the events of its phases, cancellation and the 60 s
// limit on the engine's clock, a superseded test that stays silent, and a whole test through the
// test core against a loopback site of known speed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/hubkit.h"
#include "engine/internals.h"
#include "engine/speedtest.h"
#include "ojson/ojson.h"
#include "support/speedsite.h"
#include "util/channel.h"
#include "util/text.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineInternals;

// Waits for the event that ends a test.
bool ended(testing::Events& events) {
  return events.waitFor([](const std::vector<testing::Event>& all) {
    for (const auto& e : all)
      if (e.name == "speedtest" && (contains(e.json, "\"done\"") || contains(e.json, "\"idle\"") ||
                                    contains(e.json, "\"failed\"")))
        return true;
    return false;
  });
}

// What a fake phase does: its progress reports, then (when asked) a wait for the end of the
// test's context, then its result (none: a failure).
struct Script {
  std::vector<std::pair<double, double>> reports;
  bool waitForEnd = false;
  std::optional<double> result;
};

// A speed tester on a hub of its own whose phases follow the scripts.
struct Rig {
  SpeedPhase phase(Script& script, const char* name) {
    return [this, &script, name](const Context& ctx, int port,
                                 const probe::SpeedProgress& progress) -> Result<double> {
      ports.push_back(port);
      for (auto [rate, share] : script.reports) progress(rate, share);
      entered.trySend(name);
      if (script.waitForEnd) ctx.sleep(1h);
      if (script.result) return *script.result;
      return Error("источники для замера недоступны через этот сервер");
    };
  }
  void connect(Conn c = Conn::Connected) {
    EngineInternals::update(kit.hub, 0, [c](Snapshot& s) {
      s.Conn = c;
      s.SocksPort = 1080;
    });
  }
  // Runs one test, cancelling it once the named phase has reported; gives the speedtest events.
  std::vector<std::string> run(const char* cancelIn = nullptr) {
    tester.Run();
    if (cancelIn) {
      for (;;) {
        auto in = entered.receive(Context::background().withTimeout(30s));
        if (!in || *in == cancelIn) break;
      }
      tester.Cancel();
    }
    EXPECT_TRUE(ended(kit.events));
    tester.shutdown();
    return kit.events.payloads("speedtest");
  }

  testing::HubKit kit;
  Script down, up;
  Channel<std::string> entered{8};
  std::vector<int> ports;
  SpeedTester tester{kit.hub, {phase(down, "download"), phase(up, "upload")}};
};

class SpeedTestRun : public ::testing::Test, protected Rig {};

std::string event(const char* status, double down, double up, double progress,
                  const char* error = "") {
  SpeedTest t{status, down, up, progress, error};
  return ojson::Encode(ToJson(t)).value();
}

TEST_F(SpeedTestRun, OnlyAConnectedStateStartsATest) {
  for (Conn c : {Conn::Disconnected, Conn::Reconnecting, Conn::Connecting}) {
    connect(c);
    tester.Run();
  }
  tester.shutdown();
  EXPECT_EQ(kit.events.payloads("speedtest"),
            std::vector<std::string>(3, event("failed", 0, 0, 0, "Сначала подключитесь к VPN")));
  EXPECT_TRUE(ports.empty());
}

TEST_F(SpeedTestRun, BothPhasesReportAndTheResultCarriesBothRates) {
  connect();
  down = {{{100, 0.5}}, false, 1000};
  up = {{{50, 0.25}}, false, 500};
  EXPECT_EQ(run(),
            (std::vector<std::string>{event("download", 0, 0, 0), event("download", 100, 0, 0.5),
                                      event("upload", 1000, 0, 0), event("upload", 1000, 50, 0.25),
                                      event("done", 1000, 500, 1)}));
  EXPECT_EQ(ports, (std::vector<int>{1080, 1080}));
  EXPECT_TRUE(contains(kit.log.Text(), "Замер скорости завершён"));
}

TEST_F(SpeedTestRun, EndsOfATest) {
  struct Case {
    const char* name;
    Script down, up;
    const char* cancelIn;
    std::string last;
    bool uploaded;
  };
  const std::vector<Case> cases = {
      {"download fails",
       {{}, false, std::nullopt},
       {},
       nullptr,
       event("failed", 0, 0, 0, "Не удалось измерить скорость через этот сервер"),
       false},
      {"upload fails while alive",
       {{}, false, 900},
       {{}, false, std::nullopt},
       nullptr,
       event("done", 900, 0, 1),
       true},
      {"cancelled in the download",
       {{{10, 0.1}}, true, 40},
       {},
       "download",
       event("idle", 0, 0, 0),
       false},
      {"cancelled in the upload with data",
       {{}, false, 900},
       {{{5, 0.1}}, true, 30},
       "upload",
       event("done", 900, 30, 1),
       true},
      {"cancelled in the upload without data",
       {{}, false, 900},
       {{}, true, std::nullopt},
       "upload",
       event("idle", 0, 0, 0),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.down = c.down;
    rig.up = c.up;
    rig.connect();
    auto all = rig.run(c.cancelIn);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), c.last);
    bool sawUpload = false;
    for (const auto& e : all) {
      sawUpload |= contains(e, "\"upload\"");
      // Every upload event carries the final download rate.
      if (contains(e, "\"upload\"")) {
        EXPECT_TRUE(contains(e, "\"down\":900"));
      }
    }
    EXPECT_EQ(sawUpload, c.uploaded);
    EXPECT_EQ(contains(rig.kit.log.Text(), "Замер скорости: источники для замера недоступны"),
              c.down.result == std::nullopt && !c.cancelIn);
  }
}

TEST_F(SpeedTestRun, SixtySecondsOnTheEnginesClockEndTheTest) {
  connect();
  down = {{}, true, std::nullopt};
  tester.Run();
  ASSERT_EQ(entered.receive(Context::background().withTimeout(30s)), "download");
  ASSERT_TRUE(kit.clock.waitForSleepers(1, Context::background().withTimeout(30s)));
  kit.clock.advance(59s);
  EXPECT_EQ(kit.events.payloads("speedtest").size(), 1u);
  kit.clock.advance(1s);
  ASSERT_TRUE(kit.events.waitForEvent("speedtest", "\"idle\""));
  tester.shutdown();
  EXPECT_EQ(kit.events.payloads("speedtest").back(), event("idle", 0, 0, 0));
}

// A new test cancels the old one, whose task then still ends; what it would send after the new
// test's start ("idle" here, held back until the new test has begun) never goes out.
TEST(SpeedTestSupersede, TheOlderTestSendsNothingOnceANewerOneStarted) {
  testing::HubKit kit;
  core::Latch secondStarted;
  int calls = 0;
  SpeedPhase download = [&](const Context& ctx, int,
                            const probe::SpeedProgress& progress) -> Result<double> {
    if (++calls == 1) {
      progress(7, 0.1);
      ctx.sleep(1h);
      secondStarted.wait(Context::background(), 30s);
      return Error("операция отменена");
    }
    secondStarted.set();
    ctx.sleep(1h);
    return Error("операция отменена");
  };
  SpeedTester tester(kit.hub, {download, download});
  testing::EngineInternals::update(kit.hub, 0, [](Snapshot& s) { s.Conn = Conn::Connected; });
  tester.Run();
  ASSERT_TRUE(kit.events.waitForEvent("speedtest", "\"down\":7"));
  tester.Run();
  ASSERT_TRUE(secondStarted.waitFor(30s));
  tester.Cancel();
  tester.shutdown();
  EXPECT_EQ(kit.events.payloads("speedtest"),
            (std::vector<std::string>{event("download", 0, 0, 0), event("download", 7, 0, 0.1),
                                      event("download", 0, 0, 0), event("idle", 0, 0, 0)}));
}

// The engine's own test through the test core's SOCKS port against a site that serves 20 MB/s
// over four transfers.
TEST(SpeedTestThroughCore, TheEngineMeasuresTheLinkItIsConnectedThrough) {
  testsupport::SpeedSite site(5e6);
  testsupport::SocksCore core;
  ASSERT_EQ(core.error(), "");
  testsupport::TempDir data;
  testsupport::ScopedEnv dataDir("TARNWICK_DATA_DIR", data.path());
  auto store = store::Store::Open();
  testing::Events events;
  Options options;
  options.logPath = data.file("engine.log");
  options.endpoints.speedSources = {site.url("/file")};
  options.endpoints.speedUpload = site.url("/__up");
  auto engine = Engine::New(*store, events.sink(), nullptr, options).value();
  EngineInternals::update(*engine, 0, [&](Snapshot& s) {
    s.Conn = Conn::Connected;
    s.SocksPort = core.port();
  });
  engine->RunSpeedTest();
  ASSERT_TRUE(ended(events));
  engine->Shutdown();
  auto done = ojson::DecodeObject(events.payloads("speedtest").back());
  ASSERT_TRUE(done.ok());
  double down = std::stod(ojson::Find(*done, "down")->asNumber().text);
  double up = std::stod(ojson::Find(*done, "up")->asNumber().text);
  // How near the site's 20 MB/s a machine comes is a benchmark's business; the engine's test
  // went through the connection's port and never rates far above what the site served.
  EXPECT_GT(down, 0);
  EXPECT_LT(down, 20e6 * 1.15);
  EXPECT_GT(up, 0);
  EXPECT_GT(site.uploaded(), 0);
}

}  // namespace
}  // namespace tw::engine
