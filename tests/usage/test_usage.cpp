// The daily usage ping against a loopback collector: the event and its request, what counts as
// delivered, and the loop's day rule on the manual clock across midnight, with the statistics
// switch and a failed send tried again.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "ojson/ojson.h"
#include "support/collector.h"
#include "support/support.h"
#include "usage/usage.h"
#include "util/clock.h"

namespace tw::usage {
namespace {

using namespace std::chrono_literals;
using testsupport::Collector;

// Local time is UTC here, so the manual clock's dates are known.
class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override { ::tzset(); }
  void TearDown() override {
    tz_.reset();
    ::tzset();
  }
  probe::Endpoints endpoints() const {
    probe::Endpoints ep;
    ep.usageCollector = collector_.url("/");
    return ep;
  }
  std::optional<testsupport::ScopedEnv> tz_{std::in_place, "TZ", "UTC"};
  testsupport::TempDir data_;
  testsupport::ScopedEnv dataDir_{"TARNWICK_DATA_DIR", data_.path()};
  Collector collector_;
  const Site site_{"0f3c8a52-3c1e-4d7e-9c1a-3b2f5e6d7a80", "desktop.example"};
};

TEST_F(UsageTest, TheEventAndItsRequestForEachEdition) {
  struct Case {
    std::string channel, url, dataChannel;
  };
  for (const Case& c : {Case{"", "/desktop", "stable"}, Case{"dev", "/desktop/dev", "dev"}}) {
    SCOPED_TRACE(c.channel);
    Info info{"1.4.2", c.channel, "6.1.0", "ru-RU"};
    ASSERT_TRUE(send(Context::background(), info, endpoints(), site_).ok());
    const auto got = collector_.received().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/s/e");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TarnwickRaruz/1.4.2");
    EXPECT_EQ(got.body,
              R"({"payload":{"data":{"channel":")" + c.dataChannel +
                  R"(","os":"6.1.0","version":"1.4.2"},"hostname":"desktop.example",)"
                  R"("language":"ru-RU","name":"app-start","title":"Tarnwick Rarid","url":")" +
                  c.url + R"(","website":"0f3c8a52-3c1e-4d7e-9c1a-3b2f5e6d7a80"},"type":"event"})");
  }
}

TEST_F(UsageTest, OnlyAStatusBelowThreeHundredIsDelivered) {
  Info info{"1.0", "", "6.1.0", "ru-RU"};
  collector_.script({204, 302, 500});
  EXPECT_TRUE(send(Context::background(), info, endpoints(), site_).ok());
  // The failure's text is the status line, code and reason phrase.
  for (const char* line : {"302 Found", "500 Internal Server Error"}) {
    Status st = send(Context::background(), info, endpoints(), site_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), line);
  }
  EXPECT_EQ(collector_.received().size(), 3u);  // the redirect was not followed
  probe::Endpoints dead;
  testsupport::DeadPort port;
  dead.usageCollector = "http://127.0.0.1:" + std::to_string(port.port());
  EXPECT_FALSE(send(Context::background(), info, dead, site_).ok());
}

// Starts at 2023-11-14 18:00 UTC; each turn is waited for by the loop going back to sleep.
class UsageLoop : public UsageTest {
 protected:
  void start() {
    loop_ = std::thread([this] {
      Loop(
          ctx_, clock_,
          [] {
            return Info{"1.0", "", "6.1.0", "ru-RU"};
          },
          [this] { return allowed_.load(); }, ep_, site_);
    });
    asleep();
  }
  void asleep() { ASSERT_TRUE(clock_.waitForSleepers(1, Context::background().withTimeout(30s))); }
  void turn(Clock::duration d) {
    clock_.advance(d);
    asleep();
  }
  void TearDown() override {
    ctx_.cancel();
    if (loop_.joinable()) loop_.join();
    UsageTest::TearDown();
  }

  ManualClock clock_{1'699'984'800'000};
  probe::Endpoints ep_ = endpoints();
  std::atomic<bool> allowed_{true};
  Context ctx_ = Context::background().withCancel();
  std::thread loop_;
};

TEST_F(UsageLoop, OncePerLocalDayAFailureTriedAgainAtTheNextTurn) {
  collector_.script({500, 204});
  start();
  turn(59s);
  EXPECT_EQ(collector_.received().size(), 0u);
  turn(1s);  // 18:01: refused, nothing stored
  EXPECT_EQ(collector_.received().size(), 1u);
  EXPECT_FALSE(data_.exists("usage-day"));
  turn(3h);  // 21:01: tried again, delivered
  EXPECT_EQ(collector_.received().size(), 2u);
  EXPECT_EQ(data_.read("usage-day"), "2023-11-14");
  turn(3h);  // 00:01 the next day
  EXPECT_EQ(collector_.received().size(), 3u);
  EXPECT_EQ(data_.read("usage-day"), "2023-11-15");
  data_.write("usage-day", "2023-11-15\n");
  turn(3h);  // 03:01: today's date with a line break still counts
  EXPECT_EQ(collector_.received().size(), 3u);
}

TEST_F(UsageLoop, NothingWhileStatisticsAreOff) {
  allowed_ = false;
  start();
  turn(60s);
  for (int i = 0; i < 9; ++i) turn(3h);
  EXPECT_EQ(collector_.received().size(), 0u);
  EXPECT_FALSE(data_.exists("usage-day"));
  allowed_ = true;
  turn(3h);
  EXPECT_EQ(collector_.received().size(), 1u);
  EXPECT_TRUE(data_.exists("usage-day"));
}

TEST(UsageDay, LocalDateOfAnInstant) {
  testsupport::ScopedEnv tz("TZ", "Europe/Moscow");
  ::tzset();
  EXPECT_EQ(localDay(1'700'000'000'000), "2023-11-15");  // 22:13 UTC is after midnight there
  EXPECT_EQ(stampFile().substr(stampFile().size() - 10), "/usage-day");
}

}  // namespace
}  // namespace tw::usage
