// Health reports against a loopback panel that asks for them: the schedule on a manual clock,
// the "gone" mark, the monitor requests, packing with the size cap, every outcome's log line,
// and the events of a manual run. Probing goes through a scripted sweep: the probe cores are
// the sweep's own business.
#include "engine/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/hub.h"
#include "engine/hubkit.h"
#include "engine/internals.h"
#include "engine/network.h"
#include "support/comma_locale.h"
#include "support/healthpanel.h"
#include "support/support.h"
#include "util/base64.h"
#include "util/gzip.h"
#include "util/hash.h"
#include "util/random.h"
#include "util/text.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using testing::hangGuard;
using testsupport::HealthPanel;
using testsupport::HttpStandIn;

// The name after the sign "#" is what the fixture's sweep reads to choose a result. The host goes
// in as given, so an IPv6 address may come with brackets or without.
std::string link(const std::string& host, const std::string& name, int port = 443) {
  return "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@" + host + ":" + std::to_string(port) +
         "?security=none#" + name;
}

std::string lines(const std::vector<std::string>& links) {
  return join(links, "\n");
}

// Runs Health against local servers only: web_ answers the checks of direct access and of the own
// address, panel_ serves the server lists and takes the reports, and kit_ brings the store, the
// hub, the recorded events and a clock that moves only when a test advances it.
class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    // The check addresses lead to the fixture's own server. A test may replace one, but must do so
    // before its first call of health().
    ep_.directSites = {web_.url("/")};
    ep_.foreignSites = {web_.url("/")};
    ep_.domesticSites = {web_.url("/")};
    ep_.ipEcho = {web_.url("/ip")};
    hooks_.ClientName = "tarnwick-desktop";
    hooks_.ClientVersion = "1.2.3";
    facts_.core = "25.1.1";
    facts_.type = "wifi";
    // The first list is what the panel gives for the JSON format, the second for the plain one;
    // tests replace both when they need other servers.
    panel_.lists(lines({link("203.0.113.10", "Первый")}), lines({link("203.0.113.20", "Второй")}));
  }
  // Health works with the network mode object, so it is stopped first; a test that never asked for
  // it has nothing to stop.
  ~HealthTest() override {
    if (health_) health_->shutdown();
    netMode_.shutdown();
  }

  Health& health() {
    // Built on first use, which leaves a test time to change the facts and the check addresses
    // beforehand.
    if (!health_) {
      // The mode is known before the schedule starts, so no detection sleeps on the clock.
      EXPECT_EQ(netMode_.fresh(hangGuard()), "normal");
      health_ =
          std::make_unique<Health>(kit_.hub, *kit_.store, netMode_, hooks_, facts_, sources_, ep_);
    }
    return *health_;
  }

  // Stores a subscription of the panel with the servers.
  model::Subscription subscribe(const std::string& path, int64_t every, int servers = 1) {
    // The servers stored here matter to the schedule, which passes over a subscription without
    // any. What a run probes comes from the lists the panel serves.
    model::Subscription sub;
    sub.URL = panel_.url(path);
    sub.Title = "Панель " + path;
    sub.Info.HealthEvery = every;
    for (int i = 0; i < servers; ++i) {
      model::ServerConfig s = model::NewServerConfig();
      s.Protocol = "VLESS";
      s.Address = "203.0.113.1";
      // Counting the ports up keeps the servers distinct.
      s.Port = 443 + i;
      sub.Servers.push_back(s);
    }
    EXPECT_TRUE(kit_.store->Upsert(sub, 1).ok());
    return sub;
  }

  // Probes as the server's name says: "fail…" fails without a cause, "slow…" takes 75 s, others
  // answer in 42 ms.
  void sweep(const Context& ctx, const std::vector<indexed>& servers,
             const std::function<void(const std::string&, const HealthProbe&)>& done) {
    {
      // The batch is recorded and announced before the wait, so a test can see that a run has
      // reached the sweep while it is still held there. Without a hold the wait ends at once.
      std::unique_lock l(mu_);
      swept_.push_back(servers);
      cv_.notify_all();
      cv_.wait(l, [&] { return !holdSweep_ || ctx.done(); });
    }
    // The lock has been released by now, so done is called without it.
    for (const auto& s : servers) {
      if (startsWith(s.server->Name, "fail"))
        done(s.key, {false, 0, ""});
      else if (startsWith(s.server->Name, "slow"))
        done(s.key, {true, 75000, ""});
      else
        done(s.key, {true, 42, ""});
    }
  }
  // Clears the flag under the lock that the waiting sweep tests it with, so the wake-up cannot be
  // missed.
  void releaseSweep() {
    std::lock_guard l(mu_);
    holdSweep_ = false;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, since a run on another thread may be adding a batch.
  std::vector<std::vector<indexed>> swept() {
    std::lock_guard l(mu_);
    return swept_;
  }

  // One run for the subscription, and the log entry it made.
  HealthLogEntry run(const model::Subscription& sub, bool manual = false) {
    size_t before = health().log().size();
    // Calls send directly, which does not ask whether the subscription is due, so the same one can
    // be run repeatedly without moving the clock.
    health().send(hangGuard(), manual, std::make_shared<const model::Subscription>(sub));
    auto log = health().log();
    // The log stops growing at 60 entries, hence the smaller of the two sizes.
    EXPECT_EQ(log.size(), std::min<size_t>(before + 1, 60));
    // The newest entry is at the front. An empty log gives a default entry, so a failed run ends
    // in failed checks rather than a read of nothing.
    return log.empty() ? HealthLogEntry{} : log.front();
  }
  // The JSON of the last report the panel took.
  ojson::Object lastReport() {
    auto reports = panel_.reports();
    EXPECT_FALSE(reports.empty());
    auto doc = ojson::DecodeObject(reports.empty() ? "" : reports.back());
    EXPECT_TRUE(doc.ok());
    return doc.valueOr(ojson::Object{});
  }
  // Generation 0 makes the edit apply whatever the hub is doing. A port of 0 stands for a
  // connection without a SOCKS port.
  void connected(int socks) {
    testing::EngineInternals::update(kit_.hub, 0, [&](Snapshot& s) {
      s.Conn = Conn::Connected;
      s.SocksPort = socks;
    });
  }
  // Lets the loop run its next pass and waits until it sleeps again.
  void pass(Clock::duration d) {
    // Waiting for the loop to sleep again means that its whole pass is over before the caller
    // looks at the panel; without it the checks would race with the loop.
    kit_.clock.advance(d);
    ASSERT_TRUE(kit_.clock.waitForSleepers(1, hangGuard()));
  }

  HttpStandIn web_{[](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
    s.Get("/ip", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("198.51.100.7", "text/plain");
    });
  }};
  HealthPanel panel_;
  testing::HubKit kit_;
  probe::Endpoints ep_;
  // Declared after the hub and the addresses it is built from, and so destroyed before them.
  NetMode netMode_{kit_.hub, ep_};
  Hooks hooks_;
  testing::FixedFacts facts_;
  // The subscriptions' and pings' parts of a pass: fixed device headers, the fixture's sweep and
  // the refresh a case sets (without one a refresh fails and changes nothing).
  struct Sources final : HealthSources {
    explicit Sources(HealthTest& t) : test(t) {}
    http::Headers deviceHeaders() override {
      // The second header is there to be overridden: the panel must see the User-Agent of the
      // reports, not this one.
      return http::Headers{{"x-hwid", "hw-0123456789"}, {"user-agent", "не этот"}};
    }
    Status refresh(const Context& ctx, const std::string& address) override {
      // An error by default, so a test that expects no refresh notices if its result depends on
      // one.
      if (!refresher) return Error("обновление не задано");
      return refresher(ctx, address);
    }
    void sweep(const Context& ctx, const std::vector<indexed>& servers,
               const std::function<void(const std::string&, const HealthProbe&)>& done) override {
      test.sweep(ctx, servers, done);
    }
    HealthTest& test;
    std::function<Status(const Context&, const std::string&)> refresher;
  };
  // Holds a reference to the fixture, and passes the sweep on to it so that tests can hold and
  // inspect it.
  Sources sources_{*this};
  std::mutex mu_;
  std::condition_variable cv_;
  bool holdSweep_ = false;
  std::vector<std::vector<indexed>> swept_;
  // Declared last and so destroyed first, before anything it was built with.
  std::unique_ptr<Health> health_;
};

