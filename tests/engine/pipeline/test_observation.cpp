// Route hit counters and balancer observation: the counting rules on their own, then fed by
// the test core's real log lines and metrics, as the connection feeds them.
#include <gtest/gtest.h>

#include <fstream>

#include "core/process.h"
#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/internals.h"
#include "engine/observation.h"
#include "engine/pipeline/pipeline_testing.h"
#include "engine/routecheck.h"
#include "support/comma_locale.h"
#include "support/support.h"
#include "util/http.h"
#include "util/text.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using ojson::Value;
using pipeline::testing::parse;
using xrayconf::testing::at;
using xrayconf::testing::compact;

// Builds a dispatcher line the way the core logs it. The detour stands in brackets between the
// rule tag and the destination, and more text follows the last bracket, so a parser that takes the
// second bracket pair or expects the line to end there fails these tests.
std::string hitLine(const std::string& tag, const std::string& dest) {
  return "2024/01/01 10:00:00.000000 [Info] app/dispatcher: Hit route rule: [" + tag +
         "] so taking detour [tarnwick-route-direct] for [" + dest + "] extra";
}

// The network name, the port and the IPv6 brackets go and the rest is lowered. A prefix need not
// be tcp or udp to be dropped: "quic" goes, while the seven letters of "toolong" stay and the text
// comes back whole, port included. Both "-" and an empty text mean no host.
TEST(DestHost, TurnsDestinationsIntoHosts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tcp:Example.COM:443", "example.com"},
      {"udp:[2001:DB8::1]:53", "2001:db8::1"},
      {"203.0.113.5:80", "203.0.113.5"},
      {"-", ""},
      {"", ""},
      {"tcp:Host.Only", "host.only"},
      {"quic:a.b:1", "a.b"},
      {"toolong:x.y:1", "toolong:x.y:1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(destHost(in), want) << in;
}

TEST(RouteHits, CountsHitLinesUnderTheirKeys) {
  RouteHits h;
  // The key ends at the first "#", so "tw:p:ru#vpn#2" counts under "tw:p:ru", and the host is
  // stored in lower case.
  EXPECT_TRUE(h.line(hitLine("tw:p:ru#vpn#2", "tcp:Mail.Example.RU:443")));
  // A hit without a destination still counts for its rule. This line and the next one, whose
  // destination is "-", give "tw:s:1" its 2 hits while its destination list stays empty, so the
  // listed hosts can add up to less than the rule's count.
  EXPECT_TRUE(h.line("[Info] Hit route rule: [tw:s:1] for nothing"));
  EXPECT_TRUE(h.line(hitLine("tw:s:1", "-")));
  // The tag needs text after "tw:", and a foreign tag or a plain detour line is not taken. The
  // false result tells the caller that the line was not counted.
  EXPECT_FALSE(h.line("[Info] Hit route rule: [tw:] so taking detour [x] for [a:1]"));
  EXPECT_FALSE(h.line("[Info] Hit route rule: [other] so taking detour [x] for [a:1]"));
  EXPECT_FALSE(h.line("[Info] taking detour [x] for [a:1]"));
  // With true the counts come back only if they changed since the last copy, so taking a copy has
  // a side effect: the same call a few lines down gives nothing. With false they come back
  // regardless.
  auto snap = h.snapshot(true);
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, (std::map<std::string, int64_t>{{"tw:p:ru", 1}, {"tw:s:1", 2}}));
  EXPECT_EQ(h.destsOf("tw:p:ru"), (std::vector<RouteDest>{{"mail.example.ru", 1}}));
  EXPECT_TRUE(h.destsOf("tw:s:1").empty());
  EXPECT_FALSE(h.snapshot(true));  // nothing changed since
  EXPECT_TRUE(h.snapshot(false));
  // A reset counts as a change: the next snapshot(true) gives an empty map, not nothing, so a
  // listener learns that the old counts are gone. It encodes as {} and not as null.
  h.reset();
  auto empty = h.snapshot(true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(compact(ToJson(*empty)), "{}");
}

TEST(RouteHits, DestinationsArePagedBusiestFirst) {
  RouteHits h;
  // Six lines over five hosts, with c.example twice. The expected order is therefore c with 2
  // hits, then a, b, d and e with one each.
  for (const char* host :
       {"b.example", "a.example", "c.example", "c.example", "d.example", "e.example"})
    h.line(hitLine("tw:u:x#1", std::string("tcp:") + host + ":443"));
  auto all = h.destsOf("tw:u:x");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], (RouteDest{"c.example", 2}));
  EXPECT_EQ(all[1].host, "a.example");  // equal counts by host
  EXPECT_EQ(all[2].host, "b.example");
  EXPECT_EQ(h.page("tw:u:x", 0, 0).items.size(), 5u);      // limit 0: 200
  // A negative offset reads from the start, so -3 still yields all five hosts.
  EXPECT_EQ(h.page("tw:u:x", -3, 5000).items.size(), 5u);  // too big: 200
  // Offset 1 and limit 2 skip c.example and give a and b, in the same order as destsOf.
  EXPECT_EQ(h.page("tw:u:x", 1, 2).items, (std::vector<RouteDest>{all[1], all[2]}));
  // An offset past the end is no error: the total stays 5, so a caller can still page back, and
  // the empty list is written as null in the JSON.
  RouteDestPage past = h.page("tw:u:x", 10, 5);
  EXPECT_EQ(past.total, 5);
  EXPECT_EQ(compact(ToJson(past)), R"({"total":5,"items":null})");
  EXPECT_EQ(compact(ToJson(h.page("tw:u:x", 4, 1))),
            R"({"total":5,"items":[{"host":"e.example","n":1}]})");
}

