// The test core as the engine's tests will use it: run through Process from a core folder,
// with real SOCKS5 and HTTP inbounds, routing-rule hit lines, byte counters and observatory
// entries on "/debug/vars", and its faults.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>

#include "core/process.h"
#include "ojson/ojson.h"
#include "support/support.h"
#include "util/http.h"
#include "util/text.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;
using testsupport::FreeLoopbackPort;

// Starts a test core as a child process on loopback ports and lets each test observe it from
// outside. A test calls start(), which writes the configuration and launches the core, then
// usually ready(), and only then sends requests through the inbounds. Evidence comes back two
// ways: output lines, gathered by a callback under a mutex and awaited by logged(), and the
// metrics page, fetched afresh by vars() and counter(). Tests of early exits skip ready() and wait
// on the process's Done() instead.
struct Running {
  testsupport::TempDir tmp;
  MemoryBundle bundle = testsupport::TestCoreBundle();
  Files files{tmp.file("core"), bundle};
  int socks = FreeLoopbackPort(), httpIn = FreeLoopbackPort(), metrics = FreeLoopbackPort();
  std::mutex mu;
  std::condition_variable lineCame;
  std::vector<std::string> lines;
  // Declared last so that it is destroyed first: its line callback uses mu, lineCame and lines.
  std::unique_ptr<Process> core;

  // Starts the core on a configuration with the three usual outbounds and the given extras.
  ::testing::AssertionResult start(const std::string& faults = "{}",
                                   const std::string& rules = "[]") {
    const std::string config =
        R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)" +
        std::to_string(socks) +
        R"(},{"tag":"http-in","protocol":"http","listen":"127.0.0.1","port":)" +
        std::to_string(httpIn) +
        R"(}],"outbounds":[{"tag":"proxy","protocol":"vless"},{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],)"
        R"("dns":{"hosts":{"check.test":"127.0.0.1","direct.test":"127.0.0.1"}},)"
        R"("observatory":{"subjectSelector":["proxy"]},)"
        R"("metrics":{"tag":"tarnwick-metrics","listen":"127.0.0.1:)" +
        std::to_string(metrics) + R"("},"routing":{"rules":)" + rules + R"(},"testcore":)" +
        faults + "}";
    // Must come before the write below, which needs the core folder to exist.
    if (auto st = files.EnsureExtracted(); !st.ok())
      return ::testing::AssertionFailure() << st.error().text();
    std::ofstream(files.Dir() + "/config.json") << config;
    core = std::make_unique<Process>(files, 40, [this](const std::string& l) {
      {
        // The lock ends before the notify, so a woken waiter does not run straight into a held
        // mutex.
        std::lock_guard lock(mu);
        lines.push_back(l);
      }
      lineCame.notify_all();
    });
    if (auto st = core->Start("config.json"); !st.ok())
      return ::testing::AssertionFailure() << st.error().text();
    return ::testing::AssertionSuccess();
  }
  // The runner's readiness: the SOCKS inbound accepts connections.
  ::testing::AssertionResult ready() {
    if (core->AwaitReady(Context::background(), socks, 10s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << core->FailureReason();
  }
  // Waits for an output line that holds part.
  bool logged(const std::string& part) {
    std::unique_lock lock(mu);
    // The predicate runs before the first wait and scans every line so far, so a line that came
    // before the call counts too. It returns false after 10 seconds without a match.
    return lineCame.wait_for(lock, 10s, [&] {
      for (const auto& l : lines)
        if (contains(l, part)) return true;
      return false;
    });
  }
  Result<http::Response> viaSocks(const std::string& url, int timeoutMs = 10000) {
    http::Options o;
    o.socksPort = socks;
    o.timeout = std::chrono::milliseconds(timeoutMs);
    // Asking for identity keeps the body uncompressed, so the byte counters can be compared with
    // its plain size.
    return http::Client(o).get(Context::background(), url, {{"Accept-Encoding", "identity"}});
  }
  // The metrics page.
  Result<ojson::Object> vars() {
    auto r = http::Client().get(Context::background(),
                                "http://127.0.0.1:" + std::to_string(metrics) + "/debug/vars");
    if (!r) return r.error();
    return ojson::DecodeObject(r->body);
  }
  // A byte counter of the metrics page, or -1 when there is none.
  int64_t counter(const std::string& tag, const char* dir) {
    // A failed fetch and a missing object or field all give -1, which keeps "no counter" distinct
    // from a counter that stands at 0.
    auto v = vars();
    if (!v) return -1;
    const ojson::Object* stats = ojson::ObjectOf(*v, "stats");
    const ojson::Object* out = stats ? ojson::ObjectOf(*stats, "outbound") : nullptr;
    const ojson::Object* t = out ? ojson::ObjectOf(*out, tag) : nullptr;
    return t ? ojson::Int64(*t, dir, -1) : -1;
  }
};

// The observatory entry of an outbound on the metrics page, or null.
const ojson::Object* observed(const ojson::Object& vars, const std::string& tag) {
  // The result points into vars, so the caller must keep that object alive while using it.
  const ojson::Object* obs = ojson::ObjectOf(vars, "observatory");
  return obs ? ojson::ObjectOf(*obs, tag) : nullptr;
}

// An entry's "alive" flag, or none when it has no such flag.
std::optional<bool> alive(const ojson::Object& entry) {
  const ojson::Value* v = ojson::Find(entry, "alive");
  if (!v || !v->isBool()) return std::nullopt;
  return v->asBool();
}

// Serves a fixed body of 5000 bytes, the size the byte counter checks rely on.
testsupport::HttpStandIn site() {
  return testsupport::HttpStandIn([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'b'), "text/plain");
    });
  });
}