TEST_F(HealthTest, AReportSaysWhatItShouldAndTheLogTellsIt) {
  // One server per kind of result: an answer, a failure without a cause and an answer slower than
  // the report allows. The last is in the plain list.
  panel_.lists(lines({link("203.0.113.10", "Первый"), link("203.0.113.11", "fail-1")}),
               lines({link("2001:db8::5", "slow-1", 8443)}));
  auto sub = subscribe("/sub/abc", 3600);
  HealthLogEntry e = run(sub);
  EXPECT_EQ(e.Status, "sent");
  EXPECT_EQ(e.Code, 200);
  EXPECT_EQ(e.Note, "Панель приняла отчёт.");
  EXPECT_EQ(e.Sub, "Панель /sub/abc");
  EXPECT_EQ(e.Host, "127.0.0.1:" + std::to_string(panel_.port()));
  EXPECT_FALSE(e.Manual);
  EXPECT_EQ(e.Every, 3600);
  EXPECT_TRUE(e.Direct);
  EXPECT_FALSE(e.VPN);
  EXPECT_EQ(e.Mode, "open");
  EXPECT_EQ(e.NetType, "wifi");
  EXPECT_EQ(e.IP, "198.51.100.7");
  // The log counts milliseconds, while the report below gives the same moment in seconds,
  // 1700000000.
  EXPECT_EQ(e.At, kit_.clock.unixMillis());
  ASSERT_EQ(e.Results.size(), 3u);

  auto d = panel_.deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].target, "/sub/abc");
  EXPECT_EQ(d[0].header("User-Agent"), "Happ/4.0.1");
  EXPECT_EQ(d[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(d[0].header("x-hwid"), "hw-0123456789");
  // Bytes counts the header as sent, after packing, and not the JSON inside it.
  EXPECT_EQ(e.Bytes, static_cast<int64_t>(d[0].header("X-Tarnwick-Health").size()));
  // These are the characters that the URL alphabet of base64 replaces or that serve as padding;
  // none may appear.
  EXPECT_EQ(d[0].header("X-Tarnwick-Health").find_first_of("+/="), std::string::npos);

  // A server from the plain list is reported with the hash of its link, not the link itself.
  const std::string linkHash = sha256Hex(link("2001:db8::5", "slow-1", 8443));
  // The servers of the JSON list come first and carry no link. The failure without a cause is
  // named "other", the 75,000 ms are cut to 60,000, and the bare IPv6 address gets its brackets.
  EXPECT_EQ(panel_.reports().back(),
            R"({"v":1,"client":"tarnwick-desktop","version":"1.2.3","at":1700000000,)"
            R"("core":"25.1.1","ip":"198.51.100.7","netType":"wifi",)"
            R"("net":{"direct":true,"vpn":false,"mode":"open"},"results":[)"
            R"({"fmt":"json","name":"Первый","proto":"vless","endpoints":["203.0.113.10:443"],)"
            R"("ok":true,"ms":42},)"
            R"({"fmt":"json","name":"fail-1","proto":"vless","endpoints":["203.0.113.11:443"],)"
            R"("ok":false,"err":"other"},)"
            R"({"fmt":"raw","name":"slow-1","proto":"vless","endpoints":["[2001:db8::5]:8443"],)"
            R"("link":")" +
                linkHash + R"(","ok":true,"ms":60000}]})");

  // The log line as the interface receives it.
  auto payloads = kit_.events.payloads("healthLog");
  // One run sends the log once, as an array with the newest entry first.
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_TRUE(startsWith(payloads[0], R"([{"at":1700000000000,"sub":"Панель /sub/abc","host":")"))
      << payloads[0];
  EXPECT_TRUE(contains(payloads[0], R"("manual":false,"status":"sent","code":200,"note":")"));
  EXPECT_TRUE(contains(payloads[0],
                       R"("mode":"open","foreignVpn":false,"netType":"wifi",)"
                       R"("ip":"198.51.100.7","every":3600,"results":[{"fmt":"json")"));
}

// The old value of "format" is replaced, not joined by a second one, and the encoded blank comes
// back as a plus sign, since the whole query is written anew.
TEST_F(HealthTest, TheMonitorRequestCarriesItsSortedQuery) {
  model::Subscription sub = subscribe("/sub/abc?token=t%20k&format=old&a=1", 3600);
  run(sub);
  auto m = panel_.monitorRequests();
  // Each run asks for the server list twice, first as JSON and then as plain links.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].target, "/sub/abc?a=1&format=json&token=t+k");
  EXPECT_EQ(m[1].target, "/sub/abc?a=1&format=plain&token=t+k");
  EXPECT_EQ(m[0].header("User-Agent"), "Happ/4.0.1");
  EXPECT_EQ(m[0].header("X-Tarnwick-Monitor"), "1");
  EXPECT_EQ(m[0].header("X-Hwid"), "hw-0123456789");
  // The delivery goes to the address itself, unchanged.
  ASSERT_EQ(panel_.deliveries().size(), 1u);
  EXPECT_EQ(panel_.deliveries()[0].target, "/sub/abc?token=t%20k&format=old&a=1");
}

// Parameters are sorted by name, but repeated ones keep their order among themselves, as b=2 and
// b=1 show. A pair with a broken percent code is dropped and the part after "#" stays at the end.
TEST(WithQueryParam, SetsOneParameterAndSortsThemAll) {
  struct Case {
    const char* address;
    const char* out;
  } cases[] = {
      {"https://p.example/sub", "https://p.example/sub?format=json"},
      {"https://p.example/sub?z=1&b=2", "https://p.example/sub?b=2&format=json&z=1"},
      {"https://p.example/s?format=plain&format=x", "https://p.example/s?format=json"},
      {"https://p.example/s?b=2&a=3&b=1", "https://p.example/s?a=3&b=2&b=1&format=json"},
      {"https://p.example/s?q=%D0%AF+x&bad=%zz#top",
       "https://p.example/s?format=json&q=%D0%AF+x#top"},
      {"https://p.example/s?k=a/b:c", "https://p.example/s?format=json&k=a%2Fb%3Ac"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withQueryParam(c.address, "format", "json").valueOr(""), c.out) << c.address;
  // A host with a blank in it cannot be parsed, and that is an error rather than an address passed
  // through.
  EXPECT_FALSE(withQueryParam("https://bad host/", "format", "json").ok());
}

TEST_F(HealthTest, TheScheduleKeepsTheIntervalWithItsFloor) {
  auto often = subscribe("/sub/often", 60);  // raised to 300 s
  subscribe("/sub/silent", 0);               // asked for nothing
  subscribe("/sub/empty", 600, 0);           // no servers
  health().startLoop();
  // The loop must be asleep before the clock moves; otherwise the advance could come before it has
  // set its wake time.
  ASSERT_TRUE(kit_.clock.waitForSleepers(1, hangGuard()));
  // One second short of the first pass at 180 s.
  pass(179s);
  EXPECT_TRUE(panel_.deliveries().empty());
  pass(1s);  // the first pass, 180 s after the start
  ASSERT_EQ(panel_.deliveries().size(), 1u);
  // The other two subscriptions must not even be asked for their lists.
  for (const auto& m : panel_.monitorRequests()) EXPECT_TRUE(startsWith(m.target, "/sub/often?"));
  // Four passes make 240 s since the run, less than the raised interval of 300 s; the fifth
  // reaches it.
  for (int i = 0; i < 4; ++i) pass(60s);  // 240 s after the run: not yet
  EXPECT_EQ(panel_.deliveries().size(), 1u);
  pass(60s);  // the first pass 300 s after the run began
  EXPECT_EQ(panel_.deliveries().size(), 2u);
  EXPECT_EQ(health().log().size(), 2u);
  // A path that has had no report is due at once, whereas the other one was reported at this very
  // moment of the clock.
  EXPECT_TRUE(health().due(subscribe("/sub/elsewhere", 60)));
  EXPECT_FALSE(health().due(often));
}

TEST(HealthEvery, OnlyWebAddressesThatAsked) {
  struct Case {
    const char* url;
    int64_t every;
    int64_t seconds;
  } cases[] = {
      {"https://p.example/s", 60, 300},  {"http://p.example/s", 299, 300},
      {"https://p.example/s", 301, 301}, {"https://p.example/s", 0, 0},
      {"HTTPS://p.example/s", 600, 0},   {"ftp://p.example/s", 600, 0},
      {"vless://x@h:1", 600, 0},
  };
  // An interval under 300 s is raised to it, so 299 gives 300 while 301 stays. Zero means not
  // asked, and an address that does not begin with a lower-case http or https gives zero too.
  for (const auto& c : cases) {
    model::Subscription sub;
    sub.URL = c.url;
    sub.Info.HealthEvery = c.every;
    EXPECT_EQ(healthEvery(sub), std::chrono::seconds(c.seconds)) << c.url << " " << c.every;
  }
}

// Host, port, query and fragment do not count in the key, so one subscription reached by two hosts
// shares its records. Without a path, or when the address cannot be parsed, the whole text is the
// key.
TEST(HealthKey, ThePathOfTheAddress) {
  EXPECT_EQ(healthKey("https://p.example/sub/abc"), "/sub/abc");
  EXPECT_EQ(healthKey("https://q.example:8443/sub/abc?x=1#f"), "/sub/abc");
  EXPECT_EQ(healthKey("https://p.example"), "https://p.example");
  EXPECT_EQ(healthKey("https://p.example?x=1"), "https://p.example?x=1");
  EXPECT_EQ(healthKey("https://bad host/sub"), "https://bad host/sub");
  // The port is kept and the user part is left out, so the result can be shown in the log.
  EXPECT_EQ(healthHost("https://user:pw@p.example:8443/sub"), "p.example:8443");
  EXPECT_EQ(healthHost("not an address"), "");
}

TEST_F(HealthTest, A404FromTheDeliveryMarksTheAddressGone) {
  panel_.deliveryStatuses({404});
  auto sub = subscribe("/sub/abc", 300);
  HealthLogEntry e = run(sub);
  EXPECT_EQ(e.Status, "rejected");
  EXPECT_EQ(e.Code, 404);
  EXPECT_EQ(e.Note,
            "Панель не знает эту подписку (404) — отчёты на неё больше не шлются до перезапуска.");
  EXPECT_TRUE(health().gone(sub.URL));
  // The mark does not wear off with time: a day is far more than the interval of 300 s.
  kit_.clock.advance(24h);
  EXPECT_FALSE(health().due(sub));
  // Another address with the same path shares the mark.
  model::Subscription twin = sub;
  twin.URL = "https://other.example/sub/abc";
  EXPECT_FALSE(health().due(twin));

  // A manual run respects the mark as well: no second delivery is made, and the log gets an entry
  // that says why.
  health().sendNow();
  EXPECT_EQ(panel_.deliveries().size(), 1u);
  auto log = health().log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Status, "skipped");
  EXPECT_TRUE(log[0].Manual);
  EXPECT_EQ(log[0].Note,
            "Панель ответила 404 на прошлый отчёт — до перезапуска программы отчёты на этот адрес "
            "не шлются.");
}

TEST_F(HealthTest, A404FromTheMonitorMarksItGoneToo) {
  // Only the JSON request gets the 404; the plain list still arrives.
  panel_.monitorStatuses({404}, {200});
  auto sub = subscribe("/sub/abc", 300);
  HealthLogEntry e = run(sub);
  // The mark takes effect for later reports. The run that met the 404 still finishes with the list
  // it has.
  EXPECT_TRUE(health().gone(sub.URL));
  EXPECT_EQ(e.Status, "sent");  // the share-link list still answered
  EXPECT_EQ(e.Note, "Не скачалось — JSON: панель ответила 404. Панель приняла отчёт.");
}

// One list that fails to load costs a remark in the note and the report still goes out; with both
// failed nothing is delivered and the code stays 0. Status 204 counts as accepted, while 299 does
// not, and having no standard phrase it leaves the note open at its end.
TEST_F(HealthTest, EveryOutcomeHasItsNote) {
  struct Case {
    std::vector<int> json, plain, delivery;
    std::string retryAfter;
    const char* status;
    int64_t code;
    std::string note;
  } cases[] = {
      {{500},
       {200},
       {204},
       "",
       "sent",
       204,
       "Не скачалось — JSON: панель ответила 500. Панель приняла отчёт."},
      {{200}, {200}, {503}, "", "rejected", 503, "Панель ответила Service Unavailable"},
      {{200}, {200}, {403}, "", "rejected", 403, "Панель ответила Forbidden"},
      {{200}, {200}, {299}, "", "rejected", 299, "Панель ответила "},
      {{200},
       {200},
       {429},
       "",
       "rejected",
       429,
       "Слишком часто: панель принимает один отчёт с устройства раз в 4 минуты."},
      {{500},
       {502},
       {200},
       "",
       "failed",
       0,
       "Подписку не удалось скачать: JSON: панель ответила 500; ссылки: панель ответила 502"},
  };
  int n = 0;
  for (const auto& c : cases) {
    panel_.monitorStatuses(c.json, c.plain);
    panel_.deliveryStatuses(c.delivery, c.retryAfter);
    // A path of its own for each case, since the records of past runs are kept by path.
    HealthLogEntry e = run(subscribe("/sub/" + std::to_string(n++), 300));
    EXPECT_EQ(e.Status, c.status) << c.note;
    EXPECT_EQ(e.Code, c.code) << c.note;
    EXPECT_EQ(e.Note, c.note);
  }
}

// A number of seconds longer than the interval postpones the next report; a shorter one, the date
// form or no header at all leaves the 300 s of the subscription. Blanks around the number are
// ignored.
TEST_F(HealthTest, ARetryAfterPostponesTheNextReportOnlyWhenItIsLater) {
  struct Case {
    std::string header;
    Clock::duration postponed;
  } cases[] = {
      {"3600", 3600s},
      {" 3600 ", 3600s},
      {"60", 300s},
      {"0", 300s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 300s},
      {"", 300s},
  };
  int n = 0;
  for (const auto& c : cases) {
    panel_.deliveryStatuses({429}, c.header);
    auto sub = subscribe("/sub/" + std::to_string(n++), 300);
    run(sub);
    // Stops one second short and then takes that second, so the moment is checked exactly. The
    // loop was not started, so nothing but the test moves things on.
    kit_.clock.advance(c.postponed - 1s);
    EXPECT_FALSE(health().due(sub)) << c.header;
    kit_.clock.advance(1s);
    EXPECT_TRUE(health().due(sub)) << c.header;
  }
}

TEST_F(HealthTest, AForeignVpnSkipsTheRunButTheAddressIsLogged) {
  facts_.foreign = true;
  HealthLogEntry e = run(subscribe("/sub/abc", 300));
  EXPECT_EQ(e.Status, "skipped");
  EXPECT_EQ(e.Note,
            "Интернет идёт через другой VPN на этом компьютере — прямой проверки не выйдет, "
            "серверы не проверялись.");
  EXPECT_TRUE(e.ForeignVPN);
  EXPECT_FALSE(e.Direct);
  // The own address is still looked up, although the run ends before the panel is asked for its
  // lists.
  EXPECT_EQ(e.IP, "198.51.100.7");
  EXPECT_TRUE(panel_.monitorRequests().empty());
}

TEST_F(HealthTest, NoDirectInternetSkipsTheRunUnlessConnected) {
  testsupport::DeadPort dead;
  // Set before the first run, which is what builds Health with these addresses.
  ep_.directSites = {"http://127.0.0.1:" + std::to_string(dead.port()) + "/"};
  auto sub = subscribe("/sub/abc", 300);
  HealthLogEntry e = run(sub);
  EXPECT_EQ(e.Status, "skipped");
  EXPECT_EQ(e.Note, "Интернет напрямую не открылся — серверы не проверялись.");
  // Connected, the check is not made; the requests go directly first.
  testsupport::Socks5Server socks;
  connected(socks.port());
  e = run(sub);
  // Direct access is taken as given while connected: the site for the check is still dead here,
  // and the entry says true nevertheless.
  EXPECT_TRUE(e.Direct);
  EXPECT_TRUE(e.VPN);
  EXPECT_EQ(e.Status, "sent");
  // The direct route reached the panel, so the second one through the SOCKS port was not needed.
  EXPECT_TRUE(socks.targets().empty());
}

TEST_F(HealthTest, RoutesFollowTheConnectionAndTheNetworkMode) {
  // Zero stands for the direct route and any other number is a local SOCKS port, tried after it.
  EXPECT_EQ(health().routes(), std::vector<int>{0});
  connected(10808);
  EXPECT_EQ(health().routes(), (std::vector<int>{0, 10808}));
  // Connected but without a port, so the direct route is the only one.
  connected(0);
  EXPECT_EQ(health().routes(), std::vector<int>{0});
}

// Any answer from the panel proves that the route works, so an error status is final and only a
// failed connection leads to the next route.
TEST_F(HealthTest, AMonitorAnswerThatIsNoSuccessTriesNoOtherRoute) {
  testsupport::Socks5Server socks;
  connected(socks.port());
  panel_.monitorStatuses({500}, {500});
  auto body = health().fetchMonitor(hangGuard(), panel_.url("/sub/abc"), "json");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text(), "панель ответила 500");
  EXPECT_EQ(panel_.monitorRequests().size(), 1u);
  EXPECT_TRUE(socks.targets().empty());
}