TEST(RouteHits, StopsTakingNewHostsAtTheBound) {
  RouteHits h;
  // Fills the rule's list exactly to the bound, one hit per host, so the next two lines show what
  // happens to an unknown and to a known host once it is full.
  for (size_t i = 0; i < RouteHits::kMaxHosts; ++i)
    h.line(hitLine("tw:s:k", "tcp:h" + std::to_string(i) + ".example:1"));
  // The new host is left out of the list, yet its hit still counts for the rule. A host already
  // listed goes on counting, so h7.example reaches 2 and the rule's total is kMaxHosts + 2, one
  // more than the listed hosts add up to.
  h.line(hitLine("tw:s:k", "tcp:new.example:1"));
  h.line(hitLine("tw:s:k", "tcp:h7.example:1"));
  auto all = h.destsOf("tw:s:k");
  EXPECT_EQ(all.size(), RouteHits::kMaxHosts);
  EXPECT_EQ(all[0], (RouteDest{"h7.example", 2}));
  EXPECT_EQ(h.snapshot(false)->at("tw:s:k"), int64_t(RouteHits::kMaxHosts) + 2);
}

TEST(BalancerLines, Parse) {
  // The expected values are given by position: tag, detour, alive, delayMs, error, ok. An empty
  // pair of braces stands for a line that is not recognised, with ok false and the other fields at
  // their defaults.
  struct Case {
    const char* line;
    BalancerLine want;
  };
  // Delays are in seconds, with or without the "s", and are rounded to the nearest millisecond:
  // 0.0004 gives 0, 0.0005 gives 1 and 1.2345 gives 1235. A malformed number such as 1.2.3 rejects
  // the whole line, as does a blank tag, and a probe line counts only with its "app/observatory:"
  // prefix. Tags and error texts are trimmed.
  const std::vector<Case> cases = {
      {"app/observatory: the outbound p-a is alive:0.0004s", {"p-a", false, true, 0, "", true}},
      {"app/observatory: the outbound p-a is alive:0.0005", {"p-a", false, true, 1, "", true}},
      {"app/observatory: the outbound p-a is alive:1.2345", {"p-a", false, true, 1235, "", true}},
      {"app/observatory: the outbound p-a is alive:1.2.3", {}},
      {"app/observatory: the outbound p-b is dead:  timeout \t",
       {"p-b", false, false, 0, "timeout", true}},
      {"app/observatory: something else", {}},
      {"[Info] taking detour [ p-a ] for [tcp:x:1]", {"p-a", true, false, 0, "", true}},
      {"[Info] taking detour [  ] for [tcp:x:1]", {}},
      {"the outbound p-a is alive:1", {}},
  };
  // The desktop program runs under the user's locale; the core's numbers keep their point.
  testsupport::CommaLocale comma;
  // Without the comma locale in force the delays above would parse under the point anyway and
  // prove nothing, so the test stops here if it could not be set.
  ASSERT_TRUE(comma.active());
  for (const auto& c : cases) {
    BalancerLine got = parseBalancerLine(c.line);
    EXPECT_EQ(got.ok, c.want.ok) << c.line;
    EXPECT_EQ(got.tag, c.want.tag) << c.line;
    EXPECT_EQ(got.detour, c.want.detour) << c.line;
    EXPECT_EQ(got.alive, c.want.alive) << c.line;
    EXPECT_EQ(got.delayMs, c.want.delayMs) << c.line;
    EXPECT_EQ(got.error, c.want.error) << c.line;
  }
}

