/*
 * Runs the connection probes against loopback servers and checks their results, error texts and
 * time limits. Stands holds an HTTP server with one path per kind of answer, and its endpoints()
 * points a probe at those paths; a test then replaces the fields it cares about and passes the
 * result on. A port argument of 0 makes a probe connect directly, and a port above 0 sends it
 * through the SOCKS proxy there. The shared counter checkHits tells how many requests a probe
 * made, so tests reset it between measurements. Dead ports and raw socket servers supply the
 * refusals, stalls and cut downloads.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "probe/probe.h"
#include "probe/probe_internal.h"
#include "probe/tls_standin.h"
#include "support/support.h"
#include "util/channel.h"
#include "util/text.h"

namespace tw::probe {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpStandIn;
using testsupport::RawServer;
using testsupport::Socks5Server;

Duration ms(int n) {
  return std::chrono::milliseconds(n);
}

bool has(const std::string& text, std::string_view part) {
  return contains(text, part);
}

// Stand-ins for every outside address the probes use.
struct Stands {
  // Atomic because the handlers raise it on the server's threads while a test reads it. It is
  // declared before web so that it outlives the server whose handlers use it.
  std::atomic<int> checkHits{0};
  // The handlers keep this, so the object must stay where it was built; the atomic member already
  // rules out copying and moving it.
  HttpStandIn web{[this](httplib::Server& s) {
    s.Get("/generate_204", [this](const httplib::Request&, httplib::Response& r) {
      checkHits++;
      r.status = 204;
    });
    s.Get("/ok200", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("fine", "text/plain");
    });
    // The target would answer 204, so a probe that followed the redirect would report success. The
    // tests expect the 301 itself, which shows that it is not followed.
    s.Get("/moved", [](const httplib::Request&, httplib::Response& r) {
      r.status = 301;
      r.set_header("Location", "/generate_204");
    });
    s.Get("/first-only", [this](const httplib::Request&, httplib::Response& r) {
      // Just the request that finds the counter at 0 gets 204, so a test must reset checkHits
      // before using this path.
      r.status = checkHits++ == 0 ? 204 : 500;
    });
    s.Get("/big", [](const httplib::Request& q, httplib::Response& r) {
      // "identity" asks for an uncompressed body, so the bytes received are the bytes counted.
      // These checks run inside the handler and fail the test that made the request.
      EXPECT_EQ(q.get_header_value("Accept-Encoding"), "identity");
      EXPECT_TRUE(startsWith(q.get_header_value("User-Agent"), "Mozilla/5.0"));
      r.set_content(std::string(150000, 'd'), "application/octet-stream");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    // The country code is in lower case and there is an unknown field, so the tests also show that
    // the code is raised to "NL" and the extra field does no harm. The lang check shows that the
    // query part of the address is kept.
    s.Get("/geo", [](const httplib::Request& q, httplib::Response& r) {
      EXPECT_EQ(q.get_param_value("lang"), "ru");
      r.set_content(R"({"success":true,"ip":"203.0.113.9","country":"Нидерланды",)"
                    R"("city":"Амстердам","country_code":"nl","extra":1})",
                    "application/json");
    });
    s.Get("/geo-city", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"success":true,"ip":"203.0.113.9","city":"Амстердам"})",
                    "application/json");
    });
    s.Get("/geo-fail", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"success":false,"ip":"203.0.113.9"})", "application/json");
    });
    s.Get("/geo-noip", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"success":true,"ip":""})", "application/json");
    });
    s.Get("/geo-bad", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html>", "text/html");
    });
    s.Get("/error500", [](const httplib::Request&, httplib::Response& r) { r.status = 500; });
  }};

  Endpoints endpoints() const {
    Endpoints ep;
    ep.checkPage = web.url("/generate_204");
    // The 404 source stands first, so a throughput check succeeds only if it moves on to the
    // second source.
    ep.throughput = {web.url("/missing"), web.url("/big")};
    // Emptied so that a test reaches no real site or resolver unless it fills these lists with its
    // own addresses.
    ep.directSites = {};
    ep.directResolvers = {};
    ep.geo = web.url("/geo?lang=ru");
    return ep;
  }
};

// "127.0.0.1:port" of a port that refuses connections while `dead` lives.
std::string hostPort(const testsupport::DeadPort& dead) {
  return "127.0.0.1:" + std::to_string(dead.port());
}

// A server that takes the connection and never answers; `arrived` hears of each connection.
RawServer silent(Channel<int>* arrived = nullptr) {
  return RawServer([arrived](int fd) {
    if (arrived) arrived->trySend(fd);
    char buf[512];
    // Reads and drops whatever comes until the client closes or the connection fails. Returning
    // sooner would end the connection, and the probe would see a cut instead of silence.
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
}

// The cases show that the smallest sample does not always win: {10, 30, 25} gives 25, yet {10, 15,
// 19} and {10, 30} give 10. No samples give 0.
TEST(Best, PicksTheWarmSample) {
  struct Case {
    std::vector<int> samples;
    int best;
  } cases[] = {
      {{}, 0}, {{10, 30, 25}, 25}, {{10, 15, 19}, 10}, {{10, 30}, 10}, {{40, 10, 100, 12}, 12},
  };
  for (const auto& c : cases) {
    std::vector<Duration> d;
    for (int s : c.samples) d.push_back(ms(s));
    EXPECT_EQ(Best(d), ms(c.best));
  }
}

TEST(Check, StatusRulesDirectAndThroughSocks) {
  Stands st;
  Endpoints ep = st.endpoints();
  Socks5Server socks;
  for (int port : {0, socks.port()}) {
    auto ctx = Context::background();
    EXPECT_TRUE(HTTP204(ctx, "", port, 2s, ep).ok()) << port;  // the default check page
    EXPECT_TRUE(HTTP204(ctx, st.web.url("/ok200"), port, 2s, ep).ok());
    auto moved = HTTP204(ctx, st.web.url("/moved"), port, 2s, ep);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().text(), "проверка интернета вернула HTTP 301");
    // Two extra samples are asked for, but an error on the first request is returned at once.
    auto failed = Latency(ctx, st.web.url("/error500"), port, 2s, 2, ep);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "проверка интернета вернула HTTP 500");
  }
  // Three HTTP204 calls and one Latency call that ended at its first request make four
  // connections; the direct pass adds none.
  EXPECT_EQ(socks.targets().size(), 4u) << "port above 0 goes through the SOCKS port";
}

TEST(Latency, ExtraSamplesAndFailedExtras) {
  Stands st;
  Endpoints ep = st.endpoints();
  auto ctx = Context::background();
  // The fifth argument counts the samples beyond the first, so 0 still makes one request, and 3
  // further down makes four.
  auto none = Latency(ctx, "", 0, 2s, 0, ep);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(st.checkHits.load(), 1);
  EXPECT_GT(*none, Duration::zero());

  st.checkHits = 0;
  auto some = Latency(ctx, "", 0, 2s, 3, ep);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(st.checkHits.load(), 4);

  st.checkHits = 0;  // the extra probes all fail: the first sample stands
  auto firstOnly = Latency(ctx, st.web.url("/first-only"), 0, 2s, 3, ep);
  ASSERT_TRUE(firstOnly.ok()) << firstOnly.error().text();
  // The three extras were all sent although each got a 500, so a failed extra does not stop the
  // rest.
  EXPECT_EQ(st.checkHits.load(), 4);
}

TEST(Probes, TransportErrorsCarryTheClassifiedWords) {
  Stands st;
  Endpoints ep = st.endpoints();
  auto ctx = Context::background();
  testsupport::DeadPort dead;
  auto refused = HTTP204(ctx, "http://" + hostPort(dead) + "/", 0, 2s, ep);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(has(refused.error().text(), "connection refused")) << refused.error().text();

  auto quiet = silent();
  auto start = Clock::now();
  auto timedOut =
      HTTP204(ctx, "http://127.0.0.1:" + std::to_string(quiet.port()) + "/", 0, 300ms, ep);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(has(timedOut.error().text(), "timeout")) << timedOut.error().text();
  // The bound is far above the 300 ms limit to allow for a slow machine, and still catches a probe
  // that ignores its time-out.
  EXPECT_LT(Clock::now() - start, 5s);

  // The empty address stands for the check page, which does answer, so the refusal can only come
  // from the proxy port.
  auto noProxy = HTTP204(ctx, "", dead.port(), 2s, ep);  // a SOCKS port nothing listens on
  ASSERT_FALSE(noProxy.ok());
  EXPECT_TRUE(has(noProxy.error().text(), "connection refused")) << noProxy.error().text();
}

TEST(Probes, CancellationEndsAWaitingProbe) {
  Stands st;
  Channel<int> arrived(4);
  auto quiet = silent(&arrived);
  auto ctx = Context::background().withCancel();
  // Cancels from a second thread, because Latency blocks this one. Waiting for the arrival first
  // makes sure that a probe in progress is cancelled and not one that has yet to connect.
  std::thread canceller([&] {
    arrived.receive();  // the probe is connected and waits for its answer
    ctx.cancel();
  });
  auto start = Clock::now();
  auto r = Latency(ctx, "http://127.0.0.1:" + std::to_string(quiet.port()) + "/", 0, 30s, 3,
                   st.endpoints());
  arrived.close();  // frees the canceller should the probe have failed before connecting
  canceller.join();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kCancelledCode)) << r.error().text();
  EXPECT_LT(Clock::now() - start, 10s);  // far below the 30 s time-out
}

TEST(Throughput, SourcesInOrderAndTheErrorsOfAShortDownload) {
  Stands st;
  Endpoints ep = st.endpoints();
  auto ctx = Context::background();
  EXPECT_TRUE(VerifyThroughput(ctx, 0, 5s, ep).ok()) << "the 404 source is skipped";

  // With no time at all the check must fail with the time-out text, although the second source
  // would work.
  auto used = VerifyThroughput(ctx, 0, Duration::zero(), ep);
  ASSERT_FALSE(used.ok());
  EXPECT_EQ(used.error().text(), "проверка скорости не прошла: истекло время ожидания");

  ep.throughput = {st.web.url("/missing")};
  auto missing = VerifyThroughput(ctx, 0, 5s, ep);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "проверка скорости не прошла: HTTP 404");

  // A source that sends a little and then stalls is throttling.
  RawServer trickle([](int fd) {
    char buf[2048];
    (void)recv(fd, buf, sizeof buf, 0);
    // Announces 100000 bytes and sends 1000, so the client goes on waiting for the rest.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 't');
    (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    while (recv(fd, buf, sizeof buf, 0) > 0) {  // the rest never comes: wait for the client
    }
  });
  auto url = "http://127.0.0.1:" + std::to_string(trickle.port()) + "/";
  auto slow = downloadAtLeast(ctx, url, 100000, 0, 500ms, ep);
  ASSERT_FALSE(slow.ok());
  // The count covers the body alone: 1000 bytes, without the header, in the 500 ms allowed.
  EXPECT_EQ(slow.error().text(), "дросселирование: 1000 Б за 0.5s");

  // A source that closes early cut the download short.
  RawServer early([](int fd) {
    char buf[2048];
    (void)recv(fd, buf, sizeof buf, 0);
    // Here the handler returns after 500 of the 100000 announced bytes, which closes the
    // connection well before the 3 s limit. That is what tells this case from the stalled one
    // above.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(500, 'e');
    (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  });
  auto cut = downloadAtLeast(ctx, "http://127.0.0.1:" + std::to_string(early.port()) + "/", 100000,
                             0, 3s, ep);
  ASSERT_FALSE(cut.ok());
  // Only the start is compared, since the transport's own error text follows the colon.
  EXPECT_TRUE(startsWith(cut.error().text(), "докачано лишь 500 Б из 100000: "))
      << cut.error().text();
}

TEST(ExitInfo, AnswersOfTheGeolocationService) {
  Stands st;
  Endpoints ep = st.endpoints();
  auto ctx = Context::background();
  auto full = FetchExitInfo(ctx, 0, 2s, ep);
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(*full, (ExitInfo{"203.0.113.9", "NL", "Нидерланды, Амстердам"}));

  ep.geo = st.web.url("/geo-city");
  // Without a country the place is the city alone, with no leading comma.
  EXPECT_EQ(FetchExitInfo(ctx, 0, 2s, ep)->Location, "Амстердам");

  // Either flaw is enough to reject an answer: "success" is false though an address is given, or
  // "success" is true with an empty address. The error names the host of the geolocation address,
  // here 127.0.0.1.
  for (const char* path : {"/geo-fail", "/geo-noip"}) {
    ep.geo = st.web.url(path);
    auto r = FetchExitInfo(ctx, 0, 2s, ep);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().text(), "127.0.0.1 не определил адрес");
  }
  ep.geo = st.web.url("/error500");
  EXPECT_EQ(FetchExitInfo(ctx, 0, 2s, ep).error().text(), "HTTP 500");
  ep.geo = st.web.url("/geo-bad");
  EXPECT_FALSE(FetchExitInfo(ctx, 0, 2s, ep).ok());
}

TEST(DirectInternet, AnyAnswerCounts) {
  Stands st;
  probetest::TlsStandIn tls;
  auto ctx = Context::background();
  Endpoints ep = st.endpoints();
  testsupport::DeadPort deadPort;
  std::string dead = hostPort(deadPort);

  // The other site and the resolver refuse connections, so the result rests on the 500 answer
  // alone.
  ep.directSites = {st.web.url("/error500"), "http://" + dead + "/"};
  ep.directResolvers = {dead};
  EXPECT_TRUE(DirectInternet(ctx, 2s, ep)) << "a 500 answer is an answer";

  ep.directSites = {st.web.url("/moved")};
  EXPECT_TRUE(DirectInternet(ctx, 2s, ep)) << "a redirect is an answer";

  ep.directSites = {"http://" + dead + "/"};
  ep.directResolvers = {dead, "127.0.0.1:" + std::to_string(tls.port())};
  // Only the TLS stand-in can answer here.
  EXPECT_TRUE(DirectInternet(ctx, 5s, ep)) << "a TLS handshake is an answer";

  auto quiet = silent();
  // The quiet server accepts connections but says nothing, so this also shows that a connection
  // without an answer does not count, for sites and resolvers alike.
  ep.directSites = {"http://" + dead + "/", "http://127.0.0.1:" + std::to_string(quiet.port())};
  ep.directResolvers = {dead, "127.0.0.1:" + std::to_string(quiet.port())};
  auto start = Clock::now();
  EXPECT_FALSE(DirectInternet(ctx, 400ms, ep));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(DirectInternet, TlsReachNeedsAHandshake) {
  probetest::TlsStandIn tls;
  auto ctx = Context::background();
  EXPECT_TRUE(tlsReachable(ctx, "127.0.0.1:" + std::to_string(tls.port()), 5s));
  Stands st;  // plain HTTP does not complete a TLS handshake
  EXPECT_FALSE(tlsReachable(ctx, "127.0.0.1:" + std::to_string(st.web.port()), 1s));
  testsupport::DeadPort dead;
  EXPECT_FALSE(tlsReachable(ctx, hostPort(dead), 1s));
  // An address without a port is reported as unreachable.
  EXPECT_FALSE(tlsReachable(ctx, "no port", 1s));
}

TEST(DirectHosts, HostsOfTheDirectSites) {
  Endpoints ep;
  // The expected list shows the rules: user name, port and path are dropped, the brackets of an
  // IPv6 address are removed, an entry that is not an address is skipped, and the order is kept.
  ep.directSites = {"https://ya.ru/", "https://user@vk.com:8443/x", "not an address",
                    "https://[2001:db8::1]/"};
  EXPECT_EQ(DirectHosts(ep), (std::vector<std::string>{"ya.ru", "vk.com", "2001:db8::1"}));
  // Without an argument the built-in sites are used, so this count changes with that list.
  EXPECT_EQ(DirectHosts().size(), 3u);
}

// Probes through a real core's SOCKS port: the test core relays to the loopback stand-ins.
TEST(ThroughCore, LatencyAndExitLookupThroughTheTestCore) {
  testsupport::TempDir dir;
  auto bundle = testsupport::TestCoreBundle();
  core::Files files(dir.file("core"), bundle);
  core::Process proc(files);
  int socks = core::FreePort(23080);
  std::string config = R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1",)"
                       R"("port":)" +
                       std::to_string(socks) +
                       R"(}],"outbounds":[{"tag":"proxy","protocol":"freedom"}]})";
  dir.write("config.json", config);
  ASSERT_TRUE(proc.Start(dir.file("config.json")).ok());
  // The probes must wait for this: until the core listens, its port refuses connections.
  ASSERT_TRUE(proc.AwaitReady(Context::background(), socks, 10s)) << proc.FailureReason();

  Stands st;
  Endpoints ep = st.endpoints();
  auto ctx = Context::background();
  auto lat = Latency(ctx, "", socks, 3s, 2, ep);
  ASSERT_TRUE(lat.ok()) << lat.error().text();
  // One first sample and two extras.
  EXPECT_EQ(st.checkHits.load(), 3);
  auto exit = FetchExitInfo(ctx, socks, 3s, ep);
  ASSERT_TRUE(exit.ok()) << exit.error().text();
  EXPECT_EQ(exit->CountryCode, "NL");
  EXPECT_TRUE(VerifyThroughput(ctx, socks, 5s, ep).ok());

  proc.Stop();
  auto gone = HTTP204(ctx, "", socks, 1s, ep);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(has(gone.error().text(), "connection refused")) << gone.error().text();
}

}  // namespace
}  // namespace tw::probe
