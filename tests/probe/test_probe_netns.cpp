// Probes in a network namespace whose name server swallows every query, so that a host-name
// lookup hangs for 30 s, far past every time-out here: the probes must still end at their
// time-out or cancellation, and DirectInternet at its first answer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "probe/probe.h"
#include "probe/probe_internal.h"
#include "support/support.h"

namespace tw::probe {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpStandIn;
using testsupport::SilentDns;

constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
// Well below the 30 s a lookup hangs, well above every time-out given.
constexpr auto kHang = 10s;

class HangingResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_ROOT();
    auto made = testsupport::NetNamespace::Create();
    ASSERT_TRUE(made.ok()) << made.error().text();
    ns_ = std::move(*made);
  }

  // Runs fn on a thread inside the namespace, with the swallowing name server in place.
  void inside(const std::function<void(const SilentDns&)>& fn) {
    auto st = ns_->runWithResolvConf(kResolvConf, [&] {
      SilentDns dns;
      ASSERT_TRUE(dns.ok());
      fn(dns);
    });
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

 private:
  std::unique_ptr<testsupport::NetNamespace> ns_;
};

TEST_F(HangingResolver, ACheckEndsAtItsTimeout) {
  inside([](const SilentDns& dns) {
    auto start = Clock::now();
    auto r = HTTP204(Context::background(), "http://portal.example/", 0, 1s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(dns.asked(0ms)) << "the name was never looked up";
    EXPECT_TRUE(r.error().is(http::kTimeoutCode)) << r.error().text();
    EXPECT_LT(Clock::now() - start, kHang);
  });
}

TEST_F(HangingResolver, ACheckEndsAtItsCancellation) {
  inside([](const SilentDns& dns) {
    auto ctx = Context::background().withCancel();
    std::thread canceller([&] {
      dns.asked(std::chrono::duration_cast<std::chrono::milliseconds>(kHang));
      ctx.cancel();  // the lookup is under way
    });
    auto start = Clock::now();
    auto r = HTTP204(ctx, "http://portal.example/", 0, 30s);
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kCancelledCode)) << r.error().text();
    EXPECT_LT(Clock::now() - start, kHang);
  });
}

TEST_F(HangingResolver, TlsReachEndsAtItsTimeout) {
  inside([](const SilentDns& dns) {
    auto start = Clock::now();
    EXPECT_FALSE(tlsReachable(Context::background(), "dns.example:443", 1s));
    EXPECT_TRUE(dns.asked(0ms));
    EXPECT_LT(Clock::now() - start, kHang);
  });
}

TEST_F(HangingResolver, DirectInternetAnswersAtTheFirstSiteThatAnswers) {
  inside([](const SilentDns&) {
    HttpStandIn site([](httplib::Server& s) {
      s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.status = 500; });
    });
    Endpoints ep;
    ep.directSites = {"https://portal.example/", site.url("/")};
    ep.directResolvers = {"dns.example:443"};
    auto start = Clock::now();
    EXPECT_TRUE(DirectInternet(Context::background(), 20s, ep));
    EXPECT_LT(Clock::now() - start, kHang);
  });
}

}  // namespace
}  // namespace tw::probe