TEST(BalancerLines, SwitchReasons) {
  // fresh has never been probed, and deadQuiet failed its probe without a reason, so its text
  // carries no parentheses where dead shows "(timeout)".
  BalancerNode fresh, fast, slow, dead, deadQuiet;
  fast.Probed = slow.Probed = dead.Probed = deadQuiet.Probed = true;
  fast.Alive = slow.Alive = true;
  fast.DelayMs = 10;
  slow.DelayMs = 90;
  dead.Error = "timeout";
  // A null previous node means the session had none yet; the text then describes the new node
  // alone.
  EXPECT_EQ(switchReason(nullptr, fast), "первый узел сессии; отвечает, 10 мс");
  // Whether the nodes answer is judged before their delays: a dead new node or a dead previous one
  // decides the wording, and delays are compared only when both answer.
  EXPECT_EQ(
      switchReason(&fast, dead),
      "выбран узел, который по пробам не отвечает: прежний отвечает, 10 мс; новый не отвечает "
      "(timeout)");
  EXPECT_EQ(switchReason(&deadQuiet, fast),
            "прежний узел перестал отвечать: прежний не отвечает; новый отвечает, 10 мс");
  EXPECT_EQ(switchReason(&slow, fast),
            "новый узел быстрее: прежний отвечает, 90 мс; новый отвечает, 10 мс");
  EXPECT_TRUE(startsWith(switchReason(&fast, slow), "новый узел медленнее прежнего: "));
  EXPECT_TRUE(startsWith(switchReason(&fast, fast), "задержки равны: "));
  // An unprobed previous node has no delay to compare, so the text says that probe data is missing
  // instead of calling the new node faster or slower.
  EXPECT_EQ(switchReason(&fresh, fast),
            "выбор без данных проб: прежний ещё не проверен; новый отвечает, 10 мс");
}

// A configuration with a balancer over two members and a direct outbound.
std::string balancerConfig() {
  // The selector "p-" matches tags by prefix, so p-a and p-b are members and "direct" is not. The
  // two addresses and ports differ so that a mixed-up endpoint shows.
  return R"({"outbounds":[
    {"tag":"p-a","protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,"users":[{"id":"x"}]}]}},
    {"tag":"p-b","protocol":"vless","settings":{"vnext":[{"address":"b.example","port":8443,"users":[{"id":"x"}]}]}},
    {"tag":"direct","protocol":"freedom"}],
    "observatory":{"subjectSelector":["p-"]},
    "routing":{"balancers":[{"tag":"auto","selector":["p-"],"strategy":{"type":"leastPing"}}]}})";
}

// The clock moves only when a test advances it, which makes the time limits below exact. It is
// declared before the store because the store is built on it.
class BalancerTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  BalancerStore store_{clock_};
};

