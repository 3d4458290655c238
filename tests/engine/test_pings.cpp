// Pings with the test core as the probe core and a loopback check page: what a ping measures and
// how it fails, the pool of four, the interface's sweeps and their events, and the ping table
// with its file, saved on the manual clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/hub.h"
#include "engine/hubkit.h"
#include "engine/keycache.h"
#include "engine/ping_result.h"
#include "engine/ping_texts.h"
#include "engine/pings.h"
#include "support/support.h"
#include "util/clock.h"
#include "util/http.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::hangGuard;
using testing::ownPingPorts;
using testing::RecordingSink;
namespace fs = std::filesystem;

probe::Duration ms(int64_t n) {
  return std::chrono::milliseconds(n);
}
// The truncation and sub-millisecond cases need parts of a millisecond, which ms() cannot express.
probe::Duration us(int64_t n) {
  return std::chrono::microseconds(n);
}

// ---- the arithmetic and the written form ---------------------------------------------------

TEST(PingSummary, BestSampleAndJitter) {
  struct Case {
    const char* name;
    std::vector<probe::Duration> all;  // the first sample, then the follow-ups
    // Both expectations are whole milliseconds. A jitter of -1 means there were fewer than two
    // follow-ups, so there was no difference between neighbours to average.
    int64_t best, jitter;
  };
  // Traced for "slow first": 300 is more than twice the smallest sample, 20, so the second
  // smallest, 21, is the best. The follow-ups 20, 22, 21 differ by 2 and 1, which is 3 over two
  // differences, 1.5 ms, cut to 1. In "truncated jitter" the largest, 11.999 ms, is under twice 10
  // ms, so the smallest itself is reported.
  const std::vector<Case> cases = {
      {"one sample", {ms(40)}, 40, -1},
      {"two samples: one follow-up", {ms(40), ms(30)}, 30, -1},
      // Follow-ups 30, 50, 20: |50-30| + |20-50| = 50 over two differences. The largest (50) is
      // more than twice the smallest, so the second smallest is the best.
      {"four samples", {ms(41), ms(30), ms(50), ms(20)}, 30, 25},
      // The first sample paid for the connection: its 300 ms neither wins nor enters the jitter.
      {"slow first", {ms(300), ms(20), ms(22), ms(21)}, 21, 1},
      // Integer division in nanoseconds, then truncation to milliseconds.
      {"truncated", {us(10'900)}, 10, -1},
      {"truncated jitter", {us(10'900), us(10'000), us(11'999), us(10'000)}, 10, 1},
      // A server on this machine answers within a millisecond: still an answer, not the 0 of a
      // failed ping, which the page shows as no ping and the return to the selected server as
      // a bad one.
      {"under a millisecond", {us(900), us(400), us(300), us(350)}, 1, 0},
  };
  for (const auto& c : cases) {
    // The best is taken over the whole series but the jitter over the follow-ups alone, so the two
    // functions get different vectors. A case with no samples would make this range invalid.
    std::vector<probe::Duration> followUps(c.all.begin() + 1, c.all.end());
    EXPECT_EQ(bestMillis(c.all), c.best) << c.name;
    EXPECT_EQ(jitterMillis(followUps), c.jitter) << c.name;
  }
}

TEST(PingSummary, FailureCauses) {
  struct Case {
    Error error;
    const char* cause;
  };
  // A cause comes from the error's code or from words in its text. The second case has no English
  // keyword, so its code alone must give "timeout", and the third shows that letter case is
  // ignored. "tls: handshake failure" holds two keywords and must count as "tls", so that test has
  // to win over the one for "handshake". Text that matches nothing becomes "other".
  const std::vector<Case> cases = {
      {errDeadline(), "timeout"},
      {Error("запрос не уложился", http::kTimeoutCode), "timeout"},
      {Error("read tcp: i/o TIMEOUT"), "timeout"},
      {Error("dial tcp 127.0.0.1:1: connection refused"), "refused"},
      {Error("connection reset by peer"), "reset"},
      {Error("tls: handshake failure"), "tls"},
      {Error("x509: certificate signed by unknown authority"), "tls"},
      {Error("lookup x: no such host"), "dns"},
      {Error("unexpected EOF"), "no_traffic"},
      {Error("socks connect failed"), "handshake"},
      {Error("проверка интернета вернула HTTP 500"), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(failCause(c.error), c.cause) << c.error.text();
}

TEST(PingTableJson, WritesEveryKeySortedAndReadsItBack) {
  PingTable t;
  // The values stand in field order: Ms, Jitter, Error, Pending, At, ExitCC, ExitLocation, cause.
  // The key b goes in before a, while the expected text has a first.
  t["b"] = {12, 3, "", true, 1700000000000, "DE", "Германия, Берлин", "timeout"};
  t["a"] = {0, -1, "сервер не ответил", false, 5, "", "", ""};
  auto text = ojson::Encode(ToJson(t));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"a":{"at":5,"error":"сервер не ответил","exitCc":"","exitLocation":"",)"
      R"("jitter":-1,"ms":0,"pending":false},"b":{"at":1700000000000,"error":"",)"
      R"("exitCc":"DE","exitLocation":"Германия, Берлин","jitter":3,"ms":12,"pending":true}})");
  auto back = PingTableFromJson(*text);
  ASSERT_TRUE(back.ok());
  t["b"].cause.clear();  // never written
  EXPECT_EQ(*back, t);
}

// The file's text and the events' payload are made without the table's tree, and are the
// tree's text byte for byte.
TEST(PingTableJson, TheTextMadeAResultAtATimeIsTheTreesText) {
  // An empty table must come out as an empty object by both routes, because the page and the
  // loader expect an object and the loader rejects null.
  PingTable t;
  EXPECT_EQ(EncodeTable(t).value(), "{}");
  EXPECT_EQ(ojson::Encode(EncodedTable(t).value()).value(), "{}");
  // These entries gather the characters on which two encoders could disagree: quotes and
  // backslashes in a key as well as in a value, a newline, HTML signs, control bytes, characters
  // outside ASCII, line separators and a byte that is not valid UTF-8.
  t["a\"b\\c"] = {1, 2, "кавычка \" и \\ и \n", true, 3, "<&>", "\x01\x1f", "x"};
  t["ключ"] = {0, -1, "сервер не ответил", false, 1700000000000, "", "Zürich 🇨🇭", ""};
  t["строка\xe2\x80\xa8"] = {0, -1, "обрыв \xe2\x80\xa9 и байт \xff", false, 9, "", "", ""};
  t["z"] = {};
  // The tree's text is the reference, so a change to the escaping rules has to reach both ways of
  // encoding or this comparison fails.
  const std::string tree = ojson::Encode(ToJson(t)).value();
  EXPECT_EQ(EncodeTable(t).value(), tree);
  const auto encoded = EncodedTable(t).value();
  // The value already carries finished text, and encoding it again must pass that text through
  // without quoting or escaping it a second time.
  EXPECT_TRUE(encoded.isEncoded());
  EXPECT_EQ(ojson::Encode(encoded).value(), tree);
}

TEST(PingTableJson, RejectsWhatIsNotATableOfResults) {
  // The texts fail in different ways: nothing at all, an array, a result that is a number, a
  // string where a number belongs, a fraction in an integer field, text cut short, and null. One
  // bad result rejects the whole table.
  for (const char* text : {"", "[]", "{\"k\":5}", "{\"k\":{\"ms\":\"12\"}}", "{\"k\":{\"ms\":1.5}}",
                           "{\"k\":{\"ms\":1", "null"})
    EXPECT_FALSE(PingTableFromJson(text).ok()) << text;
  auto partial = PingTableFromJson(R"({"k":{"ms":7}})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->at("k").Ms, 7);
  EXPECT_EQ(partial->at("k").Jitter, 0) << "absent members keep their zero values";
}

// Equal texts of different results are one copy; a text is never changed, merged with another
// one or lost, also while the pool forgets the texts no result holds any more.
TEST(PingTexts, EqualTextsAreHeldOnceAndNoTextChanges) {
  // One text is the beginning of another and one differs by a trailing space, so a pool that
  // compared lengths or prefixes would merge texts that differ. The empty text goes through the
  // pool too.
  const std::vector<std::string> errors = {"сервер не ответил", "сервер", "сервер не ответил ", ""};
  TextPool pool;
  std::vector<PingResult> kept;
  // Each round brings a new location text, and the results of rounds 0, 20 and 40 alone are kept.
  // The other locations lose their last holder, which gives the pool something to forget while the
  // kept texts must stay intact.
  for (int round = 0; round < 60; ++round) {
    for (const auto& error : errors) {
      const PingResult r{0,
                         -1,
                         error,
                         false,
                         round,
                         "DE",
                         "место " + std::to_string(round),
                         round % 2 ? "timeout" : ""};
      const PingResult shared = pool.share(r);
      EXPECT_EQ(shared, r);
      if (round % 20 == 0) kept.push_back(shared);  // the rest go, and the pool is looked over
    }
  }
  // For each pair of kept results and each shared field, the texts are equal exactly when their
  // addresses are. Equal texts at two addresses would mean a missed share, and different texts at
  // one address a wrong merge.
  for (const auto& a : kept)
    for (const auto& b : kept)
      for (auto text : {&PingResult::Error, &PingResult::ExitCC, &PingResult::ExitLocation})
        EXPECT_EQ(a.*text == b.*text, &(a.*text).str() == &(b.*text).str()) << (a.*text);

  // Loading a table shares texts as well: the two equal errors must be one object, not two equal
  // strings.
  auto table = PingTableFromJson(R"({"a":{"error":"сервер не ответил"},)"
                                 R"("b":{"error":"сервер не ответил"},"c":{"error":"нет"}})");
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(&table->at("a").Error.str(), &table->at("b").Error.str());
  EXPECT_EQ(table->at("a").Error, pingtexts::kNoAnswer);
  EXPECT_EQ(table->at("c").Error, "нет");
}

// ---- stand-ins -----------------------------------------------------------------------------

// The check page and the geolocation service the probe cores reach. Each check request takes
// the next scripted reply (then 204 at once); while held, requests wait until released.
class CheckPage {
 public:
  struct Reply {
    int status = 204;
    int delayMs = 0;
  };

  // The destructor's body runs before the members go, so a test that ends while holding leaves no
  // handler waiting on cv_ when the server and the mutex are destroyed.
  ~CheckPage() { release(); }

  // The replies to the requests from now on.
  void script(std::vector<Reply> replies) {
    std::lock_guard l(mu_);
    script_ = std::move(replies);
    // Script positions count from this moment. If 3 requests came before, the next one has number
    // 3 and takes entry 3 - 3 = 0. Entries left over from an earlier script are gone.
    scriptFrom_ = requests_;
  }
  void hold() {
    std::lock_guard l(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard l(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // Waits until n requests are held at once.
  bool waitHeld(int n) {
    std::unique_lock l(mu_);
    // The limit turns a ping that never reaches the page into a failed assertion instead of a
    // hang. Without a hold this does not count passing requests: serve raises and lowers held_
    // under one lock, so the raised value is never seen from outside.
    return cv_.wait_for(l, 60s, [&] { return held_ >= n; });
  }
  int requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  int mostAtOnce() const {
    std::lock_guard l(mu_);
    return mostAtOnce_;
  }
  probe::Endpoints endpoints() const {
    // The check page and the geolocation address alone are redirected; the other endpoints keep
    // their defaults.
    probe::Endpoints ep;
    ep.checkPage = server_.url("/check");
    ep.geo = server_.url("/geo");
    return ep;
  }

 private:
  void serve(httplib::Response& res) {
    Reply reply;
    {
      std::unique_lock l(mu_);
      // The number is taken under the lock on arrival, before any wait, so replies go out in order
      // of arrival even when requests are later released together. A number past the end of the
      // script leaves the default reply, 204 at once.
      size_t i = size_t(requests_++ - scriptFrom_);
      if (i < script_.size()) reply = script_[i];
      // A request counts as in flight from here until after its delay, so mostAtOnce_ includes
      // both held and slow requests.
      mostAtOnce_ = std::max(mostAtOnce_, ++inFlight_);
      ++held_;
      cv_.notify_all();
      cv_.wait(l, [&] { return !holding_; });
      --held_;
    }
    // The delay is slept without the lock; otherwise one slow reply would stall the other requests
    // and the tests that read the counters.
    if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    {
      std::lock_guard l(mu_);
      --inFlight_;
    }
    res.status = reply.status;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reply> script_;
  bool holding_ = false;
  int requests_ = 0, scriptFrom_ = 0, inFlight_ = 0, mostAtOnce_ = 0, held_ = 0;
  // Declared last on purpose: its handlers use the mutex, the script and the counters through
  // this, so those must be built before the server starts and outlive it.
  testsupport::HttpStandIn server_{[this](httplib::Server& s) {
    s.Get("/check", [this](const httplib::Request&, httplib::Response& res) { serve(res); });
    // The country code is given in lower case, while the exit test expects "DE", so the lookup has
    // to raise it.
    s.Get("/geo", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true,"ip":"203.0.113.7","country_code":"de",)"
                      R"("country":"Германия","city":"Берлин"})",
                      "application/json");
    });
  }};
};

// Servers made here differ in their name alone, and that is enough to give them different keys.
model::ServerConfig plainServer(const std::string& name) {
  model::ServerConfig s = model::NewServerConfig();
  s.Protocol = "VLESS";
  s.Name = name;
  s.Address = "127.0.0.1";
  s.Port = 9;
  s.UUID = "0f3c9d4e-1111-4222-8333-444455556666";
  return s;
}

// A server given as a whole configuration, with test-core faults when given.
model::ServerConfig rawServer(const std::string& name, const std::string& faults = "",
                              const std::string& outbound = "freedom") {
  // Both JSON parts are pasted in as they are, so they must be valid by themselves. Faults of
  // {"refuseStart":true} give
  // {"outbounds":[{"protocol":"freedom","tag":"out"}],"testcore":{"refuseStart":true}}; without
  // faults the "testcore" member is left out.
  model::ServerConfig s = plainServer(name);
  s.RawXrayConfig = R"({"outbounds":[{"protocol":")" + outbound + R"(","tag":"out"}])" +
                    (faults.empty() ? "" : R"(,"testcore":)" + faults) + "}";
  return s;
}

model::Subscription subOf(const std::string& url, std::vector<model::ServerConfig> servers) {
  model::Subscription s;
  s.URL = url;
  s.Title = url;
  s.Servers = std::move(servers);
  return s;
}

indexed one(model::ServerConfig s) {
  return indexServers({subOf("https://panel.test/one", {std::move(s)})}).front();
}

// The recorded events: how many of one name, and each as "name payload".
size_t count(const RecordingSink& events, const std::string& name) {
  size_t n = 0;
  for (const auto& e : events.events()) n += e.name == name;
  return n;
}
bool waitCount(const RecordingSink& events, const std::string& name, size_t n) {
  // Satisfied by n or more events, so a test that needs an exact number counts again after the
  // wait.
  return events.waitFor([&](const std::vector<Event>& all) {
    return size_t(std::count_if(all.begin(), all.end(),
                                [&](const Event& e) { return e.name == name; })) >= n;
  });
}
std::vector<std::string> eventLines(const RecordingSink& events) {
  std::vector<std::string> out;
  for (const auto& e : events.events()) out.push_back(e.name + " " + e.json);
  return out;
}

// The table a save wrote once it holds the key; the save runs on its own task once the clock
// wakes it, so the test waits for the file itself.
PingTable savedWith(const testsupport::TempDir& data, const std::string& key) {
  for (auto guard = hangGuard(); !guard.done(); std::this_thread::yield()) {
    // A text that does not parse, or a table without the key yet, only means the save has not
    // finished, so the loop reads again until the guard ends.
    auto t = PingTableFromJson(data.read("pings.json"));
    if (t.ok() && t->count(key)) return *t;
  }
  // A non-fatal failure: the caller goes on with an empty table, and its own checks fail as well.
  ADD_FAILURE() << "no table with " << key << " was saved";
  return {};
}

class PingsTest : public ::testing::Test {
 protected:
  Pings& pings() {
    // Made at first use so that a test can change ports_ beforehand. Creation takes no lock, so
    // tests that ping from other tasks take the reference on the test's own thread first.
    if (!pings_)
      pings_ = std::make_unique<Pings>(hub_, *store_, keys_, files_, endpoints_, ports_,
                                       data_.file("pings.json"));
    return *pings_;
  }
  void TearDown() override {
    // Ends running sweeps while the page, the store and the hub still exist. Some tests have
    // already called shutdown, so it has to bear a second call.
    if (pings_) pings_->shutdown();
  }
  void addSub(const std::string& url, std::vector<model::ServerConfig> servers) {
    // A failed ASSERT leaves this helper, not the test that called it. Adding the same URL again
    // replaces the servers stored for it.
    ASSERT_TRUE(store_->Upsert(subOf(url, std::move(servers)), 1).ok());
  }
  std::vector<std::string> probeFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data_.file("core")))
      if (e.path().filename().string().rfind("probe-", 0) == 0) out.push_back(e.path().filename());
    return out;
  }
  PingResult ping(const model::ServerConfig& s, int n, bool exit = false) {
    return pings().pingServer(hangGuard(), one(s), n, exit).res;
  }

  testsupport::TempDir data_;
  // Members are built in the order they stand, so the data directory is set before store_ opens;
  // below its line the store would open elsewhere.
  testsupport::ScopedEnv dataDir_{"TARNWICK_DATA_DIR", data_.path()};
  std::unique_ptr<store::Store> store_ = store::Store::Open();
  CheckPage page_;
  probe::Endpoints endpoints_ = page_.endpoints();
  core::MemoryBundle bundle_ = testsupport::TestCoreBundle();
  core::Files files_{data_.file("core"), bundle_};
  PingPorts ports_ = ownPingPorts();
  RecordingSink events_;
  Log log_{""};
  ManualClock clock_;
  Hub hub_{*store_, events_.sink(), log_, clock_};
  KeyCache keys_;
  // Stands last so that it is destroyed first: it was built from the hub, the store, the key cache
  // and the core files above.
  std::unique_ptr<Pings> pings_;
};

// ---- ports ---------------------------------------------------------------------------------

TEST_F(PingsTest, ProbePortsRotateAndSkipBusyOnes) {
  EXPECT_EQ(PingPorts{}.first, 12080);
  EXPECT_EQ(PingPorts{}.count, 800);
  EXPECT_EQ(PingPorts{}.overflow, 12880);

  // With five candidates the ports run f+1 to f+4, then wrap to f, and the sixth call is back at
  // f+1. The count has to be set before pings() is first called.
  ports_.count = 5;
  std::vector<int> got;
  for (int i = 0; i < 6; ++i) got.push_back(pings().nextPingPort());
  const int f = ports_.first;
  EXPECT_EQ(got, (std::vector<int>{f + 1, f + 2, f + 3, f + 4, f, f + 1}));
}

TEST_F(PingsTest, APortSomethingAnswersOnIsPassedOver) {
  testsupport::HttpStandIn busy([](httplib::Server&) {});
  ports_.count = 5;
  // Puts the answering server at f+2, in the middle of the range. The second call meets it and
  // moves on to f+3, so the four calls give f+1, f+3, f+4 and f.
  ports_.first = busy.port() - 2;
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(pings().nextPingPort());
  const int f = ports_.first;
  EXPECT_EQ(got, (std::vector<int>{f + 1, f + 3, f + 4, f}));
}

TEST_F(PingsTest, EveryCandidateBusyGivesTheFirstFreePortFromTheOverflow) {
  // One candidate, the port of a server that answers.
  testsupport::HttpStandIn busy([](httplib::Server&) {});
  ports_.count = 1;
  ports_.first = busy.port();
  // The expected port is worked out with FreePort and not written as a number, since which ports
  // are free depends on the machine.
  EXPECT_EQ(pings().nextPingPort(), core::FreePort(ports_.overflow));
}

// ---- one ping ------------------------------------------------------------------------------

TEST_F(PingsTest, SamplesAndJitterFollowTheServerKind) {
  struct Case {
    const char* name;
    bool xdns;
    int n;
    int requests;  // check-page requests the ping makes
    bool jitter;   // measured (>= 0) or -1
  };
  // The jitter needs two follow-ups, hence three samples. Four samples have one, while two samples
  // leave a single follow-up and no difference. The xdns server is asked for ten and still makes
  // one request.
  const std::vector<Case> cases = {
      {"four samples", false, 4, 4, true},
      {"two samples", false, 2, 2, false},
      {"one sample", false, 1, 1, false},
      {"xdns takes one whatever is asked", true, 10, 1, false},
  };
  // The page counts over its whole life, so each case is measured by the difference from the count
  // before it.
  int before = 0;
  for (const auto& c : cases) {
    auto s = rawServer(c.name);
    s.RawUsesXdns = c.xdns;
    PingResult r = ping(s, c.n);
    EXPECT_EQ(r.Error, "") << c.name;
    EXPECT_EQ(r.cause, "") << c.name;
    EXPECT_EQ(page_.requests() - before, c.requests) << c.name;
    EXPECT_EQ(r.Jitter >= 0, c.jitter) << c.name << ": " << r.Jitter;
    // Nothing advances the manual clock here, so the stamp can be compared exactly.
    EXPECT_EQ(r.At, clock_.unixMillis()) << c.name;
    before = page_.requests();
  }
  EXPECT_TRUE(probeFiles().empty());
  EXPECT_EQ(testsupport::LiveChildren(), 0);
}

TEST_F(PingsTest, TheFirstSampleNeitherWinsWhenSlowNorEntersTheJitter) {
  // The 400 ms are really slept, so the limits below are loose. If the first sample entered the
  // jitter, a difference of about 400 ms over three gaps would give some 133 ms, above the limit
  // of 100.
  page_.script({{204, 400}, {204, 0}, {204, 0}, {204, 0}});
  PingResult r = ping(plainServer("slow first"), 4);
  ASSERT_EQ(r.Error, "");
  EXPECT_LT(r.Ms, 200) << "the set-up sample is not the one reported";
  EXPECT_GE(r.Jitter, 0);
  EXPECT_LT(r.Jitter, 100) << "the first sample stayed out of the jitter";
}

TEST_F(PingsTest, TheExitIsLookedUpOnlyWhenAsked) {
  PingResult r = ping(plainServer("exit"), 1, true);
  EXPECT_EQ(r.ExitCC, "DE");
  EXPECT_EQ(r.ExitLocation, "Германия, Берлин");
  PingResult without = ping(plainServer("exit"), 1, false);
  // The ping itself succeeded, so the empty country means no lookup was made and not that
  // something failed.
  EXPECT_EQ(without.Error, "");
  EXPECT_EQ(without.ExitCC, "");
}

TEST_F(PingsTest, FailuresAndTheirCauses) {
  struct Case {
    const char* name;
    model::ServerConfig server;
    std::vector<CheckPage::Reply> replies;
    std::string error;  // a prefix
    // An empty cause is not compared.
    std::string cause;
  };
  auto unknown = plainServer("unknown");
  unknown.Protocol = "GOPHER";
  const std::vector<Case> cases = {
      {"the core refuses to start",
       rawServer("dead", R"({"refuseStart":true})"),
       {},
       pingtexts::notStarted("(exit status 23)"),
       "start_failed"},
      {"the core runs, says nothing and never listens",
       rawServer("mute", R"({"startDelayMs":600000})"),
       {},
       "не удалось запустить проверку (ядро запущено, но не открыло порт)",
       "start_failed"},
      {"the check page answers 500", plainServer("500"), {{500, 0}}, pingtexts::kNoAnswer, "other"},
      {"the server sends everything nowhere",
       rawServer("hole", "", "blackhole"),
       {},
       pingtexts::kNoAnswer,
       ""},
      {"no configuration for the protocol", unknown, {}, "", ""},
  };
  for (const auto& c : cases) {
    // Setting the script anew in each case, even to an empty one, keeps replies the previous case
    // did not use from reaching this one.
    page_.script(c.replies);
    PingResult r = ping(c.server, 4);
    // An empty prefix matches any text, so the next check still demands that there is an error.
    EXPECT_EQ(r.Error.str().rfind(c.error, 0), 0u) << c.name << ": " << r.Error;
    EXPECT_FALSE(r.Error.empty()) << c.name;
    if (!c.cause.empty()) {
      EXPECT_EQ(r.cause, c.cause) << c.name;
    }
    // A failed ping has fixed numbers, 0 for the time and -1 for the jitter, whatever stage it
    // failed at.
    EXPECT_EQ(r.Ms, 0) << c.name;
    EXPECT_EQ(r.Jitter, -1) << c.name;
  }
  EXPECT_TRUE(probeFiles().empty());
  EXPECT_EQ(testsupport::LiveChildren(), 0);
}

// The balancer's retries pause on the clock: the test advances it. A ping that ends before its
// pauses ends the wait for them, so an early end fails with the ping's own error at once.
class BalancerPing {
 public:
  BalancerPing(Pings& p, const model::ServerConfig& s)
      : done_(std::async(std::launch::async, [this, &p, it = one(s)] {
          auto c = p.pingServer(hangGuard(), it, 1, false);
          // Wakes a test that is waiting for a pause which will no longer come.
          ended_.cancel();
          return c;
        })) {}
  // Advances the clock past the given number of pauses, each once the ping sleeps.
  void pauses(ManualClock& clock, int n) {
    for (int i = 0; i < n; ++i) {
      // The clock moves only once the ping is asleep. Advancing earlier would spend the time
      // before the pause began and leave the ping sleeping. On failure result() does not block for
      // long, because the wait ends when the ping has.
      ASSERT_TRUE(clock.waitForSleepers(1, ended_))
          << "the ping ended before pause " << i + 1 << ": " << result().Error;
      clock.advance(750ms);
    }
  }
  // The future is shared because the result may be read more than once, by the failure message in
  // pauses and by the test.
  PingResult result() { return done_.get().res; }

 private:
  // Has to stand before done_: the task started by done_ uses it at once. At destruction done_
  // goes first and waits for the task, so the context outlives its last use.
  Context ended_ = hangGuard().withCancel();
  std::shared_future<candidate> done_;
};

TEST_F(PingsTest, ABalancerGetsFifteenSecondsToAnswer) {
  auto s = plainServer("balancer");
  s.HasBalancer = true;
  // Two refusals, then the default 204: three requests with two pauses between them.
  page_.script({{503, 0}, {503, 0}});
  BalancerPing late(pings(), s);
  late.pauses(clock_, 2);
  PingResult r = late.result();
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.cause, "");
  EXPECT_EQ(page_.requests(), 3);

  // Never answering: after the window, the cause of the first failure stays.
  page_.script(std::vector<CheckPage::Reply>(40, {503, 0}));
  BalancerPing never(pings(), s);
  // Twenty pauses make exactly 15 s and the twenty-first takes it to 15.75 s. The forty scripted
  // refusals outnumber the attempts that fit, so no 204 slips in at the end.
  never.pauses(clock_, 21);  // 21 pauses of 750 ms pass 15 s
  r = never.result();
  EXPECT_EQ(r.Error, pingtexts::kNoAnswer);
  EXPECT_EQ(r.cause, "other");
  EXPECT_EQ(clock_.sleepers(), 0u);

  // Without a balancer the first failure ends the ping.
  page_.script({{503, 0}});
  s.HasBalancer = false;
  // Nobody advances the clock here, and a second request would get 204. An immediate error
  // therefore shows that no retry was made.
  EXPECT_EQ(ping(s, 1).Error, pingtexts::kNoAnswer);
}

TEST_F(PingsTest, CancellingAPingStopsItsCoreAtOnce) {
  page_.hold();
  Context ctx = hangGuard().withCancel();
  auto& p = pings();
  auto done = std::async(std::launch::async,
                         [&] { return p.pingServer(ctx, one(plainServer("held")), 4, true).res; });
  // Once the request is held, the core is surely running and the ping is in the middle of its
  // first sample, so the cancel also has to stop the other samples and the exit lookup.
  ASSERT_TRUE(page_.waitHeld(1));
  EXPECT_EQ(testsupport::LiveChildren(), 1);
  ctx.cancel();
  PingResult r = done.get();  // with the request still held: the ping did not wait for it
  EXPECT_EQ(r.Error, pingtexts::kNoAnswer);
  EXPECT_EQ(testsupport::LiveChildren(), 0);
  EXPECT_TRUE(probeFiles().empty());
  page_.release();
}

// ---- the pool ------------------------------------------------------------------------------

TEST_F(PingsTest, ASweepRunsAtMostFourCoresAndLeavesNoneBehind) {
  std::vector<indexed> list;
  for (int i = 0; i < 9; ++i) list.push_back(one(plainServer("s" + std::to_string(i))));
  // The servers were indexed one at a time, so the test gives them keys of its own to tell the
  // outcomes apart.
  for (size_t i = 0; i < list.size(); ++i) list[i].key = "k" + std::to_string(i);
  page_.hold();
  std::mutex mu;
  std::vector<candidate> got;
  auto& p = pings();
  auto sweep = std::async(std::launch::async, [&] {
    p.sweepExit(hangGuard(), list, 1, false, [&](const candidate& c) {
      // Outcomes can arrive from pings running side by side, so the list is locked here. After
      // sweep.get() the sweep is over and the list is read without the lock.
      std::lock_guard l(mu);
      got.push_back(c);
    });
  });
  ASSERT_TRUE(page_.waitHeld(4));
  EXPECT_EQ(testsupport::LiveChildren(), 4) << "four cores, no fifth waiting to be ready";
  page_.release();
  sweep.get();
  // The hold proved that four ran at once; this proves that no more than four did in the rest of
  // the sweep.
  EXPECT_EQ(page_.mostAtOnce(), 4);
  ASSERT_EQ(got.size(), list.size());
  std::set<std::string> keys;
  for (const auto& c : got) {
    EXPECT_EQ(c.res.Error, "") << c.it.key;
    keys.insert(c.it.key);
  }
  // As many different keys as servers: none was pinged twice in place of another.
  EXPECT_EQ(keys.size(), list.size());
  EXPECT_EQ(testsupport::LiveChildren(), 0);
  EXPECT_TRUE(probeFiles().empty());
}

TEST_F(PingsTest, ACancelledSweepPassesOverWhatItHasNotStarted) {
  std::vector<indexed> list;
  for (int i = 0; i < 8; ++i) list.push_back(one(plainServer("s" + std::to_string(i))));
  page_.hold();
  Context ctx = hangGuard().withCancel();
  std::atomic<int> outcomes{0};
  auto& p = pings();
  auto sweep = std::async(std::launch::async, [&] {
    p.sweepExit(ctx, list, 4, false, [&](const candidate&) { ++outcomes; });
  });
  ASSERT_TRUE(page_.waitHeld(4));
  ctx.cancel();
  sweep.get();
  // Of eight servers four were under way and four had not started. The page is still holding at
  // this point, so the sweep ended without waiting for any reply.
  EXPECT_EQ(outcomes, 4) << "the pings under way still report";
  EXPECT_EQ(testsupport::LiveChildren(), 0);
  page_.release();
}

TEST_F(PingsTest, SweepsSideBySideGetTheirOwnPorts) {
  addSub("https://panel.test/a", {plainServer("a1"), plainServer("a2"), plainServer("a3")});
  auto all = indexServers(store_->Subscriptions());
  auto& p = pings();
  std::vector<std::future<void>> sweeps;
  std::atomic<int> ok{0};
  for (int s = 0; s < 3; ++s)
    sweeps.push_back(std::async(std::launch::async, [&] {
      p.sweepExit(hangGuard(), all, 2, false, [&](const candidate& c) {
        if (c.res.Error.empty()) ++ok;
        p.setPing(c.it.key, c.res);
      });
    }));
  for (auto& f : sweeps) f.get();
  // Three sweeps of three servers run together. Two cores on one port would show up as an error
  // and bring this below 9. The table keeps 3 entries because the sweeps share their keys, yet
  // each of the 9 results sends its own event.
  EXPECT_EQ(ok, 9);
  EXPECT_EQ(pings().Table().size(), 3u);
  EXPECT_EQ(count(events_, "ping"), 9u);
}

// ---- the interface's sweeps ----------------------------------------------------------------

TEST_F(PingsTest, ALoudSweepMarksSendsAndStoresEveryResult) {
  addSub("https://panel.test/a", {plainServer("a1"), rawServer("a2", R"({"refuseStart":true})")});
  addSub("https://panel.test/b", {plainServer("b1")});
  pings().PingAll("https://panel.test/a");
  // The second "pinging" event closes the sweep, so once it is there the recorded list is
  // complete.
  ASSERT_TRUE(waitCount(events_, "pinging", 2));
  auto lines = eventLines(events_);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("pings {", 0), 0u);
  EXPECT_NE(lines[0].find(R"("jitter":0,"ms":0,"pending":true)"), std::string::npos)
      << "never pinged: a zero entry marked pending";
  EXPECT_EQ(lines[1], "pinging true");
  EXPECT_EQ(lines[2].rfind("ping {", 0), 0u);
  EXPECT_EQ(lines[3].rfind("ping {", 0), 0u);
  EXPECT_EQ(lines[4], "pinging false");

  auto table = pings().Table();
  ASSERT_EQ(table.size(), 2u);
  auto a = indexServers(store_->Subscriptions());
  EXPECT_EQ(table.at(a[0].key).Error, "");
  EXPECT_FALSE(table.at(a[0].key).Pending);
  EXPECT_EQ(table.at(a[1].key).cause, "start_failed");
  EXPECT_EQ(table.count(a[2].key), 0u) << "the other subscription was not pinged";
}

TEST_F(PingsTest, ALoudSweepOfNothingStillSaysItStartedAndEnded) {
  addSub("https://panel.test/a", {plainServer("a1")});
  pings().PingAll("https://panel.test/none");
  ASSERT_TRUE(waitCount(events_, "pinging", 2));
  EXPECT_EQ(eventLines(events_),
            (std::vector<std::string>{"pings {}", "pinging true", "pinging false"}));
  // With no server to ping, the quiet sweep reports false, while the loud one above still sends
  // its start and end so that the page can leave its busy state.
  EXPECT_FALSE(pings().PingQuiet("https://panel.test/none")) << "a quiet sweep of nothing";
}

TEST_F(PingsTest, QuietSweepsGiveWayToLoudOnesAndSendOnlyResults) {
  addSub("https://panel.test/a", {plainServer("a1"), plainServer("a2")});
  page_.hold();
  ASSERT_TRUE(pings().PingQuiet(""));
  ASSERT_TRUE(page_.waitHeld(2));
  EXPECT_FALSE(pings().PingQuiet("")) << "one interface sweep at a time";
  EXPECT_EQ(count(events_, "pings") + count(events_, "pinging"), 0u);

  // A loud sweep replaces the quiet one at once; the quiet one's results are dropped.
  pings().PingAll("");
  // The start is announced before PingAll returns, so it can be counted without waiting.
  EXPECT_EQ(count(events_, "pinging"), 1u);
  EXPECT_FALSE(pings().PingQuiet(""));
  // Four are held: two requests from the cancelled sweep, which the page keeps until release, and
  // two from the loud one.
  ASSERT_TRUE(page_.waitHeld(4)) << "the loud sweep runs beside the cancelled one's pings";
  page_.release();
  ASSERT_TRUE(waitCount(events_, "pinging", 2));
  // Four pings were made, but only the loud sweep's two results are sent.
  EXPECT_EQ(count(events_, "ping"), 2u);
  EXPECT_EQ(eventLines(events_).back(), "pinging false");
}

TEST_F(PingsTest, CancelPingDropsTheSweepsResults) {
  addSub("https://panel.test/a", {plainServer("a1"), plainServer("a2")});
  page_.hold();
  pings().PingAll("");
  ASSERT_TRUE(page_.waitHeld(2));
  pings().CancelPing();
  auto lines = eventLines(events_);
  // The marked table, "pinging true", the cleared table and "pinging false". The last two go out
  // before CancelPing returns, so no wait is needed.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].find("\"pending\":true"), std::string::npos) << "pending marks cleared";
  EXPECT_EQ(lines[2].rfind("pings {", 0), 0u);
  EXPECT_EQ(lines[3], "pinging false");
  page_.release();
  pings().shutdown();  // waits for the cancelled sweep's task; cancels once more
  EXPECT_EQ(count(events_, "ping"), 0u);
  // One true and two false: the start, CancelPing's end and the one from the cancel inside
  // shutdown.
  EXPECT_EQ(count(events_, "pinging"), 3u) << "the cancelled sweep said nothing more";
  // The marking left zero entries in the table. A time other than 0 would mean that a dropped
  // result had been stored.
  for (const auto& [key, r] : pings().Table()) EXPECT_EQ(r.At, 0) << key;
  EXPECT_EQ(testsupport::LiveChildren(), 0);
}

TEST_F(PingsTest, PingSelectedQuietTakesTheSelectedServersSubscription) {
  EXPECT_FALSE(pings().PingSelectedQuiet()) << "no server at all";
  addSub("https://panel.test/a", {plainServer("a1")});
  addSub("https://panel.test/b", {plainServer("b1"), plainServer("b2")});
  auto all = indexServers(store_->Subscriptions());
  // The index runs through the subscriptions in order, so position 2 is b2, and its neighbour b1
  // has to be pinged with it.
  hub_.UpdateSettings([&](store::Settings& s) { s.SelectedKey = all[2].key; });
  events_.clear();
  ASSERT_TRUE(pings().PingSelectedQuiet());
  ASSERT_TRUE(waitCount(events_, "ping", 2));
  // Waiting for the sweep to end makes the exact count below meaningful, since a third ping would
  // have been recorded by then.
  pings().shutdown();
  EXPECT_EQ(count(events_, "ping"), 2u);
  auto table = pings().Table();
  EXPECT_EQ(table.count(all[1].key) + table.count(all[2].key), 2u);
  EXPECT_EQ(table.count(all[0].key), 0u);
}

// The keys come from the cache the capability is given, as serverKeys makes them of the stored
// records, and a sweep of one subscription leaves the other's kept keys alone.
TEST_F(PingsTest, ASweepTakesItsKeysFromTheSharedCache) {
  KeyCache& cache = keys_;
  addSub("https://panel.test/a", {plainServer("a1"), plainServer("a2")});
  addSub("https://panel.test/b", {plainServer("b1")});
  const auto before = cache.keysOfAll(store_->Records());
  // Stores the first subscription again with one server renamed. Its cached keys are now out of
  // date, and the sweep must not use them.
  addSub("https://panel.test/a", {plainServer("a1 иначе"), plainServer("a2")});
  const auto expected = serverKeys(*store_->RecordOf("https://panel.test/a"));
  ASSERT_NE(expected, *before[0]);

  ASSERT_TRUE(pings().PingQuiet("https://panel.test/a"));
  ASSERT_TRUE(waitCount(events_, "ping", 2));
  pings().shutdown();
  const auto table = pings().Table();
  ASSERT_EQ(table.size(), 2u);
  for (const auto& key : expected) EXPECT_EQ(table.count(key), 1u) << key;
  // Compares the handles and not the lists behind them, so keys made again would fail here even
  // with equal contents.
  EXPECT_EQ(cache.keys(store_->RecordOf("https://panel.test/b")), before[1])
      << "the other subscription's keys were made again";
}

// ---- the table and its file ----------------------------------------------------------------

TEST_F(PingsTest, TheTableIsSavedOnceAQuietTimeAfterAChange) {
  auto& p = pings();
  p.setPing("k1", {10, 2, "", false, 1, "", "", "timeout"});
  p.setPing("k2", {20, -1, "", false, 2, "", "", ""});
  ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard()));
  EXPECT_EQ(clock_.sleepers(), 1u) << "changes made meanwhile share one save";
  // The save waits 3 s: at 2999 ms there must be no file, and one more millisecond starts it.
  clock_.advance(2999ms);
  EXPECT_FALSE(data_.exists("pings.json"));
  clock_.advance(1ms);
  PingTable saved = savedWith(data_, "k1");
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved["k1"].Ms, 10);
  EXPECT_EQ(data_.read("pings.json").find("cause"), std::string::npos);

  // The first pair moves an entry. The second names a key that is not in the table and must not
  // create an entry under the new name.
  p.movePings({{"k1", "k9"}, {"absent", "k8"}});
  EXPECT_EQ(eventLines(events_).back().rfind("pings {\"k2\"", 0), 0u);
  ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard()));
  clock_.advance(3s);
  PingTable moved = savedWith(data_, "k9");
  EXPECT_EQ(moved.count("k1"), 0u);
  EXPECT_EQ(moved["k9"].Ms, 10);
  EXPECT_EQ(moved.count("k8"), 0u);
}