TEST(TestCore, RoutesLogsRuleHitsAndCountsBytesPerOutbound) {
  auto web = site();
  Running r;
  ASSERT_TRUE(r.start(
      "{}", R"([{"ruleTag":"tw:direct","domain":["domain:direct.test"],"outboundTag":"direct"},
                {"ruleTag":"tw:block","domain":["full:blocked.test"],"outboundTag":"block"}])"));
  ASSERT_TRUE(r.ready());
  const std::string port = std::to_string(web.port());

  // No rule matches check.test, so its traffic is expected on "proxy". The downlink check is a
  // minimum because response headers may be counted on top of the 5000 body bytes.
  auto viaProxy = r.viaSocks("http://check.test:" + port + "/");
  ASSERT_TRUE(viaProxy.ok()) << viaProxy.error().text();
  EXPECT_EQ(viaProxy->body.size(), 5000u);
  EXPECT_GT(r.counter("proxy", "uplink"), 0);
  EXPECT_GE(r.counter("proxy", "downlink"), 5000);
  // Exactly 0, not -1: the unused outbound must already have a counter.
  EXPECT_EQ(r.counter("direct", "downlink"), 0);

  auto viaDirect = r.viaSocks("http://direct.test:" + port + "/");
  ASSERT_TRUE(viaDirect.ok()) << viaDirect.error().text();
  EXPECT_TRUE(r.logged(
      "Hit route rule: [tw:direct] so taking detour [direct] for [tcp:direct.test:" + port + "]"));
  EXPECT_GE(r.counter("direct", "downlink"), 5000);

  // The blackhole shows up as a connection that ends without a response, so the error must be end
  // of file and not a timeout.
  auto blocked = r.viaSocks("http://blocked.test:" + port + "/");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().is(http::kEofCode)) << blocked.error().text();
  EXPECT_TRUE(r.logged("Hit route rule: [tw:block] so taking detour [block]"));
}

TEST(TestCore, ObservatoryEntriesAndTheirOverride) {
  Running plain;
  ASSERT_TRUE(plain.start());
  ASSERT_TRUE(plain.ready());
  auto v = plain.vars();
  ASSERT_TRUE(v.ok()) << v.error().text();
  const ojson::Object* proxy = observed(*v, "proxy");
  ASSERT_NE(proxy, nullptr) << ojson::Encode(ojson::Value(*v)).valueOr("");
  // alive() returns an optional, so a missing flag equals neither true nor false and fails the
  // check either way.
  EXPECT_EQ(alive(*proxy), true);
  EXPECT_GT(ojson::Int64(*proxy, "delay", 0), 0);
  // The observatory's selector names only "proxy", so "direct" must have no entry.
  EXPECT_EQ(observed(*v, "direct"), nullptr);

  Running dead;
  ASSERT_TRUE(dead.start(R"({"observatory":{"proxy":{"alive":false,"delay":0}}})"));
  ASSERT_TRUE(dead.ready());
  auto w = dead.vars();
  ASSERT_TRUE(w.ok()) << w.error().text();
  const ojson::Object* overridden = observed(*w, "proxy");
  ASSERT_NE(overridden, nullptr) << ojson::Encode(ojson::Value(*w)).valueOr("");
  EXPECT_EQ(alive(*overridden), false);
}

