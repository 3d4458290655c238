// The speed test's transfers: the measuring loop's timing rules on a manual clock, its transfers
// joined before it returns, and real downloads and uploads through the test core's SOCKS port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "core/process.h"
#include "probe/probe.h"
#include "probe/probe_internal.h"
#include "support/speedsite.h"
#include "util/channel.h"
#include "util/clock.h"

namespace tw::probe {
namespace {

using namespace std::chrono_literals;

// A bound that only catches a hang, longer where sanitizers slow everything down.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kHangGuard = 300s;
#else
constexpr auto kHangGuard = 60s;
#endif

struct Report {
  double rate = 0;
  double fraction = 0;
};

// A measurement on a manual clock whose transfers wait for the end of their context; the test
// hands bytes in through the first transfer's add and moves the clock tick by tick.
class ManualMeasure : public ::testing::Test {
 protected:
  void start() {
    runner_ = std::thread([this] {
      result_ = measure(
          ctx_,
          [this](double r, double f) {
            reports_.send({r, f});
          },
          [this](const Context& c, const AddBytes& add) {
            {
              std::lock_guard l(mu_);
              if (!add_) add_ = add;
            }
            c.sleep(1h);
          },
          clock_);
      reports_.close();
    });
  }
  void add(int64_t n) {
    ASSERT_TRUE(waitAdd());
    std::lock_guard l(mu_);
    add_(n);
  }
  bool waitAdd() {
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::yield()) {
      std::lock_guard l(mu_);
      if (add_) return true;
    }
    return false;
  }
  // Moves to the next tick and gives its report.
  Report tick() {
    EXPECT_TRUE(clock_.waitForSleepers(1, Context::background().withTimeout(30s)));
    clock_.advance(200ms);
    auto r = reports_.receive(Context::background().withTimeout(30s));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Report{});
  }
  void finish() {
    if (runner_.joinable()) runner_.join();
  }
  void TearDown() override {
    ctx_.cancel();
    finish();
  }

  Context ctx_ = Context::background().withCancel();
  ManualClock clock_;
  Channel<Report> reports_{64};
  std::mutex mu_;
  AddBytes add_;
  std::thread runner_;
  Result<double> result_ = Error("не закончено");
};

TEST_F(ManualMeasure, ReportsEveryTickAndRatesFromTheTwoSecondMark) {
  start();
  add(100000);
  Report first = tick();
  EXPECT_DOUBLE_EQ(first.rate, 100000 / 0.5);  // the first 200 ms divide by 0.5 s
  EXPECT_DOUBLE_EQ(first.fraction, 0.2 / 8);
  Report r = first;
  for (int i = 2; i <= 10; ++i) r = tick();  // 2 s: the mark, at 100000 bytes
  EXPECT_DOUBLE_EQ(r.rate, 100000 / 2.0);
  std::vector<double> fractions;
  for (int i = 11; i <= 40; ++i) {
    add(60000);
    fractions.push_back(tick().fraction);
  }
  finish();  // 8 s: the loop ends by itself
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  for (double f : fractions) EXPECT_LE(f, 1.0);
  ASSERT_TRUE(result_.ok()) << result_.error().text();
  EXPECT_NEAR(*result_, 30 * 60000 / 6.0, 1e-6);
}

TEST_F(ManualMeasure, CancellingAfterThreeSecondsRatesFromTheMark) {
  start();
  add(50000);
  for (int i = 1; i <= 10; ++i) tick();
  for (int i = 11; i <= 15; ++i) {
    add(20000);
    tick();
  }
  ctx_.cancel();
  finish();
  ASSERT_TRUE(result_.ok());
  EXPECT_NEAR(*result_, 100000 / 1.0, 1e-6);
}