// Probes, log lines and traffic that arrive before the first reset leave no trace. The expected
// JSON also fixes which empty lists are written as [] (nodes) and which as null (switches,
// active).
TEST_F(BalancerTest, BeforeAnyResetOnlyTheEmptyStateExists) {
  store_.observe("p-a", true, 5, "");
  EXPECT_FALSE(store_.onLine("[Info] taking detour [p-a] for [x]").first);
  EXPECT_EQ(store_.onTraffic({{"p-a", 1}}, {{"p-a", 1}}), "");
  // Here true asks for a copy at once, whatever the time since the last one, unlike
  // RouteHits::snapshot(true), which can give nothing. The tests below rely on that when they
  // dereference the result with the clock standing still.
  auto s = store_.snapshot(true);
  ASSERT_TRUE(s);
  EXPECT_EQ(compact(ToJson(*s)),
            R"({"sessionEnabled":false,"strategy":"","configured":0,"currentTag":"",)"
            R"("byTraffic":false,"nodes":[],"switches":null,"startedAt":0,"active":null,)"
            R"("detourLines":0,"probeLines":0,"settings":""})");
}

TEST_F(BalancerTest, ResetTakesTheMembersFromTheConfiguration) {
  store_.reset(balancerConfig(), true);
  auto s = *store_.snapshot(true);
  EXPECT_TRUE(s.SessionEnabled);
  EXPECT_EQ(s.Strategy, "leastPing");
  EXPECT_EQ(s.Configured, 2);
  EXPECT_EQ(s.StartedAt, clock_.unixMillis());
  ASSERT_EQ(s.Nodes.size(), 2u);
  EXPECT_EQ(s.Nodes[0].Endpoint, "a.example:443");
  EXPECT_EQ(s.Nodes[1].Endpoint, "b.example:8443");
  EXPECT_FALSE(s.Nodes[0].Line.empty());
  EXPECT_TRUE(contains(s.Settings, "\n  \"balancers\": [")) << s.Settings;
  EXPECT_TRUE(contains(s.Settings, "\"observatory\"")) << s.Settings;
  // A configuration without balancers and a text that is not JSON both give an empty settings text
  // rather than an error.
  EXPECT_EQ(balancerSettings("{}"), "");
  EXPECT_EQ(balancerSettings("not json"), "");
}

TEST_F(BalancerTest, DetourLinesSwitchAndTellTheSettledNodeOnce) {
  store_.reset(balancerConfig(), true);
  // The direct outbound is no member: ignored.
  EXPECT_FALSE(store_.onLine("taking detour [direct] for [x]").first);
  auto [first, text] = store_.onLine("app/observatory: the outbound p-a is alive:0.010");
  ASSERT_TRUE(first);  // the first copy is due at once
  EXPECT_EQ(first->ProbeLines, 1);
  // One second is past the 700 ms between copies, so the next line's copy is due.
  clock_.advance(1s);
  auto [copy, t1] = store_.onLine("taking detour [p-a] for [tcp:x:1]");
  EXPECT_EQ(t1, "");
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->Switches.size(), 1u);
  EXPECT_EQ(copy->Switches[0].From, "");
  EXPECT_EQ(copy->Switches[0].Reason, "первый узел сессии; отвечает, 10 мс");
  EXPECT_EQ(copy->Nodes[0].Conns, 1);
  // Within 700 ms no copy is given, though something changed.
  EXPECT_FALSE(store_.onLine("taking detour [p-a] for [tcp:x:1]").first);
  // A node has settled once it has carried the traffic for 30 s. p-a was first named at 1 s, so at
  // 31 s it is settled, but as the session's first node it is only remembered.
  clock_.advance(30s);
  EXPECT_EQ(store_.onLine("taking detour [p-a] for [tcp:x:1]").second, "");  // noted silently
  // The switch to p-b at 31 s starts the wait anew: at 60 s only 29 s have passed and nothing is
  // told, at 61 s the text comes, and the line after it stays silent because p-b was already told.
  EXPECT_EQ(store_.onLine("taking detour [p-b] for [tcp:x:1]").second, "");
  clock_.advance(29s);
  EXPECT_EQ(store_.onLine("taking detour [p-b] for [tcp:x:1]").second, "");
  clock_.advance(1s);
  EXPECT_EQ(store_.onLine("taking detour [p-b] for [tcp:x:1]").second,
            "Трафик теперь идёт через b.example:8443");
  EXPECT_EQ(store_.onLine("taking detour [p-b] for [tcp:x:1]").second, "");
  auto s = *store_.snapshot(true);
  // Three lines named p-a and four named p-b. The line for the direct outbound is not in the
  // count.
  EXPECT_EQ(s.DetourLines, 7);
  EXPECT_EQ(s.CurrentTag, "p-b");
  EXPECT_EQ(s.Switches.size(), 2u);
}