TEST_F(HealthTest, AFailedDirectRouteGoesThroughTheCore) {
  testsupport::Socks5Server socks;
  connected(socks.port());
  // A request refused directly is tried again through the core's SOCKS port.
  testsupport::DeadPort dead;
  // Nothing listens on this port, so the direct attempt is refused at once.
  auto address = "http://127.0.0.1:" + std::to_string(dead.port()) + "/sub/abc";
  auto body = health().fetchMonitor(hangGuard(), address, "json");
  ASSERT_FALSE(body.ok());
  // The error must not carry the address into the log.
  EXPECT_FALSE(contains(body.error().text(), "127.0.0.1")) << body.error().text();
  // The SOCKS server was asked for the same host and port, which shows that the second route was
  // tried even though it failed as well.
  EXPECT_EQ(socks.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(dead.port())});
}

// The list covers loopback, private, link-local and unspecified addresses, and an IPv4 one written
// as IPv6. The last host is public and must come through.
TEST_F(HealthTest, LocalAddressesAreNeverProbed) {
  std::vector<std::string> json;
  for (const char* host :
       {"127.0.0.1", "localhost", "[::1]", "10.1.2.3", "172.16.0.9", "192.168.1.1", "169.254.10.10",
        "[fe80::1]", "[fd00::7]", "0.0.0.0", "[::ffff:192.168.0.1]", "203.0.113.50"})
    json.push_back(link(host, "n"));
  panel_.lists(lines(json), lines({link("127.0.0.2", "loop"), link("203.0.113.60", "ok")}));
  run(subscribe("/sub/abc", 300));
  ASSERT_EQ(swept().size(), 1u);
  std::vector<std::string> keys;
  const auto batches = swept();
  for (const auto& s : batches[0]) keys.push_back(s.key);
  // The numbers are the positions in the downloaded lists, counted before the local servers are
  // taken out: 11 in the first and 1 in the second.
  EXPECT_EQ(keys, (std::vector<std::string>{"health:json:11", "health:raw:1"}));

  // Only local servers listed: nothing to report.
  panel_.lists(lines({link("127.0.0.1", "a")}), lines({link("localhost", "b")}));
  HealthLogEntry e = run(subscribe("/sub/local", 300));
  EXPECT_EQ(e.Status, "failed");
  // Both downloads succeeded, so there is no download error to add and the note ends after the
  // colon.
  EXPECT_EQ(e.Note, "Подписку не удалось скачать: ");
}

