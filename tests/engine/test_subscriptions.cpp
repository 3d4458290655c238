// The subscriptions capability on a real hub and store, against the loopback panel: bodies and
// headers, every failure's message with nothing stored, key moves after a refresh, the views,
// the schedule on a manual clock and refreshes that meet each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/device.h"
#include "engine/doubles.h"
#include "engine/engine.h"
#include "engine/hub.h"
#include "engine/internals.h"
#include "engine/keycache.h"
#include "engine/subs_texts.h"
#include "engine/subscriptions.h"
#include "model/fields.h"
#include "store/store_fixture.h"
#include "support/panel.h"
#include "support/scale.h"
#include "support/support.h"
#include "util/clock.h"
#include "util/text.h"

namespace tw::engine {

namespace testing {
// How many callers wait for the running refresh of an address.
struct SubscriptionsInternals {
  static int waiting(Subscriptions& subs, const std::string& url) {
    std::lock_guard lock(subs.refreshMu_);
    auto it = subs.refreshing_.find(url);
    return it == subs.refreshing_.end() ? 0 : it->second->waiters;
  }
  // The halves of ensureSelection, for a test that puts a selection between them.
  using GoneSelection = Subscriptions::GoneSelection;
  static std::optional<GoneSelection> goneSelection(const Subscriptions& subs) {
    return subs.goneSelection();
  }
  static void repairSelection(Subscriptions& subs, const GoneSelection& gone) {
    subs.repairSelection(gone);
  }
};
}  // namespace testing

namespace {

using namespace std::chrono_literals;
using testing::EngineInternals;
using testing::Event;
using testing::RecordingSink;
using testing::SubscriptionsInternals;
using testsupport::PanelStandIn;
using Reply = PanelStandIn::Reply;

// A bound that only catches a hang.
Context hangGuard() {
  return Context::background().withTimeout(30s);
}

// Spins until the condition holds (a state another thread sets), failing after the hang bound.
bool eventually(const std::function<bool()>& cond) {
  auto guard = hangGuard();
  while (!cond()) {
    if (guard.done()) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string sub0(const std::string& prefix = "Сервер") {
  return testsupport::ShareLinks(3, prefix);
}

class SubsTest : public ::testing::Test {
 protected:
  SubsTest() {
    facts_.os = "6.1.0";
    facts_.model = "ThinkPad X1";
    subs_ = make(SubscriptionOptions{}.requestTimeout);
  }
  // The capability with the test's stand-ins for its links and a request time limit: the shipped
  // one unless a test of time-outs gives its own, so that a loaded machine times nothing out.
  std::unique_ptr<Subscriptions> make(std::chrono::milliseconds requestTimeout) {
    SubscriptionOptions o;
    o.requestTimeout = requestTimeout;
    o.operationLimit = std::max<std::chrono::milliseconds>(o.operationLimit, requestTimeout);
    return std::make_unique<Subscriptions>(hub_, *store_, keys_, facts_, moves_, ender_, o);
  }
  ~SubsTest() override { subs_->shutdown(); }

  // Stores a subscription as a successful earlier load would have.
  void storeSub(const std::string& url, const std::string& body) {
    auto s = subscription::Parse(body, url);
    s.UpdatedAtMillis = clock_.unixMillis();
    ASSERT_TRUE(store_->Upsert(s, clock_.unixMillis()).ok());
  }
  model::Subscription stored(const std::string& url) {
    auto s = store_->Subscription(url);
    return s ? *s : model::Subscription{};
  }
  // A change's last "subs" event, with the panel's new servers in it and no refreshing mark, is
  // built and sent while its save is still being written; the change returns once the save has
  // ended. operation runs the change and tells whether it succeeded.
  void expectTheEventWhileTheSaveIsWritten(const std::function<bool()>& operation) {
    // Settings made beforehand: a change of them would wait for the save.
    (void)subs_->HWID();
    panel_.serve("/sub", {200, testsupport::ShareLinks(4, "Сервер"), {}});
    files_->holdNext = true;
    auto running = std::async(std::launch::async, operation);
    files_->begun.get_future().wait();
    const bool sent = events_.waitFor([&](const std::vector<Event>& all) {
      return std::any_of(all.begin(), all.end(), [&](const Event& e) {
        return e.name == "subs" && e.json.find("\"refreshing\":false") != std::string::npos &&
               e.json.find("Сервер 3") != std::string::npos;
      });
    });
    const bool returned = running.wait_for(0s) == std::future_status::ready;
    files_->letGo.set_value();
    EXPECT_TRUE(running.get());
    EXPECT_TRUE(sent) << "the event waited for the save";
    EXPECT_FALSE(returned) << "the change returned before its save ended";
    EXPECT_NE(store::testing::slurp(store_->Path()).find("Сервер 3"), std::string::npos);
  }
  std::vector<std::map<std::string, std::string>> moves() {
    std::lock_guard l(moves_.mu);
    return moves_.all;
  }
  void setState(Conn conn, std::string activeKey, int64_t socks = 0) {
    EngineInternals::update(hub_, 0, [&](Snapshot& s) {
      s.Conn = conn;
      s.ActiveKey = activeKey;
      s.SocksPort = socks;
    });
  }
  std::string selected() { return store_->Settings().SelectedKey; }

  testsupport::TempDir data_;
  testsupport::ScopedEnv dataDir_{"TARNWICK_DATA_DIR", data_.path()};
  // The system's files, whose next save a test can hold halfway.
  std::shared_ptr<store::testing::HeldFiles> files_ =
      std::make_shared<store::testing::HeldFiles>(store::SystemFiles());
  std::unique_ptr<store::Store> store_ = store::Store::Open({"", nullptr, files_, nullptr});
  RecordingSink events_;
  Log log_{""};
  ManualClock clock_;
  Hub hub_{*store_, events_.sink(), log_, clock_};
  PanelStandIn panel_;
  KeyCache keys_;
  testing::FixedFacts facts_;
  // The ping table's moves, recorded.
  struct Moves final : PingMoves {
    void movePings(const std::map<std::string, std::string>& m) override {
      std::lock_guard l(mu);
      all.push_back(m);
    }
    std::mutex mu;
    std::vector<std::map<std::string, std::string>> all;
  } moves_;
  // The connection's end, counted.
  struct CountingEnder final : ConnectionEnder {
    void disconnect() override { ++count; }
    std::atomic<int> count{0};
  } ender_;
  std::atomic<int>& disconnects_ = ender_.count;
  std::unique_ptr<Subscriptions> subs_;
};

// ---- Bodies and the request -------------------------------------------------------------

TEST_F(SubsTest, BodiesOfEveryFormAreAddedWithTheirServers) {
  struct Case {
    std::string path, body;
    size_t servers;
  };
  const std::vector<Case> cases = {
      {"/b64", testsupport::Base64Body(sub0()), 3},
      {"/plain", sub0(), 3},
      {"/json", testsupport::JsonConfigs({"Германия", "Нидерланды"}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    panel_.serve(c.path, {200, c.body, {{"Profile-Title", "  Мой VPN "}}});
    auto r = subs_->Add("  " + panel_.url(c.path) + "\n");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Title, "Мой VPN");
    EXPECT_EQ(r->Servers, static_cast<int64_t>(c.servers));
    EXPECT_EQ(r->URL, panel_.url(c.path));
    EXPECT_EQ(stored(r->URL).Servers.size(), c.servers);
    EXPECT_EQ(stored(r->URL).UpdatedAtMillis, clock_.unixMillis());
  }
  EXPECT_EQ(ojson::Encode(ToJson(AddResult{"Мой VPN", 2, "https://p/s"})).value(),
            R"({"title":"Мой VPN","servers":2,"url":"https://p/s"})");
  EXPECT_EQ(subs_->Views().size(), 3u);
  EXPECT_EQ(selected(), subs_->indexedServers().front().key) << "the first server is selected";
}

TEST_F(SubsTest, TheRequestCarriesTheDeviceAndKeepsOnlyKnownHeaders) {
  panel_.serve("/sub", {200,
                        sub0(),
                        {{"Profile-Update-Interval", " 12 "},
                         {"Subscription-Userinfo", "upload=1; download=2; total=30"},
                         {"Announce", ""},
                         {"X-Other", "dropped"}}});
  events_.clear();
  const std::string made = subs_->HWID();
  EXPECT_EQ(store_->Settings().HWID, made);
  EXPECT_TRUE(events_.names().empty()) << "the id is made on the way, with no state or settings";
  ASSERT_TRUE(subs_->Add(panel_.url("/sub")).ok());
  const auto h = panel_.lastHeaders();
  EXPECT_EQ(h.at("x-hwid"), made);
  EXPECT_EQ(h.at("user-agent"), "Happ/4.0.1");
  EXPECT_EQ(h.at("x-device-os"), "Linux");
  EXPECT_EQ(h.at("x-ver-os"), "6.1.0");
  EXPECT_EQ(h.at("x-device-model"), "ThinkPad X1");
  EXPECT_TRUE(ValidHWID(h.at("x-hwid")));
  EXPECT_EQ(h.at("x-hwid"), store_->Settings().HWID) << "the id is stored once made";
  EXPECT_EQ(subs_->HWID(), h.at("x-hwid")) << "and kept";
  const auto info = stored(panel_.url("/sub")).Info;
  EXPECT_EQ(info.UpdateIntervalHours, 12);
  EXPECT_EQ(info.Total, 30);

  EXPECT_EQ(keptHeaders({{"PROFILE-TITLE", " T "}, {"x-other", "v"}, {"announce", " "}}),
            (subscription::Headers{{"profile-title", "T"}}));
}

TEST_F(SubsTest, TenRedirectsAreFollowed) {
  panel_.serve("/ok", {200, sub0(), {}});
  auto r = subs_->Add(panel_.url("/redirect/10"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Servers, 3);
}

// ---- Failures ----------------------------------------------------------------------------

// Each failure gives its fixed message, on adding and on refreshing a stored subscription that
// has servers; neither stores anything nor touches the stored servers or the selection.
TEST_F(SubsTest, EveryFailureGivesItsMessageAndStoresNothing) {
  testsupport::DeadPort dead;
  panel_.serve("/404", {404, "нет", {}});
  panel_.serve("/500", {500, "", {}});
  panel_.serve("/limit", {403, "", {{"x-hwid-max-devices-reached", " TRUE "}}});
  panel_.serve("/unknown", {404, "", {{"x-hwid-not-supported", "true"}}});
  panel_.serve("/empty", {200, "", {}});
  panel_.serve("/html", {200, "  <!DOCTYPE html><html><head></head></html>", {}});
  panel_.serve("/page", {200, "<div><head>", {}});
  // Only the silent panel runs into the request's time limit; the others get the shipped one. The
  // endless body is read to its cut at 64 MiB, which under the thread sanitizer on a loaded
  // machine took longer than the shipped 20 s: it gets a limit that only guards against a hang.
  constexpr std::chrono::minutes kReadToTheCut{5};
  struct Case {
    std::string url, onAdd, onRefresh;
    std::chrono::milliseconds limit = 20s;
  };
  const std::vector<Case> cases = {
      {panel_.url("/404"), texts::kNotFound, texts::kNotFound},
      {panel_.url("/500"), texts::panelDown(500), texts::panelDown(500)},
      {panel_.url("/limit"), texts::kDeviceLimit, texts::kDeviceLimit},
      {panel_.url("/unknown"), texts::kDeviceUnknown, texts::kDeviceUnknown},
      {panel_.url("/redirect/11"), texts::kNetOther, texts::kNetOther},
      {panel_.url("/endless"), texts::kNoServers, texts::kEmptyRefresh, kReadToTheCut},
      {panel_.cutShortUrl(), texts::kNetCut, texts::kNetCut},
      {panel_.silentUrl(), texts::kAddTimedOut, texts::kNetTimeout, 400ms},
      {panel_.url("/empty"), texts::kNoServers, texts::kEmptyRefresh},
      {panel_.url("/html"), texts::kWebPage, texts::kWebPage},
      {panel_.url("/page"), texts::kWebPage, texts::kWebPage},
      {"http://127.0.0.1:" + std::to_string(dead.port()) + "/s", texts::kNetRefused,
       texts::kNetRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto subs = make(c.limit);
    auto added = subs->Add(c.url);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().text(), c.onAdd);
    EXPECT_FALSE(store_->Subscription(c.url)) << "a failed add stores nothing";

    storeSub(c.url, sub0("Прежний"));
    subs->ensureSelection();
    const auto before = stored(c.url);
    const auto selectedBefore = selected();
    Status st = subs->Refresh(c.url);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.onRefresh);
    EXPECT_EQ(stored(c.url), before) << "the stored servers stay as they were";
    EXPECT_EQ(selected(), selectedBefore);
    ASSERT_TRUE(store_->Remove(c.url).ok());
  }
  EXPECT_TRUE(moves().empty());
  const std::string log = log_.Text();
  // The failure's text is masked before it reaches the log; the host part of the line is not.
  EXPECT_NE(log.find("Подписка 127.0.0.1:" + std::to_string(panel_.port()) +
                     " не обновилась: запрос к http://127.0.x.x:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Обновление подписки вернуло 0 серверов, сохранённые 3 оставлены: 127.0.0.1"),
            std::string::npos)
      << log;
}

// An address that carries a user name and password: whether it is added, refreshed or fails,
// neither reaches a title, an error text or a log line, in memory or in the file.
TEST_F(SubsTest, TheUserPartOfAnAddressIsNeverShown) {
  testsupport::TempDir logs;
  Log fileLog(logs.file("tarnwick.log"));
  RecordingSink events;
  Hub hub{*store_, events.sink(), fileLog, clock_};
  SubscriptionOptions o;
  o.requestTimeout = 400ms;
  Subscriptions subs(hub, *store_, keys_, facts_, moves_, ender_, o);
  panel_.serve("/ok", {200, sub0(), {}});
  panel_.serve("/500", {500, "", {}});
  testsupport::DeadPort dead;
  auto withUser = [](std::string url) { return url.insert(url.find("://") + 3, "alice:secret@"); };

  std::vector<std::string> shown;
  auto added = subs.Add(withUser(panel_.url("/ok")));
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(added->Title, panel_.url("/ok")) << "the address, its user part left out";
  shown.push_back(added->Title);
  shown.push_back(subs.Views().at(0).Title);
  ASSERT_TRUE(subs.Refresh(added->URL).ok());
  for (const std::string& plain : {panel_.url("/500"), panel_.cutShortUrl(), panel_.silentUrl(),
                                   "http://127.0.0.1:" + std::to_string(dead.port()) + "/s"}) {
    const std::string url = withUser(plain);
    auto a = subs.Add(url);
    ASSERT_FALSE(a.ok()) << url;
    shown.push_back(a.error().text());
    storeSub(url, sub0("Прежний"));
    Status st = subs.Refresh(url);
    ASSERT_FALSE(st.ok()) << url;
    shown.push_back(st.error().text());
  }
  subs.shutdown();
  shown.push_back(fileLog.Text());
  shown.push_back(logs.read("tarnwick.log"));
  EXPECT_NE(shown.back().find("не обновилась"), std::string::npos) << "the failures were logged";
  for (const std::string& text : shown) {
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST_F(SubsTest, PastedTextAndOddAddresses) {
  struct Case {
    std::string text, message;
  };
  for (const auto& c : std::vector<Case>{
           {" \n\t", texts::kEmptyLink},
           {"HTTPS://panel.example/sub", texts::kNotALink},
           {"просто текст", texts::kNotALink},
           {"http://[::1/s", texts::kNetOther},  // does not parse as an address
       }) {
    SCOPED_TRACE(c.text);
    auto r = subs_->Add(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.message);
  }
  EXPECT_TRUE(store_->Subscriptions().empty());

  const std::string links = sub0();
  auto r = subs_->Add(" " + links);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->URL, "local:" + shortHash(trim(links)));
  EXPECT_EQ(r->Servers, 3);
  auto again = subs_->Add(links + "\n\n");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(store_->Subscriptions().size(), 1u) << "the same text replaces its local subscription";
  EXPECT_TRUE(subs_->Refresh(r->URL).ok()) << "a local subscription is never fetched";
}

TEST_F(SubsTest, AnEmptyAnswerIsStoredWhenNothingWasStoredBefore) {
  const std::string url = panel_.url("/empty");
  panel_.serve("/empty", {200, "", {}});
  storeSub(url, "");
  clock_.advance(1h);
  ASSERT_TRUE(subs_->Refresh(url).ok());
  EXPECT_EQ(stored(url).UpdatedAtMillis, clock_.unixMillis());
}

TEST_F(SubsTest, HumanMessagesByErrorKindAndText) {
  struct Case {
    Error in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {Error("x", http::kTimeoutCode), texts::kNetTimeout},
           {errDeadline(), texts::kNetTimeout},
           {Error("context deadline exceeded"), texts::kNetTimeout},
           {Error("lookup: no such host", http::kNoHostCode), texts::kNetNoHost},
           {Error("dial tcp: connectex: refused"), texts::kNetRefused},
           {Error("x", http::kResetCode), texts::kNetRefused},
           {Error("read: unexpected EOF"), texts::kNetCut},
           {Error("x", http::kEofCode), texts::kNetCut},
           {Error("tls: bad certificate", http::kTlsCode), texts::kNetOther},
           {Error("Готовое сообщение", kUserMessageCode), "Готовое сообщение"},
       }) {
    SCOPED_TRACE(c.in.text());
    Error out = humanNetError(c.in);
    EXPECT_EQ(out.text(), c.out);
    EXPECT_TRUE(out.is(kUserMessageCode));
  }
}

// A transport failure is tried again through the core's SOCKS port only while connected; a bad
// status never is.
TEST_F(SubsTest, TheRetryGoesThroughTheSocksPortOnlyWhileConnected) {
  testsupport::Socks5Server socks;
  testsupport::DeadPort dead;
  const std::string url = "http://127.0.0.1:" + std::to_string(dead.port()) + "/s";
  storeSub(url, sub0());

  setState(Conn::Connecting, "", socks.port());
  EXPECT_EQ(subs_->Refresh(url).error().text(), texts::kNetRefused);
  EXPECT_TRUE(socks.targets().empty()) << "not connected: no retry";

  setState(Conn::Connected, "", socks.port());
  EXPECT_EQ(subs_->Refresh(url).error().text(), texts::kNetRefused);
  EXPECT_EQ(socks.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(dead.port())});

  panel_.serve("/404", {404, "", {}});
  EXPECT_EQ(subs_->Refresh(panel_.url("/404")).error().text(), texts::kNotFound);
  EXPECT_EQ(socks.targets().size(), 1u) << "a bad status is not retried";
  EXPECT_EQ(panel_.requests("/404"), 1);
}

// ---- Keys after a refresh ------------------------------------------------------------------

// A renamed subscription changes every key; the selection, the active key and the pings follow
// the servers whose protocol and name stayed.
TEST_F(SubsTest, ARenameCarriesSelectionActiveKeyAndPingsToTheNewKeys) {
  const std::string url = panel_.url("/sub");
  panel_.serve("/sub", {200, sub0(), {{"profile-title", "Старое имя"}}});
  ASSERT_TRUE(subs_->Add(url).ok());
  const auto oldList = subs_->indexedServers();
  ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) { s.SelectedKey = oldList[1].key; })
                  .SelectedKey == oldList[1].key);
  setState(Conn::Connected, oldList[2].key);

  // The third server also moves to another address: its soft identity stays.
  std::string body = sub0();
  body.replace(body.find("s2.example.net"), 14, "moved.example.org");
  panel_.serve("/sub", {200, body, {{"profile-title", "Новое имя"}}});
  events_.clear();
  ASSERT_TRUE(subs_->Refresh(url).ok());

  const auto newList = subs_->indexedServers();
  ASSERT_EQ(newList.size(), 3u);
  std::map<std::string, std::string> expected;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(oldList[i].key, newList[i].key);
    expected[oldList[i].key] = newList[i].key;
  }
  ASSERT_EQ(moves().size(), 1u);
  EXPECT_EQ(moves()[0], expected);
  EXPECT_EQ(selected(), newList[1].key);
  EXPECT_EQ(hub_.Snapshot().ActiveKey, newList[2].key);
  EXPECT_EQ(hub_.Snapshot().Conn, Conn::Connected) << "nothing else of the state changed";
  EXPECT_EQ(newList[2].server->Address, "moved.example.org");
}

TEST_F(SubsTest, KeysThatSurviveAreNotMovedAndTheSelectionFollowsItsServer) {
  const std::string url = panel_.url("/sub");
  panel_.serve("/sub", {200, "vless://a@a.example:1#A\nvless://b@b.example:2#B\n", {}});
  ASSERT_TRUE(subs_->Add(url).ok());
  const auto before = subs_->indexedServers();
  store_->UpdateSettings([&](store::Settings& s) { s.SelectedKey = before[1].key; });

  // Reordered, with a server added in front: every old key is still there.
  panel_.serve("/sub", {200,
                        "vless://c@c.example:3#C\nvless://b@b.example:2#B\n"
                        "vless://a@a.example:1#A\n",
                        {}});
  ASSERT_TRUE(subs_->Refresh(url).ok());
  EXPECT_TRUE(moves().empty()) << "no key vanished, so nothing moves";
  auto found = subs_->findServer(selected());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->server->Name, "B");