TEST_F(BalancerTest, KeepsTheLast200Switches) {
  store_.reset("{}", true);  // no members: every detour tag becomes a node
  // The tags alternate, so each of the 201 lines is a switch, the first one from no node to n0.
  // Dropping that oldest one leaves the switch to n1 in front, and the last line, i = 200, ends on
  // n0.
  for (int i = 0; i < 201; ++i)
    store_.onLine("taking detour [n" + std::to_string(i % 2) + "] for [x]");
  auto s = *store_.snapshot(true);
  ASSERT_EQ(s.Switches.size(), 200u);
  EXPECT_EQ(s.Switches.front().To, "n1");
  EXPECT_EQ(s.Switches.back().To, "n0");
  EXPECT_EQ(s.Nodes.size(), 2u);
}

TEST_F(BalancerTest, NodesSortAliveByDelayFirst) {
  store_.reset(balancerConfig(), true);
  store_.observe("p-a", true, 50, "");
  store_.observe("p-b", true, 20, "");
  // A probe result for a tag outside the configuration adds a node, while a detour line for a
  // non-member is ignored. Being dead, it sorts after both live nodes although its delay is 0.
  store_.observe("extra", false, 0, "down");
  auto s = *store_.snapshot(true);
  ASSERT_EQ(s.Nodes.size(), 3u);
  EXPECT_EQ(s.Nodes[0].Tag, "p-b");
  EXPECT_EQ(s.Nodes[1].Tag, "p-a");
  EXPECT_EQ(s.Nodes[2].Error, "down");
}

TEST_F(BalancerTest, TrafficModeNeedsAClearLeader) {
  store_.reset(balancerConfig(), true);
  // The first map holds each node's total bytes, the second its recent traffic.
  store_.onTraffic({{"p-a", 100}, {"p-b", 50}}, {{"p-a", 0}, {"p-b", 0}});
  // 40000 against 30000 is too close to name a leader, so both nodes are active and the current
  // tag stays empty; 60000 against 30000 further down is enough for p-a. The empty totals leave
  // the bytes given before as they were, hence the 100 below.
  EXPECT_EQ(store_.onTraffic({}, {{"p-a", 40000}, {"p-b", 30000}}), "");
  auto s = *store_.snapshot(true);
  EXPECT_TRUE(s.ByTraffic);
  EXPECT_EQ(s.CurrentTag, "");
  EXPECT_EQ(s.Active, (std::vector<std::string>{"p-a", "p-b"}));
  EXPECT_EQ(s.Nodes[0].Bytes, 100);
  store_.onTraffic({}, {{"p-a", 60000}, {"p-b", 30000}});
  s = *store_.snapshot(true);
  EXPECT_EQ(s.CurrentTag, "p-a");
  EXPECT_EQ(s.Nodes[0].Recent, 60000);
  // Once the log names a node, the traffic no longer decides.
  store_.onLine("taking detour [p-b] for [x]");
  store_.onTraffic({}, {{"p-a", 900000}, {"p-b", 30000}});
  EXPECT_EQ(store_.snapshot(true)->CurrentTag, "p-b");
}

// The engine's own core run by the test core with a pipeline configuration: its hit lines and
// balancer lines reach the counters and the events through onCoreLine.
class CoreLinesTest : public ::testing::Test {
 protected:
  // The store is opened here and not as a member initialiser; by now dataDir_ has pointed the data
  // folder at the temporary one. The engine shares the manual clock, so the pace of its balancer
  // copies is under the test's control.
  void SetUp() override {
    store_ = store::Store::Open();
    Options o;
    o.logPath = data_.path() + "/log.txt";
    o.clock = clock_;
    engine_ = Engine::New(*store_, sink_.sink(), nullptr, o).value();
  }