TEST(LocalTarget, WholeConfigurationsCountEveryEndpoint) {
  model::ServerConfig s = model::NewServerConfig();
  s.Address = "203.0.113.5";
  s.RawXrayConfig = R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [
      {"address": "203.0.113.5", "port": 443}, {"address": "192.168.0.10", "port": 443}]}}]})";
  // The server's own address is public, but the second endpoint inside the raw configuration is
  // private, and one such endpoint is enough.
  EXPECT_TRUE(localTarget(s));
  s.RawXrayConfig.clear();
  EXPECT_FALSE(localTarget(s));
  // Case does not matter, names under localhost count, and so does the whole 127 block and not
  // just its first address.
  for (const char* host : {"LOCALHOST", "a.localhost", "127.255.0.1", "::", "fc00::1"}) {
    s.Address = host;
    EXPECT_TRUE(localTarget(s)) << host;
  }
  // The last address lies just past the private 172 block, which ends at 172.31.
  for (const char* host : {"example.com", "100.64.0.1", "8.8.8.8", "2001:db8::1", "172.32.0.1"}) {
    s.Address = host;
    EXPECT_FALSE(localTarget(s)) << host;
  }
}

// The 150 servers of the first list and 50 of the second make up the 200, so the limit cuts across
// both lists and not each one by itself.
TEST_F(HealthTest, OnlyTheFirst200ServersAreProbed) {
  std::vector<std::string> json, plain;
  for (int i = 0; i < 150; ++i)
    json.push_back(link("203.0.113." + std::to_string(i % 250), "j" + std::to_string(i), 1000 + i));
  for (int i = 0; i < 100; ++i)
    plain.push_back(link("198.51.100." + std::to_string(i), "p" + std::to_string(i)));
  panel_.lists(lines(json), lines(plain));
  HealthLogEntry e = run(subscribe("/sub/abc", 300));
  ASSERT_EQ(swept().size(), 1u);
  ASSERT_EQ(swept()[0].size(), 200u);
  EXPECT_EQ(swept()[0][149].key, "health:json:149");
  EXPECT_EQ(swept()[0][199].key, "health:raw:49");
  EXPECT_EQ(e.Results.size(), 200u);
}