TEST(Measure, TransfersThatEndEarlyEndTheLoopAndCountTheWholeTime) {
  ManualClock clock;
  core::Latch go;
  Result<double> result = Error("");
  std::thread runner([&] {
    result = measure(
        Context::background(), nullptr,
        [&](const Context& c, const AddBytes& add) {
          go.wait(c, 1h);
          add(1000);
        },
        clock);
  });
  ASSERT_TRUE(clock.waitForSleepers(1, Context::background().withTimeout(30s)));
  clock.advance(200ms);
  ASSERT_TRUE(clock.waitForSleepers(1, Context::background().withTimeout(30s)));
  go.set();
  runner.join();
  ASSERT_TRUE(result.ok());
  EXPECT_NEAR(*result, 4000 / 0.2, 1e-6);
}

TEST(Measure, NothingReceivedIsAnError) {
  ManualClock clock;
  auto r = measure(
      Context::background(), nullptr, [](const Context&, const AddBytes&) {}, clock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "замер не получил данных");
}

// Transfers that take a while to wind down once cancelled have all ended, and added their last
// bytes, before the result comes back: none is left to touch the measurement afterwards.
TEST(Measure, EveryTransferHasEndedWhenItReturns) {
  ManualClock clock;
  std::atomic<int> running{0};
  Context ctx = Context::background().withCancel();
  auto r = measure(
      ctx, nullptr,
      [&](const Context& c, const AddBytes& add) {
        add(10);
        if (++running == 4) ctx.cancel();  // the caller gives up once all four carry data
        c.sleep(1h);
        std::this_thread::sleep_for(20ms);  // a slow teardown of the request
        add(10);
        --running;
      },
      clock);
  EXPECT_EQ(running.load(), 0);
  EXPECT_TRUE(r.ok());
}

// Through the test core against a site that serves each of the four transfers at 5 MB/s.
class SpeedThroughCore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(core_.error(), ""); }
  Endpoints endpoints() const {
    Endpoints ep;
    ep.speedSources = {site_.url("/missing"), site_.url("/file"), site_.url("/missing")};
    ep.speedUpload = site_.url("/__up");
    return ep;
  }

  testsupport::SpeedSite site_{5e6};
  testsupport::SocksCore core_;
};

// How near the rate comes to the site's 20 MB/s on a given machine is a benchmark's business,
// and the report schedule is checked on the manual clock above; through the real core the
// measurement takes the answering source, reports up to the end, and never rates far above
// what was served.
TEST_F(SpeedThroughCore, DownloadMeasuresTheSourceThatAnswers) {
  std::vector<double> fractions;
  auto r = SpeedDownload(
      Context::background().withTimeout(kHangGuard), core_.port(),
      [&](double, double f) { fractions.push_back(f); }, endpoints());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_GT(*r, 0);
  EXPECT_LT(*r, 20e6 * 1.15);
  EXPECT_EQ(site_.hits("/missing"), 1);
  EXPECT_EQ(site_.hits("/file"), 5);  // the choice, then the four transfers
  EXPECT_EQ(site_.lastHeader("Accept-Encoding"), "identity");
  ASSERT_FALSE(fractions.empty());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

TEST_F(SpeedThroughCore, DownloadWithoutASourceFails) {
  Endpoints ep = endpoints();
  ep.speedSources = {site_.url("/missing"), site_.url("/missing"), site_.url("/missing")};
  auto r = SpeedDownload(Context::background(), core_.port(), nullptr, ep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "источники для замера недоступны через этот сервер");
  EXPECT_EQ(site_.hits("/missing"), 3);
}

TEST_F(SpeedThroughCore, UploadSendsEndlessZeroBodiesUntilTheEnd) {
  int reports = 0;
  auto ctx = Context::background().withCancel();
  auto r = SpeedUpload(
      ctx, core_.port(),
      [&](double, double f) {
        // Cut short at 3 s, as a cancelled test is.
        if (++reports == 15) ctx.cancel();
        EXPECT_LE(f, 0.4);
      },
      endpoints());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_GT(*r, 0);
  EXPECT_EQ(site_.hits("/__up"), 4);
  EXPECT_EQ(site_.lastHeader("Content-Type"), "application/octet-stream");
  EXPECT_EQ(site_.lastHeader("Transfer-Encoding"), "chunked");
}

}  // namespace
}  // namespace tw::probe