  // Builds, starts and waits for the core.
  void start(const std::string& config, int socks) {
    ASSERT_TRUE(files_.EnsureExtracted().ok());
    // The stream is a temporary, closed at the end of this statement, so the whole text is on disk
    // before the core starts and reads it.
    std::ofstream(files_.Dir() + "/config.json") << config;
    ASSERT_TRUE(core_.Start("config.json").ok());
    ASSERT_TRUE(core_.AwaitReady(Context::background(), socks, 15s)) << core_.FailureReason();
  }

  // Read without taking a copy of the counts, which would hold back the next flush.
  int64_t destsOf(const std::string& key) {
    int64_t n = 0;
    for (const auto& d : testing::EngineInternals::observation(*engine_).hits().destsOf(key))
      n += d.n;
    return n;
  }

  testsupport::TempDir data_;
  testsupport::ScopedEnv dataDir_{"TARNWICK_DATA_DIR", data_.path()};
  testing::RecordingSink sink_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Engine> engine_;
  core::MemoryBundle bundle_ = testsupport::TestCoreBundle();
  core::Files files_{data_.file("core"), bundle_};
  std::mutex mu_;
  std::condition_variable cv_;
  int lines_ = 0;
  // Declared last, so it is destroyed first: its line callback uses the engine, the mutex, the
  // condition variable and the counter, which must outlive it.
  core::Process core_{files_, 40, [this](const std::string& line) {
                        // The line is handled before it is counted, so once lines_ reaches 3 the
                        // effects of three lines can be read. It is also handled outside mu_,
                        // which lets a wait's condition look into the observation while holding
                        // that mutex.
                        testing::EngineInternals::observation(*engine_).onCoreLine(line);
                        std::lock_guard l(mu_);
                        ++lines_;
                        cv_.notify_all();
                      }};
};