  // The selected server vanishes and nothing stands in for it: the first server is selected.
  panel_.serve("/sub", {200, "vless://c@c.example:3#C\nvless://a@a.example:1#A\n", {}});
  ASSERT_TRUE(subs_->Refresh(url).ok());
  EXPECT_TRUE(moves().empty());
  EXPECT_EQ(subs_->findServer(selected())->server->Name, "C");
}

TEST_F(SubsTest, CaseOnlyTwinsDuplicatesAndRawConfigurationsEachHaveTheirOwnKey) {
  const std::string url = panel_.url("/sub");
  panel_.serve("/sub", {200,
                        "vless://a@h.example:1#Alpha\nvless://a@h.example:1#alpha\n"
                        "vless://a@h.example:1#Alpha\n",
                        {}});
  ASSERT_TRUE(subs_->Add(url).ok());
  auto list = subs_->indexedServers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_NE(list[0].key, list[1].key) << "twins by letter case";
  EXPECT_EQ(list[2].key.substr(0, 34), list[0].key.substr(0, 34));
  EXPECT_EQ(list[2].key.back(), '1') << "the exact duplicate counts on";
  for (const auto& e : list) EXPECT_EQ(subs_->findServer(e.key)->server->Name, e.server->Name);

  panel_.serve("/json", {200, testsupport::JsonConfigs({"Один", "Один"}), {}});
  ASSERT_TRUE(subs_->Add(panel_.url("/json")).ok());
  list = subs_->indexedServers();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_NE(list[3].key, list[4].key) << "the configurations differ, so do the keys";
}