// What the page receives of the whole table is the text of the table's tree, whichever
// results it holds.
TEST_F(PingsTest, TheTableEventCarriesTheTreesText) {
  auto& p = pings();
  p.setPing("k1", {10, 2, "", false, 1, "DE", "Германия, Берлин", "timeout"});
  p.setPing("k\"2", {0, -1, "сервер <не> ответил & \xe2\x80\xa8 \xff", false, 2, "", "", "other"});
  p.setPing("ключ", {5, 0, "", true, 3, "", "Zürich 🇨🇭", ""});
  events_.clear();
  p.movePings({{"k1", "k0"}});
  // The move sends the whole table as a single event, whose text is then compared with the table
  // read back.
  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0].json, ojson::Encode(ToJson(p.Table())).value());
}

TEST_F(PingsTest, MovingKeysWithoutEntriesStillSendsAndSaves) {
  auto& p = pings();
  p.movePings({{"nothing", "new"}});
  EXPECT_EQ(eventLines(events_), std::vector<std::string>{"pings {}"});
  EXPECT_TRUE(clock_.waitForSleepers(1, hangGuard())) << "a save is scheduled";
  p.setPing("a", {});
  // The second pair may or may not pick up what the first one moved, so the test accepts either
  // key but demands that the entry is neither lost nor doubled.
  p.movePings({{"a", "b"}, {"b", "c"}});
  auto t = p.Table();
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.count("c") + t.count("b"), 1u);
}