TEST_F(CoreLinesTest, HitLinesOfTheTestCoreCountPerRule) {
  testsupport::HttpStandIn web{[](httplib::Server& s) {
    s.Get("/",
          [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
  }};
  store::Settings s;
  s.Routes.Sites = {{"127.0.0.1", "direct"}};
  s.Routes.Normalize();
  pipeline::Ports ports{testsupport::FreeLoopbackPort(), 0, testsupport::FreeLoopbackPort()};
  pipeline::Sources src;
  src.packs = std::make_shared<const routes::PackList>();
  auto built = pipeline::buildConfig(pipeline::testing::shareServer(), s, ports, src);
  ASSERT_TRUE(built.ok());
  ASSERT_TRUE(built->routed);
  // The counters learn the build's routing before the core starts, so that the very first hit line
  // is already counted.
  testing::EngineInternals::observation(*engine_).hits().enable(built->routed);
  start(built->text, int(ports.socks));

  http::Options via;
  via.socksPort = int(ports.socks);
  via.timeout = 10s;
  for (int i = 0; i < 2; ++i) {
    auto r = http::Client(via).get(Context::background(), web.url("/"));
    ASSERT_TRUE(r.ok()) << r.error().text() << core_.FailureReason();
  }
  const std::string key = routes::SiteTag("127.0.0.1");
  std::unique_lock l(mu_);
  // The response can come back before the core's log line has been read, so the count is awaited,
  // not checked at once. The condition goes through destsOf, since a snapshot here would mark the
  // counts as already taken and leave the flush below nothing to send.
  ASSERT_TRUE(cv_.wait_for(l, 20s, [&] { return destsOf(key) == 2; })) << destsOf(key);
  l.unlock();
  EXPECT_EQ(engine_->RouteDests(key, 0, 10).items, (std::vector<RouteDest>{{"127.0.0.1", 2}}));
  // Counting keeps the hit lines out of the engine log.
  EXPECT_FALSE(contains(engine_->log().Text(), "Hit route rule")) << engine_->log().Text();
  testing::EngineInternals::observation(*engine_).flushRouteHits();
  const auto events = sink_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "routeHits");
  EXPECT_EQ(events.back().json, "{\"" + key + "\":2}");
  EXPECT_EQ(engine_->RouteHits(), (std::map<std::string, int64_t>{{key, 2}}));
  core_.Stop();
}

// What the traffic loop does each second with the metrics' observatory member.
void observeMetrics(BalancerStore& store, int port) {
  // The observatory member is an object keyed by outbound tag. The page gives no reason for a dead
  // node, so an empty error is passed, and it replaces any reason learnt from the log.
  auto r = http::Client().get(Context::background(),
                              "http://127.0.0.1:" + std::to_string(port) + "/debug/vars");
  ASSERT_TRUE(r.ok()) << r.error().text();
  Value doc = parse(r->body);
  const Value obs = at(doc, "observatory");
  ASSERT_TRUE(obs.isObject()) << r->body;
  for (const auto& [tag, e] : obs.asObject()) {
    int64_t delay = ojson::Int64(e.asObject(), "delay", 0);
    store.observe(tag, at(e, "alive").asBool(), delay, "");
  }
}

TEST_F(CoreLinesTest, BalancerEventsFromTheTestCoresObservatoryWithADeadMember) {
  store::Settings s;
  s.BalancerDebug = true;
  pipeline::Ports ports{testsupport::FreeLoopbackPort(), 0, testsupport::FreeLoopbackPort()};
  std::string built = pipeline::rewriteAll(balancerConfig(), s, ports.metrics, {}).text;
  auto doc = parse(built);
  // The core's own inbound and its faults: observatory lines at start, and a dead member on
  // the metrics page.
  doc.asObject()["inbounds"] = ojson::Array{ojson::Object{
      {"listen", "127.0.0.1"}, {"port", ports.socks}, {"protocol", "socks"}, {"tag", "socks-in"}}};
  // The test core prints these three lines at start: one live probe, one dead probe whose error
  // ends in a space to be trimmed, and one detour.
  doc.asObject()["testcore"] = parse(R"({
    "printLines": ["2024/01/01 10:00:00 [Info] app/observatory: the outbound p-a is alive:0.0123",
                   "2024/01/01 10:00:00 [Warning] app/observatory: the outbound p-b is dead: context deadline exceeded ",
                   "2024/01/01 10:00:00 [Info] app/dispatcher: taking detour [p-a] for [tcp:x.example:443]"],
    "observatory": {"p-b": {"alive": false, "delay": 0}}})");
  // The session starts before the core, because lines that arrive before the store's reset are
  // dropped. It gets the built text, not doc, which also carries the test core's own inbound and
  // faults.
  testing::EngineInternals::observation(*engine_).startSession(built, s.BalancerDebug);
  clock_->advance(1s);  // the first line's copy is due, the next ones come too soon after it
  start(ojson::Encode(doc).value(), int(ports.socks));
  {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 20s, [&] { return lines_ >= 3; }));
  }
  auto st = engine_->BalancerState();
  EXPECT_EQ(st.ProbeLines, 2);
  EXPECT_EQ(st.DetourLines, 1);
  EXPECT_EQ(st.CurrentTag, "p-a");
  ASSERT_EQ(st.Nodes.size(), 2u);
  EXPECT_EQ(st.Nodes[0].Tag, "p-a");
  // 0.0123 s is 12.3 ms, rounded to 12.
  EXPECT_EQ(st.Nodes[0].DelayMs, 12);
  EXPECT_FALSE(st.Nodes[1].Alive);
  EXPECT_EQ(st.Nodes[1].Error, "context deadline exceeded");
  EXPECT_EQ(st.Switches[0].Reason, "первый узел сессии; отвечает, 12 мс");
  // The dead member's probe on the metrics page keeps it dead; its reason is only in the log.
  observeMetrics(testing::EngineInternals::observation(*engine_).balancer(), int(ports.metrics));
  st = engine_->BalancerState();
  EXPECT_TRUE(st.Nodes[0].Alive);
  EXPECT_FALSE(st.Nodes[1].Alive);
  EXPECT_EQ(st.Nodes[1].Error, "");
  // The start's copy and the first line's went out as "balancer" events.
  std::vector<std::string> balancerEvents;
  for (const auto& e : sink_.events())
    if (e.name == "balancer") balancerEvents.push_back(e.json);
  // The clock has stood still since the first line, so the copies of the second and third lines
  // never fall due. Reading the state and feeding the store directly send no event either.
  ASSERT_EQ(balancerEvents.size(), 2u);
  EXPECT_TRUE(
      contains(balancerEvents[0], R"("sessionEnabled":true,"strategy":"leastPing","configured":2)"))
      << balancerEvents[0];
  EXPECT_TRUE(contains(balancerEvents[1], R"("probeLines":1)")) << balancerEvents[1];
  // Observation on: the info lines stay out of the engine log, the warning goes in.
  EXPECT_FALSE(contains(engine_->log().Text(), "is alive")) << engine_->log().Text();
  EXPECT_TRUE(contains(engine_->log().Text(), "xray: 2024/01/01 10:00:00 [Warning]"));
  core_.Stop();
}