TEST_F(HealthTest, AReportTooLargeForTheHeaderDropsItsLastResults) {
  std::vector<std::string> json;
  // Names of random hex hardly pack: 200 of them are far over 7,000 characters.
  for (int i = 0; i < 200; ++i)
    json.push_back(link("203.0.113.7", hexEncode(randomBytes(80)), 1000 + i));
  panel_.lists(lines(json), "");
  HealthLogEntry e = run(subscribe("/sub/abc", 300));
  EXPECT_EQ(e.Status, "sent");
  // The log entry keeps all 200 results, even though the delivered header holds fewer.
  ASSERT_EQ(e.Results.size(), 200u);
  EXPECT_EQ(e.Results[0].Name.size(), 120u);  // cut to 120 characters
  auto d = panel_.deliveries();
  ASSERT_EQ(d.size(), 1u);
  // The limit applies to the packed and encoded text, the form in which it travels.
  EXPECT_LE(d[0].header("X-Tarnwick-Health").size(), 7000u);
  const ojson::Object report = lastReport();
  const ojson::Array& sent = ojson::ArrayOf(report, "results");
  // 200, 180, 162, 145, 130, 117, 105, 94, ...: the count is one of the cuts.
  std::vector<size_t> cuts;
  // Repeats the trimming rule with integer division: each step keeps nine tenths, rounded down,
  // and from 1 it reaches 0 and stops.
  for (size_t n = 200; n > 0; n = n * 9 / 10) cuts.push_back(n);
  EXPECT_LT(sent.size(), 200u);
  EXPECT_NE(std::find(cuts.begin(), cuts.end(), sent.size()), cuts.end()) << sent.size();
  // The first results are kept, in order.
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(ojson::String(sent[i].asObject(), "name"), e.Results[i].Name);
  EXPECT_EQ(e.Bytes, static_cast<int64_t>(d[0].header("X-Tarnwick-Health").size()));
}

