// Network-mode detection and the direct address against loopback stand-ins: sites that answer in
// any way, sites that refuse, a site that fails once and then answers, IP-echo services.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "netmode/netmode.h"
#include "support/netio.h"
#include "support/support.h"
#include "util/clock.h"

namespace tw::netmode {
namespace {

using namespace std::chrono_literals;
using testsupport::DeadPort;
using testsupport::HttpStandIn;
using testsupport::RawServer;

Context hangGuard() {
  return Context::background().withTimeout(60s);
}

// A site whose first connection is closed without an answer and whose later ones get 204.
class FlakySite {
 public:
  FlakySite()
      : raw_([this](int fd) {
          if (seen_++ == 0) return;
          char buf[1024];
          (void)recv(fd, buf, sizeof buf, 0);
          const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
          testsupport::writeFull(fd, answer.data(), answer.size());
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(raw_.port()) + "/"; }
  int connections() const { return seen_; }

 private:
  std::atomic<int> seen_{0};
  RawServer raw_;
};

// The sites every case picks from: one that answers 200, one that redirects, one that fails with
// 500, and one that refuses connections.
struct Sites {
  HttpStandIn web{[](httplib::Server& s) {
    s.Get("/ok", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "https://elsewhere.invalid/");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& r) { r.status = 500; });
  }};
  DeadPort dead;

  std::string of(char kind, FlakySite& flaky) const {
    switch (kind) {
      case 'o':
        return web.url("/ok");
      case 'm':
        return web.url("/moved");
      case 'b':
        return web.url("/broken");
      case 'f':
        return flaky.url();
      default:
        return "http://127.0.0.1:" + std::to_string(dead.port()) + "/";
    }
  }
  // One address per letter: o answers, m redirects, b fails with 500, f fails once, x refuses.
  std::vector<std::string> list(std::string_view kinds, FlakySite& flaky) const {
    std::vector<std::string> out;
    for (char k : kinds) out.push_back(of(k, flaky));
    return out;
  }
};

struct DetectCase {
  const char* name;
  const char* foreign;
  const char* domestic;
  std::string_view mode;
  int flakyConnections;  // how often the flaky site was asked, when the case has one
};

TEST(Detect, TellsTheNetworkByWhatAnswersDirectly) {
  const DetectCase cases[] = {
      {"any answer abroad, even a redirect", "xxxmxx", "xxxxxxxx", kNormal, 0},
      {"an error status abroad still answers", "bxxxxx", "xxxxxxxx", kNormal, 0},
      {"the second pass reaches a first site that failed", "xfxxxx", "xxxxxxxx", kNormal, 2},
      {"only the first two are asked again", "xxfxxx", "ooxxxxxx", kWhitelist, 1},
      {"nothing abroad, two at home", "xxxxxx", "xxoxxbxx", kWhitelist, 0},
      {"nothing abroad, one at home", "xxxxxx", "xxxxxxxo", kUnknown, 0},
      {"nothing at all", "xxxxxx", "xxxxxxxx", kUnknown, 0},
  };
  Sites sites;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlakySite flaky;
    probe::Endpoints ep;
    ep.foreignSites = sites.list(c.foreign, flaky);
    ep.domesticSites = sites.list(c.domestic, flaky);
    ManualClock clock;
    auto detected =
        std::async(std::launch::async, [&] { return Detect(Context::background(), clock, ep); });
    if (c.mode != kNormal) {
      // Sites at home are asked only after a pause on the clock.
      ASSERT_TRUE(clock.waitForSleepers(1, hangGuard()));
      EXPECT_EQ(detected.wait_for(0s), std::future_status::timeout);
      clock.advance(1500ms);
    }
    ASSERT_EQ(detected.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(detected.get(), c.mode);
    EXPECT_EQ(flaky.connections(), c.flakyConnections);
    EXPECT_EQ(clock.sleepers(), 0u) << "the domestic task outlived the detection";
  }
}

TEST(Detect, ACancelledDetectionEndsAtOnce) {
  Sites sites;
  FlakySite flaky;
  probe::Endpoints ep;
  ep.foreignSites = sites.list("xxxxxx", flaky);
  ep.domesticSites = sites.list("oooooooo", flaky);
  ManualClock clock;
  Context ctx = Context::background().withCancel();
  auto detected = std::async(std::launch::async, [&] { return Detect(ctx, clock, ep); });
  ASSERT_TRUE(clock.waitForSleepers(1, hangGuard()));
  ctx.cancel();
  ASSERT_EQ(detected.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(detected.get(), kUnknown);
  EXPECT_EQ(sites.web.requests(), 0) << "sites at home were asked after the cancel";
}

TEST(Count, StopsTheOthersOnceEnoughAnswered) {
  Sites sites;
  // A site that takes the connection and never answers; its request would run for the whole
  // time-out unless the answer of the other site stopped it.
  RawServer silent([](int fd) {
    char buf[512];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  std::vector<std::string> addresses{"http://127.0.0.1:" + std::to_string(silent.port()) + "/",
                                     sites.web.url("/ok")};
  auto start = Clock::now();
  EXPECT_EQ(count(Context::background(), addresses, 100s, 1, {}), 1);
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(
      count(Context::background(), {sites.web.url("/ok"), sites.web.url("/moved")}, 10s, 5, {}), 2);
  EXPECT_EQ(count(Context::background(), {}, 10s, 1, {}), 0);
}

TEST(DirectIP, TakesTheFirstServiceThatAnswersAnAddress) {
  std::atomic<int> agentsRight{0};
  HttpStandIn echo([&](httplib::Server& s) {
    auto reply = [&](httplib::Response& r, int status, const std::string& body,
                     const httplib::Request& q) {
      agentsRight += q.get_header_value("User-Agent") == "curl/8.5.0";
      r.status = status;
      r.set_content(body, "text/plain");
    };
    s.Get("/busy", [=](const httplib::Request& q, httplib::Response& r) {
      reply(r, 503, "203.0.113.1", q);
    });
    s.Get("/quoted", [=](const httplib::Request& q, httplib::Response& r) {
      reply(r, 200, "\"203.0.113.7\"\n", q);
    });
    s.Get("/page", [=](const httplib::Request& q, httplib::Response& r) {
      reply(r, 200, "<html>203.0.113.8</html>", q);
    });
    s.Get("/v6", [=](const httplib::Request& q, httplib::Response& r) {
      reply(r, 200, " 2001:DB8:0:0:0:0:0:1\r\n", q);
    });
  });
  DeadPort dead;
  std::string refused = "http://127.0.0.1:" + std::to_string(dead.port()) + "/";
  struct Case {
    std::vector<std::string> services;
    const char* address;
  } cases[] = {
      {{echo.url("/busy"), echo.url("/quoted"), echo.url("/v6")}, "203.0.113.7"},
      {{refused, echo.url("/page"), echo.url("/v6")}, "2001:db8::1"},
      {{refused, echo.url("/busy"), echo.url("/page")}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    probe::Endpoints ep;
    ep.ipEcho = c.services;
    EXPECT_EQ(DirectIP(Context::background(), ep), c.address) << c.services.size();
  }
  EXPECT_EQ(agentsRight, echo.requests());

  Context done = Context::background().withCancel();
  done.cancel();
  probe::Endpoints ep;
  ep.ipEcho = {echo.url("/quoted")};
  int before = echo.requests();
  EXPECT_EQ(DirectIP(done, ep), "");
  EXPECT_EQ(echo.requests(), before);
}

}  // namespace
}  // namespace tw::netmode