// The kept keys are those serverKeys gives, whatever part of what they are made of changes.
TEST(SubsKeyCache, KeptKeysFollowEveryChangeOfTheirInputs) {
  auto base = subscription::Parse(testsupport::ShareLinks(4), "https://p.example/s");
  const std::vector<std::function<void(model::Subscription&)>> changes = {
      [](auto& s) { s.Title = "Другое"; },
      [](auto& s) { s.Title = " "; },
      [](auto& s) { s.URL = "https://q.example/s"; },
      [](auto& s) { s.Servers[1].Name = s.Servers[0].Name; },
      [](auto& s) { s.Servers[1].Address = "x.example"; },
      [](auto& s) { s.Servers[1].Port = 8443; },
      [](auto& s) { s.Servers[1].Protocol = "TROJAN"; },
      [](auto& s) { s.Servers[1].RawXrayConfig = R"({"outbounds":[]})"; },
      [](auto& s) { s.Servers.pop_back(); },
      [](auto& s) { std::swap(s.Servers[0], s.Servers[2]); },
  };
  KeyCache cache;
  const auto record = [](const model::Subscription& s) {
    return std::make_shared<const model::Subscription>(s);
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*cache.keys(record(base)), serverKeys(base));
    auto changed = base;
    changes[i](changed);
    EXPECT_EQ(*cache.keys(record(changed)), serverKeys(changed));
    EXPECT_EQ(*cache.keysOfAll({record(base), record(changed)})[1], serverKeys(changed));
  }
}