// The engine loads the table when it is made.
class EnginePingsTest : public ::testing::Test {
 protected:
  // Each call builds a new engine over the same store and data directory, which is how these tests
  // play a restart.
  std::unique_ptr<Engine> make() {
    Options o;
    o.logPath = data_.file("logs/tarnwick.log");
    o.clock = clock_;
    o.endpoints = page_.endpoints();
    o.coreFiles = std::make_shared<core::Files>(data_.file("core"), bundle_);
    o.pingPorts = ownPingPorts();
    return Engine::New(*store_, events_.sink(), nullptr, o).value();
  }

  testsupport::TempDir data_;
  testsupport::ScopedEnv dataDir_{"TARNWICK_DATA_DIR", data_.path()};
  std::unique_ptr<store::Store> store_ = store::Store::Open();
  CheckPage page_;
  core::MemoryBundle bundle_ = testsupport::TestCoreBundle();
  RecordingSink events_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(EnginePingsTest, TheTableSurvivesARestartWithoutItsPendingMarks) {
  data_.write("pings.json", R"({"k1":{"ms":12,"jitter":3,"error":"","pending":true,"at":5,)"
                            R"("exitCc":"DE","exitLocation":"Берлин"},"k2":{"ms":0}})");
  auto e = make();
  auto t = e->Pings();
  ASSERT_EQ(t.size(), 2u);
  // The other fields come back as written and only the pending mark is dropped, since no ping from
  // the previous run can still finish.
  EXPECT_EQ(t.at("k1"), (PingResult{12, 3, "", false, 5, "DE", "Берлин", ""}));
  EXPECT_EQ(eventLines(events_), std::vector<std::string>{}) << "loading sends nothing";
}

TEST_F(EnginePingsTest, ADamagedTableStartsEmpty) {
  for (const char* text : {"{\"k1\":{\"ms\":12", "[1,2]", "{\"k1\":[]}", "\xff\xfe"}) {
    data_.write("pings.json", text);
    // The engine lives only for this statement, so each damaged text is read by an engine of its
    // own.
    EXPECT_TRUE(make()->Pings().empty()) << text;
  }
}

TEST_F(EnginePingsTest, ASweepThroughTheEngineIsSavedAndLoadedByTheNext) {
  model::Subscription sub = subOf("https://panel.test/a", {plainServer("a1"), plainServer("a2")});
  ASSERT_TRUE(store_->Upsert(sub, 1).ok());
  const auto keys = serverKeys(sub);
  {
    auto e = make();
    e->PingAll("");
    ASSERT_TRUE(waitCount(events_, "pinging", 2));
    // The clock moves only after the save has gone to sleep on it; moved sooner, the 3 s would
    // pass before the save began to wait.
    ASSERT_TRUE(clock_->waitForSleepers(1, hangGuard()));
    clock_->advance(3s);
    EXPECT_EQ(savedWith(data_, keys[1]).size(), 2u);
    e->Shutdown();
    std::vector<std::string> pinging;
    for (auto& line : eventLines(events_))
      if (line.starts_with("pinging")) pinging.push_back(line);
    // Shutting down may send another "pinging false" after the sweep's own, so the last event is
    // checked and not their number.
    EXPECT_EQ(pinging.back(), "pinging false") << "the shutdown cancels the pings";
  }
  auto next = make();
  auto t = next->Pings();
  ASSERT_EQ(t.size(), 2u);
  for (const auto& [key, r] : t) {
    EXPECT_EQ(r.Error, "") << key;
    // A jitter that was measured shows that PingAll takes at least three samples per server and
    // that the value survived the file.
    EXPECT_EQ(r.Jitter >= 0, true) << key;
  }
}

}  // namespace
}  // namespace tw::engine