TEST(TestCore, HttpInboundProxiesPlainRequestsAndConnect) {
  auto web = site();
  Running r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.ready());  // the HTTP inbound listens by then too
  // Sends raw bytes in one go and reads until the peer closes or five seconds pass without data.
  // The requests therefore ask for "Connection: close"; otherwise the read could sit until the
  // timeout.
  auto ask = [&](const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(r.httpIn));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string resp;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, size_t(n));
    }
    ::close(fd);
    return resp;
  };
  const std::string host = "127.0.0.1:" + std::to_string(web.port());
  std::string plain =
      ask("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(startsWith(plain, "HTTP/1.1 200")) << plain.substr(0, 100);
  // The inner GET travels in the same send as the CONNECT, so the proxy must pass on bytes that
  // follow the CONNECT header. The reply then holds both status lines, one directly after the
  // other.
  std::string tunnel =
      ask("CONNECT " + host + " HTTP/1.1\r\nHost: " + host +
          "\r\n\r\nGET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(startsWith(tunnel, "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200"))
      << tunnel.substr(0, 100);
}

TEST(TestCore, FaultsOnRequest) {
  {
    Running r;
    ASSERT_TRUE(r.start(R"({"exitAfterMs":200,"exitCode":5})"));
    auto done = r.core->Done();
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(done->waitFor(10s));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.core->FailureReason().rfind("(exit status 5) ", 0), 0u) << r.core->FailureReason();
    auto tail = r.core->Tail();
    ASSERT_GE(tail.size(), 2u);
    EXPECT_TRUE(contains(tail[tail.size() - 2], "core: Xray 25.1.1 started")) << join(tail, "\n");
    EXPECT_TRUE(contains(tail.back(), "testcore: exiting on request")) << join(tail, "\n");
  }
  {
    Running r;
    ASSERT_TRUE(r.start(R"({"stall":true})"));
    ASSERT_TRUE(r.ready());
    // The 300 ms limit keeps the test short, and the timeout code tells a stall from a refused
    // connection.
    auto resp = r.viaSocks("http://127.0.0.1:1/", 300);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().is(http::kTimeoutCode)) << resp.error().text();
  }
  {
    auto web = site();
    Running r;
    ASSERT_TRUE(r.start(R"({"startDelayMs":300,"failTargets":["check.test"]})"));
    ASSERT_TRUE(r.ready());
    // Both names map to the same address and port, so only the failTargets entry can separate the
    // two outcomes.
    EXPECT_FALSE(r.viaSocks("http://check.test:" + std::to_string(web.port()) + "/").ok());
    auto passed = r.viaSocks("http://direct.test:" + std::to_string(web.port()) + "/");
    EXPECT_TRUE(passed.ok()) << passed.error().text();
  }
}

TEST(TestCore, RefusesToStartOnATakenPort) {
  // cpp-httplib lets other sockets share its port: the core must not.
  auto other = site();
  // A pointer to member picks which inbound port to replace; it must be set before start(), which
  // copies the ports into the configuration.
  for (int Running::*taken : {&Running::httpIn, &Running::metrics}) {
    Running r;
    r.*taken = other.port();
    // Starting the process still succeeds; the port conflict appears only later, as its exit.
    ASSERT_TRUE(r.start());
    auto done = r.core->Done();
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(done->waitFor(10s)) << "the core shares port " << other.port();
    EXPECT_EQ(r.core->FailureReason().rfind("(exit status 23) Failed to start: testcore: ", 0), 0u)
        << r.core->FailureReason();
  }
}

TEST(TestCore, NeverLeavesTheMachineUnlessAllowed) {
  Running r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.ready());
  // A documentation address: the test core refuses to dial it, so nothing is sent.
  auto resp = r.viaSocks("http://192.0.2.1/", 2000);
  EXPECT_FALSE(resp.ok());
  // A failed request alone could also be a timeout, so the log line confirms that the dial itself
  // failed. Port 80 comes from the URL's scheme.
  EXPECT_TRUE(r.logged("failed to dial 192.0.2.1:80"));
}

}  // namespace
}  // namespace tw::core