// ---- Views ---------------------------------------------------------------------------------

TEST_F(SubsTest, ViewsAndTheirJson) {
  EXPECT_EQ(ojson::Encode(ToJson(subs_->Views())).value(), "[]");
  model::Subscription local;
  local.URL = "local:abc";
  local.Title = " ";
  local.UpdatedAtMillis = 5;
  auto s = model::NewServerConfig();
  s.Protocol = "VLESS";
  s.Name = "  ";
  s.Address = "h.example";
  s.Port = 443;
  s.Security = "tls";
  s.HasBalancer = true;
  local.Servers.push_back(s);
  ASSERT_TRUE(store_->Upsert(local, 1).ok());
  model::Subscription web;
  web.URL = "https://panel.example:8443/sub/x?y#z";
  ASSERT_TRUE(store_->Upsert(web, 1).ok());

  const auto key = serverKeys(local)[0];
  EXPECT_EQ(
      ojson::Encode(ToJson(subs_->Views())).value(),
      R"([{"url":"local:abc","title":"Мои серверы","local":true,"info":{"announce":"",)"
      R"("supportUrl":"","webPageUrl":"","updateIntervalHours":0,"upload":0,"download":0,)"
      R"("total":0,"expireEpochSec":0,"healthEvery":0},"updatedAt":5,"refreshing":false,)"
      R"("servers":[{"key":")" +
          key +
          R"(","name":"h.example","address":"h.example","port":443,"line":"VLESS · TLS · TCP",)"
          R"("balancer":true,"finalmask":false,"xdns":false}]},)"
          R"({"url":"https://panel.example:8443/sub/x?y#z","title":"panel.example:8443",)"
          R"("local":false,"info":{"announce":"","supportUrl":"","webPageUrl":"",)"
          R"("updateIntervalHours":0,"upload":0,"download":0,"total":0,"expireEpochSec":0,)"
          R"("healthEvery":0},"updatedAt":0,"refreshing":false,"servers":[]}])");
}

// The views make each different protocol line once; whichever field of a server changes, its
// line is still the one the server's own fields give.
TEST_F(SubsTest, EachViewHasItsServersOwnLine) {
  model::Subscription s;
  s.URL = "https://panel.example/lines";
  auto base = model::NewServerConfig();
  base.Protocol = "VLESS";
  base.Address = "h.example";
  base.Security = "tls";
  s.Servers.push_back(base);
  for (size_t k = 0; k < model::ServerFields().size(); ++k) {
    auto changed = base;
    ojson::visitFields(changed, model::ServerFields(), [&](size_t i, const auto& f, auto& v) {
      if (i != k) return;
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, std::string>) {
        v = f.key == "protocol" ? "HYSTERIA2" : "ws";
      } else if constexpr (std::is_same_v<T, bool>) {
        v = !v;
      } else {
        v += 7;
      }
    });
    s.Servers.push_back(base);  // the base line again after each other one
    s.Servers.push_back(changed);
  }
  ASSERT_TRUE(store_->Upsert(s, 1).ok());
  const auto views = subs_->Views();
  ASSERT_EQ(views.size(), 1u);
  const auto held = store_->Subscriptions()[0].Servers;
  ASSERT_EQ(views[0].Servers.size(), held.size());
  for (size_t i = 0; i < held.size(); ++i)
    EXPECT_EQ(views[0].Servers[i].Line, model::ServerProtocolLine(held[i])) << i;
}