TEST(EncodeHealth, OneResultThatCannotFitIsAFailure) {
  HealthReport r;
  EXPECT_FALSE(encodeHealth(r).has_value());  // nothing to send
  HealthEntry big;
  big.Fmt = "json";
  big.Endpoints = {"203.0.113.1:443"};
  // Sixteen tags of 400 random bytes hold 6,400 bytes that cannot be packed further, over 8,500
  // characters in base64. With a single result there is nothing left to drop.
  for (int i = 0; i < 16; ++i) big.Tags.push_back(hexEncode(randomBytes(400)));
  r.Results = {big};
  EXPECT_FALSE(encodeHealth(r).has_value());
  big.Tags.resize(1);
  r.Results = {big};
  auto packed = encodeHealth(r);
  ASSERT_TRUE(packed.has_value());
  // Undoes the packing in reverse order, base64 of the URL alphabet without padding first and then
  // gzip.
  auto gz = base64::decode(*packed, base64::Alphabet::Url, false);
  ASSERT_TRUE(gz.has_value());
  EXPECT_TRUE(contains(gzip::decompress(*gz).valueOr(""), big.Tags[0]));
}

TEST_F(HealthTest, AManualRunSendsItsEventsInOrderAndOnlyOnceAtATime) {
  subscribe("/sub/abc", 300);
  // Set before the second thread starts, so the run is certain to stop in the sweep.
  holdSweep_ = true;
  auto first = std::async(std::launch::async, [this] { health().sendNow(); });
  {
    std::unique_lock l(mu_);
    // The recorded batch proves that the first run is under way; only then does the second call
    // below test what it should.
    ASSERT_TRUE(cv_.wait_for(l, 30s, [&] { return !swept_.empty(); }));
  }
  EXPECT_TRUE(health().busy());
  auto before = kit_.events.recording.events();
  health().sendNow();  // does nothing while one runs
  // The second call returns at once and sends nothing, not even the busy event.
  EXPECT_EQ(kit_.events.recording.events().size(), before.size());
  releaseSweep();
  // Waits for the whole run, including its last event.
  first.get();
  EXPECT_FALSE(health().busy());
  std::vector<std::string> names;
  // Keeps the health events alone and cuts their payloads, as the order and the beginning of each
  // are enough here.
  for (const auto& ev : kit_.events.recording.events())
    if (startsWith(ev.name, "health")) names.push_back(ev.name + " " + ev.json.substr(0, 30));
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "healthBusy true");
  EXPECT_TRUE(startsWith(names[1], "healthLog [{\"at\":")) << names[1];
  EXPECT_EQ(names[2], "healthBusy false");
  EXPECT_TRUE(health().log()[0].Manual);
}

TEST_F(HealthTest, AManualRunRefreshesSubscriptionsThatAskedForNothingYet) {
  int refreshed = 0;
  // Stands in for a real refresh: it writes the interval the panel would have sent into the stored
  // subscription, where the run has to look it up again.
  sources_.refresher = [&](const Context&, const std::string& address) -> Status {
    ++refreshed;
    auto sub = kit_.store->Subscription(address);
    sub->Info.HealthEvery = sub->Title == "Панель /sub/asks" ? 600 : 0;
    return kit_.store->Upsert(*sub, 2);
  };
  subscribe("/sub/asks", 0, 0);  // no servers: a manual run reports it all the same
  subscribe("/sub/never", 0);
  model::Subscription local;
  // Not a web address, so it is neither refreshed nor logged; this is why two refreshes are
  // expected from three subscriptions.
  local.URL = "vless://not-a-panel";
  ASSERT_TRUE(kit_.store->Upsert(local, 1).ok());
  health().sendNow();
  EXPECT_EQ(refreshed, 2);
  auto log = health().log();
  ASSERT_EQ(log.size(), 2u);
  // The subscriptions are handled in the order they were stored, and with the newest entry at the
  // front the first one ends up second.
  EXPECT_EQ(log[1].Sub, "Панель /sub/asks");
  EXPECT_EQ(log[1].Status, "sent");
  EXPECT_EQ(log[1].Every, 600);
  EXPECT_EQ(log[0].Sub, "Панель /sub/never");
  EXPECT_EQ(log[0].Status, "skipped");
  EXPECT_EQ(log[0].Note,
            "Панель не просит отчётов: подписку обновили, но заголовка tarnwick-health-report в "
            "ответе нет (или он 0).");
}