TEST(CoreComplaint, FindsTheTellingPart) {
  const std::string file = "/tmp/tarnwick-rules-123.json";
  // Output without a "Failed to start" line gives the bare message, with no detail after it.
  EXPECT_EQ(coreComplaint("noise\nmore", file), "Ядро не приняло правила");
  // Of two failure lines the later one speaks. Its last part after ">" is taken, and the package
  // path in front of the colon is dropped.
  EXPECT_EQ(coreComplaint("x\nFailed to start: main: failed to load config files: [" + file +
                              "] > infra/conf: failed to parse rule > router: illegal domain "
                              "rule: bad \nFailed to start: later > "
                              "github.com/xtls/xray-core/app/router: invalid field rule \n",
                          file),
            "Ядро не приняло правила: invalid field rule");
  // A regexp error is preferred to the last part, since it says more. The rules file's name is cut
  // out along with the space left at the end, while "b:" stays because it is no package path.
  EXPECT_EQ(coreComplaint("Failed to start: a > b: error parsing regexp: missing ) in " + file +
                              " > last part",
                          file),
            "Ядро не приняло правила: b: error parsing regexp: missing ) in");
  // With no telling part the last one is used, without its "main/conf:" path and the file name.
  EXPECT_EQ(coreComplaint("Failed to start: a > main/conf: nothing telling " + file, file),
            "Ядро не приняло правила: nothing telling");
}

TEST(RulesCheck, TheTestCoreJudgesTheRules) {
  testsupport::TempDir dir;
  // A temporary folder of its own, so a rules check of a test running alongside cannot show here.
  testsupport::TempDir tmp;
  testsupport::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  core::MemoryBundle bundle = testsupport::TestCoreBundle();
  core::Files files(dir.file("core"), bundle);
  // The rules are checked in a minimal configuration: a single blackhole outbound that they all
  // point to, and a rule tag numbered from t0.
  EXPECT_EQ(
      compact(rulesTestConfig({routes::Condition{{"domain", ojson::Array{"a.example"}}}})),
      R"({"log":{"loglevel":"warning"},"outbounds":[{"protocol":"blackhole","tag":"t"}],)"
      R"("routing":{"rules":[{"domain":["a.example"],"outboundTag":"t","ruleTag":"t0","type":"field"}]}})");
  routes::Set set;
  set.ID = "s1";
  set.Name = "Набор";
  set.Act = "direct";
  set.Lines = "a.example\nb.example\n10.0.0.0/8";
  auto ok = CheckRouteSet(Context::background(), files, set);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok.value(), 3);
  {
    // The core started by the check takes its faults from the environment. The variable is set for
    // this block only, so the check after it runs without the fault.
    testsupport::ScopedEnv reject{"TESTCORE_FAULTS", R"({"rejectTest":true})"};
    auto bad = CheckRouteSet(Context::background(), files, set);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), (routes::LineError{0, "Ядро не приняло правила"}));
  }
  // An unknown action is refused with a text of its own about the missing choice, not with the
  // core's complaint.
  set.Act = "maybe";
  auto refused = CheckRouteSet(Context::background(), files, set);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text, "Не выбрано, что делать с сайтами набора");
  // No rules file is left behind.
  EXPECT_EQ(std::filesystem::temp_directory_path(), std::filesystem::path(tmp.path()));
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_FALSE(startsWith(e.path().filename().string(), "tarnwick-rules-")) << e.path();
}

}  // namespace
}  // namespace tw::engine