TEST_F(SubsTest, TheRefreshingMarkShowsInSubsEvents) {
  const std::string url = panel_.url("/sub");
  storeSub(url, sub0());
  panel_.serve("/sub", {200, sub0("Новый"), {}});
  panel_.hold("/sub");
  auto running = std::async(std::launch::async, [&] { return subs_->Refresh(url); });
  ASSERT_TRUE(panel_.waitHeld("/sub", 1, 30s));
  EXPECT_TRUE(subs_->Views()[0].Refreshing);
  panel_.release();
  EXPECT_TRUE(running.get().ok());
  EXPECT_FALSE(subs_->Views()[0].Refreshing);
  std::vector<Event> subs;
  for (const auto& e : events_.events())
    if (e.name == "subs") subs.push_back(e);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_NE(subs[0].json.find("\"refreshing\":true"), std::string::npos) << "marked first";
  EXPECT_NE(subs[1].json.find("\"refreshing\":false"), std::string::npos) << "then unmarked";
  EXPECT_NE(subs[1].json.find("Новый 0"), std::string::npos) << "with the new servers";
}

TEST_F(SubsTest, TheRefreshsEventGoesOutWhileItsSaveIsWritten) {
  const std::string url = panel_.url("/sub");
  storeSub(url, sub0());
  // The selection made beforehand, as a change of the settings would wait for the save; the
  // servers stored stay, so it stays too.
  subs_->ensureSelection();
  expectTheEventWhileTheSaveIsWritten([&] { return subs_->Refresh(url).ok(); });
}

TEST_F(SubsTest, TheAddsEventGoesOutWhileItsSaveIsWritten) {
  expectTheEventWhileTheSaveIsWritten([&] {
    const auto added = subs_->Add(panel_.url("/sub"));
    return added.ok() && added->Servers == 4;
  });
}

// The payload is written a subscription at a time, and is the views' text.
TEST_F(SubsTest, TheSubsEventCarriesTheViewsTreesText) {
  const std::string url = panel_.url("/sub");
  subs_->Move(url, 1);
  storeSub(url, sub0("Сервер <&> \xe2\x80\xa8 \xff"));
  storeSub("https://b.example/s", sub0("B"));
  subs_->Move(url, 1);
  std::vector<std::string> sent;
  for (const auto& e : events_.events())
    if (e.name == "subs") sent.push_back(e.json);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "[]");
  EXPECT_EQ(sent[1], ojson::Encode(ToJson(subs_->Views())).value());
  EXPECT_NE(sent[1].find("b.example"), std::string::npos);
}

// The "subs" payload is the list as the page reads it: each subscription's members and each
// server's, in their order, read from the stored records; the views give the same text.
TEST_F(SubsTest, TheSubsEventIsTheListAsThePageReadsIt) {
  model::Subscription panel;
  panel.URL = "https://panel.example/sub";
  panel.UpdatedAtMillis = 1764583200000;
  panel.Info.Announce = "Привет <&>";
  panel.Info.Total = 107374182400;
  panel.Info.ExpireEpochSec = 1767225600;
  model::Subscription local;
  local.URL = "local:abc";
  // More kinds of server than the lines kept for the list, so that some are made anew.
  for (int i = 0; i < 40; ++i) {
    auto s = model::NewServerConfig();
    s.Protocol = i % 2 ? "VLESS" : "TROJAN";
    s.Name = i == 0 ? "Сервер <&> \xe2\x80\xa8 \xff \"\\" : i == 1 ? " " : "№" + std::to_string(i);
    s.Address = "host" + std::to_string(i) + ".example";
    s.Port = 1000 + i;
    s.Network = "net" + std::to_string(i % 37);
    s.Security = i % 3 ? "tls" : "reality";
    s.HasBalancer = i % 4 == 0;
    if (i % 5 == 0) s.Finalmask = R"({"udp":[{"type":"xdns"}]})";
    s.RawHasFinalmask = i % 7 == 0;
    s.RawUsesXdns = i % 11 == 0;
    (i % 3 ? panel : local).Servers.push_back(s);
  }
  ASSERT_TRUE(store_->Upsert(panel, 1).ok());
  ASSERT_TRUE(store_->Upsert(local, 2).ok());

  ojson::Array want;
  std::string oneServer;  // the second of the panel's
  // As stored: the store mends what is no UTF-8.
  for (const auto& [url, title] :
       {std::pair{panel.URL, "panel.example"}, {local.URL, "Мои серверы"}}) {
    const auto sub = store_->RecordOf(url);
    ASSERT_TRUE(sub);
    const auto keys = serverKeys(*sub);
    ojson::Array servers;
    for (size_t i = 0; i < sub->Servers.size(); ++i) {
      const auto& s = sub->Servers[i];
      servers.push_back(ojson::Ordered{{"key", keys[i]},
                                       {"name", isBlank(s.Name) ? s.Address : s.Name},
                                       {"address", s.Address},
                                       {"port", s.Port},
                                       {"line", model::ServerProtocolLine(s)},
                                       {"balancer", s.HasBalancer},
                                       {"finalmask", s.HasFinalmask()},
                                       {"xdns", s.UsesXdns()}});
      if (url == panel.URL && i == 1) oneServer = ojson::Encode(servers.back()).value();
    }
    want.push_back(ojson::Ordered{{"url", sub->URL},
                                  {"title", title},
                                  {"local", url == local.URL},
                                  {"info", model::ToJson(sub->Info)},
                                  {"updatedAt", sub->UpdatedAtMillis},
                                  {"refreshing", false},
                                  {"servers", std::move(servers)}});
  }
  subs_->emitSubs();
  std::string sent;
  for (const auto& e : events_.events())
    if (e.name == "subs") sent = e.json;
  const std::string wanted = ojson::Encode(want).value();
  EXPECT_EQ(sent, wanted);
  EXPECT_EQ(ojson::Encode(ToJson(subs_->Views())).value(), wanted);
  EXPECT_EQ(ojson::Encode(ToJson(subs_->Views()[0].Servers[1])).value(), oneServer);
}