TEST_F(HealthTest, AManualRunWithoutWebSubscriptionsLogsOneLine) {
  health().sendNow();
  auto log = health().log();
  ASSERT_EQ(log.size(), 1u);
  // The whole entry is compared, so the subscription, host, address and results must have stayed
  // empty.
  HealthLogEntry want;
  want.At = kit_.clock.unixMillis();
  want.Manual = true;
  want.Status = "skipped";
  want.Note = "Нет подписок по ссылке — отчитываться не о чем.";
  EXPECT_EQ(log[0], want);
}

TEST_F(HealthTest, TheLogKeepsTheNewest60) {
  // With both lists failing, a run ends without probing or delivery and still makes its entry.
  panel_.monitorStatuses({500}, {500});
  auto sub = subscribe("/sub/abc", 300);
  for (int i = 0; i < 61; ++i) {
    // One second between the runs gives each entry its own time, so the ends of the log show which
    // one was dropped. The newest and oldest of 60 are 59 s apart.
    kit_.clock.advance(1s);
    run(sub);
  }
  auto log = health().log();
  ASSERT_EQ(log.size(), 60u);
  EXPECT_EQ(log.front().At, kit_.clock.unixMillis());
  EXPECT_EQ(log.back().At, kit_.clock.unixMillis() - 59000);
  auto last = kit_.events.payloads("healthLog").back();
  // Splitting at a mark that occurs 60 times gives 61 pieces.
  EXPECT_EQ(split(last, "\"status\":").size(), 61u);  // the whole log, 60 entries
}

TEST(ServerDescription, EndpointsTagsAndProtocol) {
  model::ServerConfig s = model::NewServerConfig();
  s.Protocol = "TROJAN";
  // The blanks around the address are trimmed, and an IPv6 address gets brackets so that the port
  // can be told from it.
  s.Address = " 2001:db8::9 ";
  s.Port = 443;
  EXPECT_EQ(serverEndpoints(s), std::vector<std::string>{"[2001:db8::9]:443"});
  EXPECT_EQ(serverProto(s), "trojan");
  EXPECT_TRUE(serverTags(s).empty());
  // Without a port there is no endpoint to name.
  s.Port = 0;
  EXPECT_TRUE(serverEndpoints(s).empty());

  // A raw configuration takes the place of the address and port above. The "freedom" outbound is
  // no proxy and is passed over, as are the one without a protocol and the entry that is no
  // object; a number as address or a word as port drops just that endpoint.
  s.RawXrayConfig = R"({"outbounds": [
      {"protocol": "freedom", "tag": "direct", "settings": {"address": "x.example", "port": 1}},
      {"protocol": "VLESS", "tag": "a", "settings": {"vnext": [
         {"address": "a.example", "port": 443}, {"address": "a.example", "port": "443"},
         {"address": "[2001:db8::1]", "port": 443.9}, {"address": 5, "port": 1},
         {"address": "b.example", "port": "x"}]}},
      {"protocol": "trojan", "tag": "", "settings": {"servers": [{"address": "c.example", "port": 8443}],
         "address": "d.example", "port": 9}},
      {"protocol": "", "tag": "none"}, "junk"]})";
  // The port 443 written as number and as text gives one endpoint, not two, and addresses are
  // found in all three places where they may stand.
  EXPECT_EQ(serverEndpoints(s), (std::vector<std::string>{"a.example:443", "[2001:db8::1]:443",
                                                          "c.example:8443", "d.example:9"}));
  EXPECT_EQ(serverTags(s), std::vector<std::string>{"a"});
  // The first proxy outbound gives the protocol, in lower case.
  EXPECT_EQ(serverProto(s), "vless");
  EXPECT_EQ(rawProxyOutbounds(s.RawXrayConfig).size(), 2u);
  // A top level that is no object, or outbounds that are no list, gives an empty result rather
  // than an error.
  EXPECT_TRUE(rawProxyOutbounds("[1]").empty());
  EXPECT_TRUE(rawProxyOutbounds(R"({"outbounds": {}})").empty());
}

// A port is the integer part of the number as written, past 65,535 too (a text port is kept
// the same way), whatever the locale's decimal sign.
TEST(ServerDescription, PortsAsWrittenUnderADecimalComma) {
  testsupport::CommaLocale comma;
  // If the locale were not in force the cases below would pass without proving anything.
  ASSERT_TRUE(comma.active());
  struct Case {
    const char* port;
    std::vector<std::string> endpoints;
  } cases[] = {
      {"70000", {"a.example:70000"}},
      {R"("70000")", {"a.example:70000"}},
      {"65536", {"a.example:65536"}},
      {"443.9", {"a.example:443"}},
      {"4.43e2", {"a.example:443"}},
      {"0.5", {}},
      {"-1", {}},
      {"1e300", {}},
  };
  model::ServerConfig s = model::NewServerConfig();
  for (const auto& c : cases) {
    // The port is pasted in as written, so the quotes in a case decide whether it is a number or a
    // text.
    s.RawXrayConfig = std::string(R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [)"
                                  R"({"address": "a.example", "port": )") +
                      c.port + "}]}}]}";
    EXPECT_EQ(serverEndpoints(s), c.endpoints) << c.port;
  }
}