// The user removes a subscription while its panel is still answering: the answer is dropped.
// A "subs" payload being built is never joined by a second one: a change made meanwhile is sent
// by the builder after its own, from the list as it is then.
TEST(SubsPayload, OneIsBuiltAtATimeAndTheLastShowsEveryChange) {
  testsupport::TempDir data;
  testsupport::ScopedEnv dataDir{"TARNWICK_DATA_DIR", data.path()};
  auto store = store::Store::Open();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  int inside = 0, most = 0;
  std::vector<std::string> payloads;
  auto sink = [&](std::string_view name, const ojson::Value& payload) {
    if (name != "subs") return;
    std::unique_lock l(mu);
    most = std::max(most, ++inside);
    payloads.push_back(*ojson::Encode(payload));
    if (!entered) {
      entered = true;
      cv.notify_all();
      cv.wait_for(l, 30s, [&] { return open; });  // the first payload is held
    }
    --inside;
  };
  Log log{""};
  ManualClock clock;
  Hub hub{*store, sink, log, clock};
  testing::FixedFacts facts;
  struct : PingMoves {
    void movePings(const std::map<std::string, std::string>&) override {}
  } moves;
  struct : ConnectionEnder {
    void disconnect() override {}
  } ender;
  KeyCache keys;
  Subscriptions subs(hub, *store, keys, facts, moves, ender);

  std::thread first([&] { subs.Move("none", 1); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return entered; }));
  }
  ASSERT_TRUE(store->Upsert(subscription::Parse(sub0(), "https://panel.test/later"), 1).ok());
  subs.Move("none", 1);  // returns without building while the first payload is held
  {
    std::lock_guard l(mu);
    open = true;
  }
  cv.notify_all();
  first.join();
  subs.shutdown();
  EXPECT_EQ(most, 1);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].find("panel.test/later"), std::string::npos);
  EXPECT_NE(payloads[1].find("panel.test/later"), std::string::npos);
}

TEST_F(SubsTest, ASubscriptionRemovedDuringItsRefreshStaysRemoved) {
  const std::string url = panel_.url("/sub");
  storeSub(url, sub0());
  panel_.serve("/sub", {200, sub0("Новый"), {}});
  panel_.hold("/sub");
  auto running = std::async(std::launch::async, [&] { return subs_->Refresh(url); });
  ASSERT_TRUE(panel_.waitHeld("/sub", 1, 30s));
  subs_->Remove(url);
  panel_.release();
  (void)running.get();
  EXPECT_TRUE(store_->Subscriptions().empty());
  EXPECT_TRUE(subs_->Views().empty());
}

TEST_F(SubsTest, MoveToggleAndRemove) {
  storeSub("https://a.example/s", sub0("A"));
  storeSub("https://b.example/s", sub0("B"));
  events_.clear();
  subs_->Move("https://a.example/s", -1);
  subs_->Move("https://nowhere.example/s", 1);
  EXPECT_EQ(events_.names(), (std::vector<std::string>{"subs", "subs"}));
  EXPECT_EQ(store_->Subscriptions()[0].URL, "https://a.example/s");
  subs_->Move("https://a.example/s", 1);
  EXPECT_EQ(store_->Subscriptions()[0].URL, "https://b.example/s");

  store_->UpdateSettings([](store::Settings& s) { s.Collapsed = {"x", "y"}; });
  subs_->ToggleCollapsed("z");
  subs_->ToggleCollapsed("z");
  EXPECT_EQ(store_->Settings().Collapsed, (std::vector<std::string>{"x", "y"}));
  subs_->ToggleCollapsed("x");
  subs_->ToggleCollapsed("x");
  EXPECT_EQ(store_->Settings().Collapsed, (std::vector<std::string>{"y", "x"}));

  // ensureSelection on an empty store sends its events every time.
  subs_->ensureSelection();
  const auto b = subs_->indexedServers();
  EXPECT_EQ(selected(), b[0].key);
  events_.clear();
  subs_->ensureSelection();
  EXPECT_TRUE(events_.names().empty()) << "a valid selection sends nothing";

  setState(Conn::Connected, b[0].key);
  subs_->Remove("https://a.example/s");
  EXPECT_EQ(disconnects_, 0) << "the active server is still there";
  subs_->Remove("https://b.example/s");
  EXPECT_EQ(disconnects_, 1);
  EXPECT_EQ(selected(), "");
  events_.clear();
  subs_->ensureSelection();
  EXPECT_EQ(events_.names(), (std::vector<std::string>{"state", "settings"}));
}

// The user selects a server while a removal repairs a selection it found gone: the user's
// choice stands. The choice is made after the repair's look and before its edit, the moment
// the two can meet in; and in the other order the repair runs as it would alone.
TEST_F(SubsTest, ASelectionMadeWhileTheSelectionIsRepairedStands) {
  storeSub("https://a.example/s", testsupport::ShareLinks(3, "A-"));
  const auto servers = subs_->indexedServers();
  const std::string first = servers.front().key;
  const std::string chosen = servers.back().key;
  store_->UpdateSettings([](store::Settings& s) { s.SelectedKey = "gone"; });

  const auto gone = SubscriptionsInternals::goneSelection(*subs_);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->first, first);
  hub_.UpdateSettings([&](store::Settings& s) { s.SelectedKey = chosen; });
  SubscriptionsInternals::repairSelection(*subs_, *gone);
  EXPECT_EQ(selected(), chosen);

  // The choice found at the look is no gone selection; one made before the look is repaired.
  EXPECT_FALSE(SubscriptionsInternals::goneSelection(*subs_));
  store_->UpdateSettings([](store::Settings& s) { s.SelectedKey = "gone"; });
  subs_->ensureSelection();
  EXPECT_EQ(selected(), first);
}

// The device id a refresh's request makes on the way is stored quietly: "state" or "settings"
// from inside a fetch would reach the page in the middle of it.
TEST_F(SubsTest, TheDeviceIdMadeInsideAFetchSendsNoStateOrSettings) {
  const std::string url = panel_.url("/sub");
  panel_.serve("/sub", {200, sub0(), {}});
  storeSub(url, sub0());
  subs_->ensureSelection();
  store_->UpdateSettings([](store::Settings& s) { s.HWID.clear(); });
  events_.clear();
  ASSERT_TRUE(subs_->Refresh(url).ok());
  const std::string made = store_->Settings().HWID;
  EXPECT_TRUE(ValidHWID(made));
  EXPECT_EQ(panel_.lastHeaders().at("x-hwid"), made);
  for (const std::string& name : events_.names())
    EXPECT_TRUE(name != "state" && name != "settings") << name;
}

TEST_F(SubsTest, ResolveAfterRefreshByKeyThenByName) {
  storeSub("https://a.example/s",
           "vless://a@one.example:1#Один\nvless://a@two.example:1#Один\nvless://a@x:1#Два\n");
  const auto list = subs_->indexedServers();
  EXPECT_EQ(subs_->resolveAfterRefresh(list[2].key, {})->server->Name, "Два");
  auto gone = *list[1].server;
  gone.Port = 9;
  EXPECT_EQ(subs_->resolveAfterRefresh("a:b:0", gone)->server->Address, "two.example");
  gone.Address = "elsewhere";
  EXPECT_EQ(subs_->resolveAfterRefresh("a:b:0", gone)->server->Address, "one.example");
  gone.Name = " ";
  EXPECT_FALSE(subs_->resolveAfterRefresh("a:b:0", gone));
}

// ---- The schedule --------------------------------------------------------------------------

// After the forced first pass, a subscription is fetched again only once its interval passed:
// the panel's 12 hours, unless the setting names its own.
TEST_F(SubsTest, TheScheduleFetchesWhatIsDue) {
  panel_.serve("/sub", {200, sub0(), {{"profile-update-interval", "12"}}});
  panel_.serve("/bad", {500, "", {}});
  storeSub(panel_.url("/sub"), sub0());
  storeSub(panel_.url("/bad"), sub0());
  ASSERT_TRUE(subs_->Add(sub0("Вставленный")).ok());

  auto loop = hangGuard().withCancel();
  std::thread t([&] { subs_->AutoRefreshLoop(loop); });
  ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard()));
  clock_.advance(3s);
  ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard()));
  EXPECT_EQ(panel_.requests("/sub"), 1) << "the first pass fetches everything web";
  EXPECT_EQ(panel_.requests("/bad"), 1);
  EXPECT_NE(log_.Text().find("Подписка при запуске не обновилась: 127.0.0.1:" +
                             std::to_string(panel_.port()) + ": " + texts::panelDown(500)),
            std::string::npos);

  auto ticksUntilFetched = [&](int max) {
    const int before = panel_.requests("/sub");
    for (int tick = 1; tick <= max; ++tick) {
      clock_.advance(5min);
      if (!clock_.waitForSleepers(1, hangGuard())) return -1;
      if (panel_.requests("/sub") > before) return tick;
    }
    return 0;
  };
  EXPECT_EQ(ticksUntilFetched(200), 144) << "12 hours of 5-minute ticks";
  store_->UpdateSettings([](store::Settings& s) { s.SubRefreshHours = 2; });
  EXPECT_EQ(ticksUntilFetched(200), 24) << "the setting overrides the panel";
  loop.cancel();
  t.join();
}

// ---- Refreshes that meet -------------------------------------------------------------------

// Two callers of one refresh: one request, and both get its outcome, a failure included.
TEST_F(SubsTest, ASecondCallerWaitsForTheRunningRefreshAndGetsItsOutcome) {
  const std::string url = panel_.url("/sub");
  storeSub(url, sub0());
  for (int status : {500, 200}) {
    SCOPED_TRACE(status);
    const int before = panel_.requests("/sub");
    panel_.serve("/sub", {status, status == 200 ? sub0("Новый") : "", {}});
    panel_.hold("/sub");
    auto first = std::async(std::launch::async, [&] { return subs_->Refresh(url); });
    ASSERT_TRUE(panel_.waitHeld("/sub", 1, 30s));
    auto second = std::async(std::launch::async, [&] { return subs_->Refresh(url); });
    ASSERT_TRUE(eventually([&] { return SubscriptionsInternals::waiting(*subs_, url) == 1; }));
    panel_.release();
    Status a = first.get(), b = second.get();
    EXPECT_EQ(panel_.requests("/sub"), before + 1) << "one request";
    if (status == 200) {
      EXPECT_TRUE(a.ok() && b.ok());
    } else {
      ASSERT_FALSE(b.ok()) << "the second caller must not hear success";
      EXPECT_EQ(b.error().text(), texts::panelDown(500));
      EXPECT_EQ(a.error().text(), texts::panelDown(500));
    }
  }
  EXPECT_EQ(stored(url).Servers[0].Name, "Новый 0");
}

// The user gives a new device id while a refresh asked with the old one is on its way: the
// refresh that follows the change does not take that answer for its own, the panel hears the
// new id.
TEST_F(SubsTest, ARefreshAfterANewDeviceIdIsNotTakenByOneAskedWithTheOld) {
  const std::string url = panel_.url("/sub");
  storeSub(url, sub0());
  hub_.UpdateSettings([](store::Settings& s) { s.HWID = "device-old"; });
  panel_.serve("/sub", {200, sub0(), {}});
  panel_.hold("/sub");
  auto old = std::async(std::launch::async, [&] { return subs_->Refresh(url); });
  ASSERT_TRUE(panel_.waitHeld("/sub", 1, 30s));
  hub_.UpdateSettings([](store::Settings& s) { s.HWID = "device-new"; });
  auto fresh = std::async(std::launch::async, [&] { return subs_->Refresh(url); });
  ASSERT_TRUE(eventually([&] { return SubscriptionsInternals::waiting(*subs_, url) == 1; }));
  panel_.release();
  EXPECT_TRUE(old.get().ok());
  EXPECT_TRUE(fresh.get().ok());
  EXPECT_EQ(panel_.requests("/sub"), 2);
  EXPECT_EQ(panel_.lastHeaders().at("x-hwid"), "device-new");
}

TEST_F(SubsTest, TheSecondCallerWaitsNoLongerThanItsOwnLimit) {
  const std::string url = panel_.url("/sub");
  storeSub(url, sub0());
  panel_.serve("/sub", {200, sub0(), {}});
  panel_.hold("/sub");
  auto first = std::async(std::launch::async, [&] { return subs_->Refresh(url); });
  ASSERT_TRUE(panel_.waitHeld("/sub", 1, 30s));
  Status mine = subs_->refresh(Context::background().withTimeout(50ms), url);
  ASSERT_FALSE(mine.ok());
  EXPECT_EQ(mine.error().text(), texts::kNetTimeout);
  panel_.release();
  EXPECT_TRUE(first.get().ok()) << "the running refresh goes on";
}

// The panel is asked beside the caller, which still ends its refresh when its own time is up or
// at shutdown, with the mark cleared and the stored list kept.
TEST_F(SubsTest, ARefreshWhosePanelHoldsItsAnswerEndsWithItsContextOrAtShutdown) {
  const std::string url = panel_.url("/sub");
  storeSub(url, sub0());
  panel_.serve("/sub", {200, sub0("Новый"), {}});
  panel_.hold("/sub");
  const Context mine = Context::background().withCancel();
  auto ended = std::async(std::launch::async, [&] { return subs_->refresh(mine, url); });
  ASSERT_TRUE(panel_.waitHeld("/sub", 1, 30s));
  mine.cancel();
  EXPECT_FALSE(ended.get().ok());
  EXPECT_FALSE(subs_->Views()[0].Refreshing);
  EXPECT_EQ(stored(url).Servers[0].Name, "Сервер 0");

  auto running = std::async(std::launch::async, [&] { return subs_->Refresh(url); });
  ASSERT_TRUE(eventually([&] { return panel_.requests("/sub") == 2; }));
  subs_->shutdown();
  EXPECT_FALSE(running.get().ok());
  panel_.release();
  EXPECT_EQ(stored(url).Servers[0].Name, "Сервер 0");
}