TEST(FailCause, NamesTheCause) {
  struct Case {
    std::optional<Error> error;
    const char* cause;
  } cases[] = {
      {std::nullopt, ""},
      {errDeadline(), "timeout"},
      {Error("что-то", http::kTimeoutCode), "timeout"},
      {Error("i/o Timeout"), "timeout"},
      {Error("connection refused"), "refused"},
      {Error("connection reset by peer"), "reset"},
      {Error("tls: handshake failure"), "tls"},
      {Error("x509: certificate expired"), "tls"},
      {Error("dial: no such host"), "dns"},
      {Error("unexpected EOF"), "no_traffic"},
      {Error("socks connect failed"), "handshake"},
      {Error("нечто иное"), "other"},
  };
  // The deadline and the timeout code are recognised without their wording; the other errors are
  // told apart by words in the text, regardless of case. No error gives no cause, and an unknown
  // text gives "other".
  for (const auto& c : cases) EXPECT_EQ(failCause(c.error), c.cause) << c.cause;
}

TEST(HealthViewJson, TheLogIsNullOutsideTheDevEdition) {
  // Null and an empty list mean different things: the first that there is no log to show, the
  // second that nothing has been logged yet.
  EXPECT_EQ(ojson::Encode(ToJson(HealthView{})).valueOr(""), R"({"log":null,"busy":false})");
  HealthView v{std::vector<HealthLogEntry>{}, true};
  EXPECT_EQ(ojson::Encode(ToJson(v)).valueOr(""), R"({"log":[],"busy":true})");
}

// The texts the panel and the interface read: every member in its place when set, and the
// optional ones left out (endpoints kept as a list) when empty.
TEST(HealthJson, TheRecordsKeepTheirMembersAndOrder) {
  // Every member differs from its default, so each must appear in the text; the default entry next
  // to it shows which ones are left out.
  HealthEntry full{"raw",          "Имя",  "vless", {"a.example:443", "[2001:db8::1]:8443"},
                   {"proxy", "b"}, "ab12", true,    42,
                   "tls"};
  HealthReport report{1,
                      "c",
                      "1.0",
                      5,
                      "25.1",
                      "198.51.100.7",
                      "wifi",
                      HealthNet{true, false, "open", true},
                      {full, HealthEntry{}}};
  const std::string fullEntry =
      R"({"fmt":"raw","name":"Имя","proto":"vless","endpoints":["a.example:443",)"
      R"("[2001:db8::1]:8443"],"tags":["proxy","b"],"link":"ab12","ok":true,"ms":42,"err":"tls"})";
  // The name, protocol, endpoints and result stay even when empty, while the tags, link, time and
  // error go.
  const std::string emptyEntry = R"({"fmt":"","name":"","proto":"","endpoints":[],"ok":false})";
  EXPECT_EQ(ojson::Encode(ToJson(report)).valueOr(""),
            R"({"v":1,"client":"c","version":"1.0","at":5,"core":"25.1","ip":"198.51.100.7",)"
            R"("netType":"wifi","net":{"direct":true,"vpn":false,"mode":"open","foreignVpn":true},)"
            R"("results":[)" +
                fullEntry + "," + emptyEntry + "]}");
  // In an empty report the core, address and network type are left out, as are the mode and the
  // foreign VPN mark inside "net".
  EXPECT_EQ(ojson::Encode(ToJson(HealthReport{})).valueOr(""),
            R"({"v":1,"client":"","version":"","at":0,"net":{"direct":false,"vpn":false},)"
            R"("results":[]})");

  // A log entry, unlike a report, writes its own members even when they are empty; the shorter
  // form applies just to the results inside it.
  HealthLogEntry line{7,    "s", "h",   true, "sent", 200,  "n", true,
                      true, 99,  "tun", true, "eth",  "ip", 60,  {full}};
  EXPECT_EQ(ojson::Encode(ToJson(std::vector<HealthLogEntry>{line, HealthLogEntry{}})).valueOr(""),
            R"([{"at":7,"sub":"s","host":"h","manual":true,"status":"sent","code":200,"note":"n",)"
            R"("direct":true,"vpn":true,"bytes":99,"mode":"tun","foreignVpn":true,"netType":"eth",)"
            R"("ip":"ip","every":60,"results":[)" +
                fullEntry +
                R"(]},{"at":0,"sub":"","host":"","manual":false,"status":"","code":0,"note":"",)"
                R"("direct":false,"vpn":false,"bytes":0,"mode":"","foreignVpn":false,)"
                R"("netType":"","ip":"","every":0,"results":[]}])");
}

TEST(EngineHealth, TheEngineRunsTheReportsAndEndsTheLoopAtShutdown) {
  testsupport::TempDir data;
  testsupport::ScopedEnv dir("TARNWICK_DATA_DIR", data.path());
  auto store = store::Store::Open();
  Options o{data.path() + "/logs/tarnwick.log"};
  auto clock = std::make_shared<ManualClock>();
  o.clock = clock;
  testing::Events events;
  auto engine = Engine::New(*store, events.sink(), nullptr, o).value();
  events.recording.attach(engine.get());
  engine->StartHealthLoop();
  // The loop sets its first wake time on its own thread, so the test waits for it before reading
  // that time.
  ASSERT_TRUE(clock->waitForSleepers(1, hangGuard()));
  EXPECT_EQ(clock->nextWake(), clock->now() + 180s);
  engine->SendHealthNow();
  // The store has no subscriptions, so the manual run makes the single line that says so, between
  // its two busy events.
  ASSERT_EQ(engine->HealthLog().size(), 1u);
  EXPECT_EQ(engine->HealthLog()[0].Note, "Нет подписок по ссылке — отчитываться не о чем.");
  EXPECT_FALSE(engine->HealthBusy());
  EXPECT_EQ(events.payloads("healthBusy"), (std::vector<std::string>{"true", "false"}));
  // The clock has not moved, so the loop cannot have woken by time; Shutdown itself has to end its
  // sleep.
  engine->Shutdown();  // returns with the sleeping loop ended
  EXPECT_EQ(clock->sleepers(), 0u);
  // The events outlive the engine in this test, so the pointer to it is taken back first.
  events.recording.attach(nullptr);
}

}  // namespace
}  // namespace tw::engine