TEST_F(SubsTest, AConnectWaitsForItsOwnSubscriptionOnTheClock) {
  const std::string own = panel_.url("/own"), other = panel_.url("/other");
  panel_.serve("/own", {200, sub0("Свой"), {}});
  panel_.serve("/other", {200, sub0("Чужой"), {}});
  storeSub(own, sub0("Свой"));
  storeSub(other, sub0("Чужой"));
  const std::string key = subs_->indexedServers()[0].key;

  EXPECT_FALSE(subs_->refreshForConnect(hangGuard(), key, false)) << "nothing is due";
  EXPECT_EQ(panel_.requests("/own") + panel_.requests("/other"), 0);
  // An unknown key waits for nothing; the forced refreshes still run, in the background.
  EXPECT_FALSE(subs_->refreshForConnect(hangGuard(), "no:such:key", true));
  auto idle = [&] {
    for (const auto& v : subs_->Views())
      if (v.Refreshing) return false;
    return panel_.requests("/own") == 1 && panel_.requests("/other") == 1;
  };
  ASSERT_TRUE(eventually(idle));
  EXPECT_TRUE(subs_->refreshForConnect(hangGuard(), key, true));
  EXPECT_EQ(panel_.requests("/own"), 2);

  // The panel holds the answer: the connect gives up after its wait on the hub's clock, and the
  // refresh goes on in the background.
  panel_.hold("/own");
  std::promise<bool> gotten;
  std::thread t([&] { gotten.set_value(subs_->refreshForConnect(hangGuard(), key, true)); });
  ASSERT_TRUE(panel_.waitHeld("/own", 1, 30s));
  ASSERT_TRUE(clock_.waitForSleepers(1, hangGuard()));
  clock_.advance(6s);
  EXPECT_FALSE(gotten.get_future().get());
  t.join();
  panel_.release();
  EXPECT_TRUE(eventually([&] { return !subs_->Views()[0].Refreshing; }));
}

// A connection task joins a refresh the application started; a new connect ends its wait; the
// refresh then moves the active key of the state the connect left.
TEST_F(SubsTest, ARefreshDuringAConnect) {
  const std::string url = panel_.url("/sub");
  panel_.serve("/sub", {200, sub0(), {{"profile-title", "Было"}}});
  ASSERT_TRUE(subs_->Add(url).ok());
  const std::string oldKey = subs_->indexedServers()[0].key;

  panel_.serve("/sub", {200, sub0(), {{"profile-title", "Стало"}}});
  panel_.hold("/sub");
  auto app = std::async(std::launch::async, [&] { return subs_->Refresh(url); });
  ASSERT_TRUE(panel_.waitHeld("/sub", 1, 30s));

  auto [ctx, gen] = hub_.begin();
  EngineInternals::update(hub_, gen, [&](Snapshot& s) {
    s.Conn = Conn::Connecting;
    s.ActiveKey = oldKey;
  });
  auto connect = std::async(std::launch::async,
                            [&, c = ctx] { return subs_->refreshForConnect(c, oldKey, false); });
  // Not due (it was just loaded): nothing waited for.
  EXPECT_FALSE(connect.get());
  auto forced = std::async(std::launch::async,
                           [&, c = ctx] { return subs_->refreshForConnect(c, oldKey, true); });
  ASSERT_TRUE(eventually([&] { return SubscriptionsInternals::waiting(*subs_, url) >= 1; }));
  std::thread states([&] {
    for (int i = 0; i < 50; ++i)
      EngineInternals::update(hub_, 0, [&](Snapshot& s) { s.Stage = std::to_string(i); });
  });
  hub_.begin();  // a new connect cancels the first one's wait
  EXPECT_FALSE(forced.get());
  states.join();
  panel_.release();
  EXPECT_TRUE(app.get().ok());
  EXPECT_TRUE(eventually([&] { return !subs_->Views()[0].Refreshing; }));
  EXPECT_EQ(hub_.Snapshot().ActiveKey, subs_->indexedServers()[0].key);
  EXPECT_NE(hub_.Snapshot().ActiveKey, oldKey);
}

// ---- Device facts and DNS ------------------------------------------------------------------

TEST(SubsDevice, HwidModelVersionAndDns) {
  EXPECT_TRUE(ValidHWID("0f3c9d4e-1111-4222-8333-000000000001"));
  EXPECT_TRUE(ValidHWID("  abcdefghij=  "));
  for (const char* bad : {"abcdefghi", "a_bcdefghij", "abc.defghij"}) EXPECT_FALSE(ValidHWID(bad));
  EXPECT_FALSE(ValidHWID(std::string(65, 'a')));
  EXPECT_TRUE(ValidHWID(std::string(64, 'a')));

  EXPECT_EQ(modelOf("LENOVO", "Lenovo ThinkPad"), "Lenovo ThinkPad");
  EXPECT_EQ(modelOf("Default string", "default STRING"), "PC");
  EXPECT_EQ(modelOf(" Dell Inc. ", "XPS 13"), "Dell Inc. XPS 13");
  EXPECT_EQ(modelOf("", "XPS 13"), "XPS 13");
  EXPECT_EQ(modelOf("To Be Filled By O.E.M.", ""), "PC");
  EXPECT_EQ(modelOf("ASUS", "System Product Name"), "ASUS");
  EXPECT_FALSE(deviceModel().empty());

  EXPECT_EQ(versionOf("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(versionOf("5.15"), "5.15.0");
  EXPECT_EQ(versionOf("weird"), "");
  EXPECT_FALSE(OSVersion().empty());
}

TEST_F(SubsTest, DnsServersFromTheOverrideOrTheSubscription) {
  model::Subscription s;
  s.DNS = "1.1.1.1, 9.9.9.9;1.1.1.1  ";
  EXPECT_EQ(subs_->dnsFor(s), (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  store_->UpdateSettings([](store::Settings& st) { st.DNSOverride = " 8.8.4.4 "; });
  EXPECT_EQ(subs_->dnsFor(s), std::vector<std::string>{"8.8.4.4"});
}

// ---- Through the engine ----------------------------------------------------------------------

TEST(SubsEngine, TheEngineHandsItsOperationsOver) {
  testsupport::TempDir data;
  testsupport::ScopedEnv dir{"TARNWICK_DATA_DIR", data.path()};
  auto store = store::Store::Open();
  RecordingSink events;
  PanelStandIn panel;
  panel.serve("/sub", {200, sub0(), {}});
  Options o;
  o.logPath = data.file("engine.log");
  o.clock = std::make_shared<ManualClock>();
  auto engine = Engine::New(*store, events.sink(), nullptr, o).value();
  events.attach(engine.get());

  auto added = engine->AddSubscription(panel.url("/sub"));
  ASSERT_TRUE(added.ok()) << added.error().text();
  const auto list = engine->indexedServers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(engine->Settings().SelectedKey, list[0].key);
  EXPECT_EQ(engine->findServer(list[2].key)->server->Name, "Сервер 2");
  EXPECT_EQ(engine->Subscriptions().size(), 1u);
  EXPECT_TRUE(engine->RefreshSubscription(panel.url("/sub")).ok());
  EXPECT_EQ(engine->RefreshAll(), 1);
  EXPECT_EQ(panel.requests("/sub"), 3);
  EXPECT_EQ(EngineInternals::subs(*engine).subscriptionHeaders().at("x-hwid"), engine->HWID());
  engine->RemoveSubscription(panel.url("/sub"));
  EXPECT_TRUE(engine->indexedServers().empty());
  engine->Shutdown();
}

}  // namespace
}  // namespace tw::engine
