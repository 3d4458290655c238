// The page's setting changes through the real dispatcher, on a real engine and store in a
// temporary data folder with the test core, and the real Guard client against a stand-in
// service: what "state.json" holds afterwards, the error texts, and when the VPN reconnects.
#include "app/settings_change.h"

#include <gtest/gtest.h>

#include <future>

#include "app/guard_fixture.h"
#include "engine/session_fixture.h"
#include "host/dispatcher.h"
#include "host/operations.h"
#include "util/file.h"

namespace tw::app {
namespace {

using engine::testing::coreServer;

// The autostart entry, which the case may make fail.
class AutostartDesktop final : public Desktop {
 public:
  void cleanupUpdates(TaskGroup&, TimeSource&) override {}
  void registerScheme() override {}
  bool autostartEnabled() override { return enabled; }
  // Fails before touching the flag, so a refused change leaves the entry exactly as it was, and a
  // case can read enabled to see what was really written.
  Status setAutostart(bool on) override {
    if (fail) return Error("нет доступа к папке автозапуска");
    enabled = on;
    return {};
  }
  // Atomic because the case sets and reads them from its own thread, whichever thread the
  // operation runs on.
  std::atomic<bool> enabled{false}, fail{false};
};

class SettingChangesTest : public engine::testing::SessionTest {
 protected:
  // The order matters: the dispatcher is closed first so that no operation starts new work behind
  // the wait, the tasks are cancelled and awaited next, and the base teardown comes last because
  // changes_ holds on to the engine.
  void TearDown() override {
    dispatcher_.close();
    tasks_.cancel();
    tasks_.wait();
    SessionTest::TearDown();
  }

  // The service stand-in of the protocol; 0 leaves the socket without one.
  void guardOf(int proto) {
    service_.reset();
    if (proto > 0) service_ = std::make_unique<testing::GuardStandIn>(socket_, proto, "0.9.0");
  }

  // A server of the test core, connected.
  void connectServer() {
    // A failed ASSERT here returns from this helper only; the calling case carries on, so its
    // later checks may fail as well.
    key_ = addServers({coreServer("Первый")}).front();
    engine().Connect(key_);
    ASSERT_TRUE(waitConn("connected"));
  }

  // Turns the dispatcher's callback into a plain return value. The callback captures the local
  // promise by reference, so the function must not return before get() has the answer. engine() is
  // reached first on the test's own thread, before an operation can ask for it.
  host::Answer call(const std::string& name, ojson::Array args) {
    (void)engine();
    std::promise<host::Answer> done;
    dispatcher_.dispatch(ojson::Object{{"name", name}, {"args", std::move(args)}},
                         [&](host::Answer a) { done.set_value(std::move(a)); });
    return done.get_future().get();
  }

  // The settings as "state.json" holds them.
  store::Settings stored() {
    // Reads the file and not the store's memory, so a change that was never written to disk is
    // caught. Each failure is recorded by an EXPECT and then replaced by an empty document or
    // default settings, which lets the case go on and report its own mismatch too.
    auto bytes = readFile(data_.file("state.json"));
    EXPECT_TRUE(bytes.ok());
    auto doc = ojson::Decode(bytes.ok() ? *bytes : "{}");
    EXPECT_TRUE(doc.ok());
    const ojson::Object* top = doc.ok() && doc->isObject() ? &doc->asObject() : nullptr;
    // Without a top-level object the iterator is only a placeholder: the "top &&" below stops
    // before it is compared.
    auto it = top ? top->find("settings") : ojson::Object::const_iterator();
    auto read = store::SettingsFromJson(top && it != top->end() ? it->second
                                                                : ojson::Value(ojson::Object{}));
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : store::Settings{};
  }
  // An unreadable file counts as empty text, so a before and after comparison also works when
  // nothing has been saved yet.
  std::string stateFile() { return readFile(data_.file("state.json")).valueOr(""); }
  bool waitReconnected() { return testing::WaitReconnected(events_); }
  // Every connect starts a generation of its own.
  size_t connects() { return engine().generation(); }

  // Members are built in this order and destroyed in reverse, and the order is relied on: client_
  // reads socket_ while it is built, guardControl_ takes client_ and facts_, and dispatcher_,
  // declared after the things its operations use, is destroyed before them.
  std::string socket_ = data_.file("guard.sock");
  std::unique_ptr<testing::GuardStandIn> service_;
  // The lambda is called on the spot, which gives the client its options with this case's socket
  // path in a single initializer.
  guardclient::Client client_{[this] {
    guardclient::ClientOptions o;
    o.socketPath = socket_;
    return o;
  }()};
  EngineGuardContext facts_{[this] { return &engine(); }, [] { return std::string("0.0.1"); }};
  GuardControl guardControl_{client_, update::MakeFeed({}, brand::Current(), clock_), facts_};
  AutostartDesktop desktop_;
  TaskGroup tasks_;
  std::unique_ptr<SettingChanges> changes_;
  // Also run on the spot, but the inner lambda runs later, whenever an operation needs the changes
  // object. It builds the object on first use, so after changes_.reset() the next call gets one
  // over the engine of that moment. A context that is already done gets null.
  host::Operations ops_ = [this] {
    host::Operations ops;
    BindSettingOperations(ops, [this](const Context& ctx) -> SettingChanges* {
      if (ctx.done()) return nullptr;
      if (!changes_)
        changes_ = std::make_unique<SettingChanges>(engine(), guardControl_, desktop_, tasks_);
      return changes_.get();
    });
    return ops;
  }();
  host::Dispatcher dispatcher_{ops_, [](std::string_view) {}};
  std::string key_;
};

TEST_F(SettingChangesTest, EachKeyIsCheckedStoredAndReconnectsOnlyWhereItMust) {
  using Check = std::function<void(const store::Settings&)>;
  // A row with an error text never reaches its check, which is why those rows can pass nullptr. A
  // row without one must have a check, as it is called twice.
  struct Case {
    std::string key, value;
    int guardProto;  // 0: no service answers
    bool connected;
    std::string error;  // empty: saved
    Check stored;
    bool reconnects = false;
  };
  const std::string tooLong(25, 'a');
  // Bad input ends in one of two ways. Some keys refuse it with a text, such as the 9-character
  // hwid "short-id1" against a minimum of 10. Others answer ok and keep or choose a valid value:
  // "Dark" leaves the theme "old", 169 hours becomes 0 while 168 stays, and mode "anything"
  // becomes "proxy". A service of protocol 2 gets the same refusal as none at all, and 9 is
  // accepted.
  const std::vector<Case> cases = {
      {"killSwitch", "true", 0, false, "Сначала установите помощника блокировки", nullptr},
      {"killSwitch", "true", 2, false, "Сначала установите помощника блокировки", nullptr},
      {"killSwitch", "false", 0, false, "",
       [](const store::Settings& s) { EXPECT_FALSE(s.KillSwitch); }},
      {"killSwitch", " true", 9, false, "",
       [](const store::Settings& s) { EXPECT_FALSE(s.KillSwitch); }},
      {"killSwitch", "true", 9, true, "",
       [](const store::Settings& s) { EXPECT_TRUE(s.KillSwitch); }, true},
      {"mode", "tun", 0, false, "Для режима «Всё, включая игры» нужен системный помощник", nullptr},
      {"mode", "tun", 2, false, "Для режима «Всё, включая игры» нужен системный помощник", nullptr},
      {"mode", "tun", 9, true, "", [](const store::Settings& s) { EXPECT_EQ(s.Mode, "tun"); },
       true},
      {"mode", "anything", 0, true, "",
       [](const store::Settings& s) { EXPECT_EQ(s.Mode, "proxy"); }, true},
      {"theme", "Dark", 0, false, "", [](const store::Settings& s) { EXPECT_EQ(s.Theme, "old"); }},
      {"theme", tooLong, 0, false, "", [](const store::Settings& s) { EXPECT_EQ(s.Theme, "old"); }},
      {"theme", " night ", 0, false, "",
       [](const store::Settings& s) { EXPECT_EQ(s.Theme, "night"); }},
      {"checkUrl", "ftp://example.com", 0, false, "Адрес проверки должен начинаться с https://",
       nullptr},
      {"checkUrl", "HTTPS://example.com", 0, false, "Адрес проверки должен начинаться с https://",
       nullptr},
      {"checkUrl", "http://example.com/204", 0, false, "",
       [](const store::Settings& s) { EXPECT_EQ(s.CheckURL, "http://example.com/204"); }},
      {"checkUrl", "", 0, false, "", [](const store::Settings& s) { EXPECT_EQ(s.CheckURL, ""); }},
      {"dnsOverride", " 1.1.1.1;  8.8.8.8 ::1 ", 0, false, "",
       [](const store::Settings& s) { EXPECT_EQ(s.DNSOverride, "1.1.1.1;  8.8.8.8 ::1"); }},
      {"dnsOverride", "1.1.1.1, https://dns.example/dns-query", 0, false, "",
       [](const store::Settings& s) {
         EXPECT_EQ(s.DNSOverride, "1.1.1.1, https://dns.example/dns-query");
       }},
      {"dnsOverride", "1.1.1.1, dns.google", 0, false,
       "DNS-серверы указываются адресами через запятую, например 1.1.1.1, 8.8.8.8", nullptr},
      {"pingOnStart", "sometimes", 0, false, "Неизвестный режим проверки серверов при запуске",
       nullptr},
      {"pingOnStart", "selected", 0, false, "",
       [](const store::Settings& s) { EXPECT_EQ(s.PingOnStart, "selected"); }},
      {"autoPingOnStart", "false", 0, false, "",
       [](const store::Settings& s) {
         // The key takes a boolean but must keep two fields in step: "false" gives PingOnStart
         // "off" and clears AutoPingOnStart.
         EXPECT_EQ(s.PingOnStart, "off");
         EXPECT_FALSE(s.AutoPingOnStart);
       }},
      {"subRefreshHours", "168", 0, false, "",
       [](const store::Settings& s) { EXPECT_EQ(s.SubRefreshHours, 168); }},
      {"subRefreshHours", "169", 0, false, "",
       [](const store::Settings& s) { EXPECT_EQ(s.SubRefreshHours, 0); }},
      {"subRefreshHours", "-1", 0, false, "",
       [](const store::Settings& s) { EXPECT_EQ(s.SubRefreshHours, 0); }},
      {"subRefreshHours", "x", 0, false, "",
       [](const store::Settings& s) { EXPECT_EQ(s.SubRefreshHours, 0); }},
      {"usageStats", "false", 0, false, "",
       [](const store::Settings& s) { EXPECT_TRUE(s.NoUsageStats); }},
      {"systemDnsMix", "false", 0, false, "",
       [](const store::Settings& s) { EXPECT_TRUE(s.NoSystemDNSMix); }},
      {"notifications", "true", 0, false, "",
       [](const store::Settings& s) { EXPECT_FALSE(s.NoNotifications); }},
      {"showTech", "true", 0, true, "", [](const store::Settings& s) { EXPECT_TRUE(s.ShowTech); }},
      {"reconnectPriority", "internet", 0, false, "",
       [](const store::Settings& s) { EXPECT_EQ(s.ReconnectPriority, "internet"); }},
      {"hwid", "short-id1", 0, false,
       "Номер устройства: от 10 до 64 символов, латинские буквы, цифры, «-» и «=»", nullptr},
      {"noSuchKey", "true", 0, false, "",
       [](const store::Settings& s) { EXPECT_EQ(s.Theme, "old"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // The object was built over the engine in use so far, so it is dropped before restart(); the
    // next call builds a new one.
    changes_.reset();
    restart();
    // Every row starts from these values. The theme "old" is one that no row sends, so finding it
    // afterwards proves that the theme was left alone.
    engine().UpdateSettings([](store::Settings& s) {
      s.Theme = "old";
      s.KillSwitch = false;
      s.Mode = "proxy";
      s.DNSOverride = "9.9.9.9";
    });
    guardOf(c.guardProto);
    if (c.connected) connectServer();
    // These are taken after connectServer(), so the first connect and whatever it saves or
    // announces are not counted as effects of the setting.
    const std::string before = stateFile();
    const size_t connectsBefore = connects();
    const size_t settingsBefore = events_.count("settings", "");

    const host::Answer a = call("SetSetting", {c.key, c.value});

    // A refusal must leave no trace: the file is compared byte for byte, and no "settings" event
    // may reach the page.
    if (!c.error.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, c.error);
      EXPECT_EQ(stateFile(), before);
      EXPECT_EQ(events_.count("settings", ""), settingsBefore);
    } else {
      ASSERT_TRUE(a.ok) << a.error;
      // The same check runs on the file and, below, on the settings in the answer, so the page
      // cannot be told something other than what was saved.
      c.stored(stored());
      auto answered = store::SettingsFromJson(a.value);
      ASSERT_TRUE(answered.ok());
      c.stored(*answered);
      EXPECT_EQ(events_.count("settings", ""), settingsBefore + 1);
    }
    // Read with no wait after the answer, so a reconnect must have begun its generation by the
    // time the call returns. The expected difference is exactly 1 or 0, which also catches a
    // double reconnect.
    EXPECT_EQ(connects() - connectsBefore, c.reconnects ? 1u : 0u);
    if (c.connected) engine().Disconnect();
  }
}

// A mode change restarts an established connection, as the table above shows, but an attempt still
// under way is left to run: the new mode is stored and the generation stays the same.
TEST_F(SettingChangesTest, AModeChangeWhileConnectingIsSavedWithoutAReconnect) {
  // The tunnel start never ends: the connection stays "connecting".
  guard_->startBlocks = true;
  // Set through the store directly, which avoids the helper check that SetSetting makes for "tun"
  // and any reconnect of its own.
  store_->UpdateSettings([](store::Settings& s) { s.Mode = "tun"; });
  engine().Connect(addServers({coreServer("Первый")})[0]);
  // A stage text shows that the attempt is under way; the snapshot below must then say Connecting,
  // or the case would be testing another state.
  ASSERT_TRUE(waitState(R"("stage":")"));
  ASSERT_EQ(engine().Snapshot().Conn, engine::Conn::Connecting);
  const size_t before = connects();
  ASSERT_TRUE(call("SetSetting", {"mode", "proxy"}).ok);
  EXPECT_EQ(stored().Mode, "proxy");
  EXPECT_EQ(connects(), before);
}

// The two writes are ordered so that the setting never claims more than the desktop has done: the
// entry is changed first, and the setting is saved only if that worked.
TEST_F(SettingChangesTest, AutostartIsWrittenFirstAndAFailureLeavesTheSettingAlone) {
  ASSERT_TRUE(call("SetSetting", {"autostart", "true"}).ok);
  EXPECT_TRUE(desktop_.enabled);
  EXPECT_TRUE(stored().Autostart);

  desktop_.fail = true;
  // At this point the file holds autostart on. Staying identical after the refused "false" means
  // it still does. The answer's text is a fixed prefix followed by the desktop's own error.
  const std::string before = stateFile();
  const host::Answer a = call("SetSetting", {"autostart", "false"});
  EXPECT_EQ(a.error, "Не удалось изменить автозапуск: нет доступа к папке автозапуска");
  EXPECT_EQ(stateFile(), before);
}

TEST_F(SettingChangesTest, ANewDeviceIdRefetchesTheSubscriptionsWithIt) {
  // Declared before the site, so they outlive the server whose handler writes to them. The lock is
  // needed because the handler runs on the server's threads while the case reads the list.
  std::mutex mu;
  std::vector<std::string> hwids;
  testsupport::HttpStandIn site([&](httplib::Server& s) {
    s.Get("/sub", [&](const httplib::Request& r, httplib::Response& res) {
      {
        std::lock_guard l(mu);
        hwids.push_back(r.get_header_value("x-hwid"));
      }
      // The fetch may fail, as only the id sent with the request matters here, and that is
      // recorded before the status is set.
      res.status = 500;
    });
  });
  model::Subscription sub;
  sub.URL = site.url("/sub");
  sub.Title = "сеть";
  ASSERT_TRUE(store_->Upsert(sub, 1).ok());
  // Polls because the subscriptions may be fetched after the call has already answered.
  auto seen = [&](const std::string& id) {
    return testsupport::WaitUntil(
        [&] {
          std::lock_guard l(mu);
          return std::find(hwids.begin(), hwids.end(), id) != hwids.end();
        },
        std::chrono::seconds(30));
  };

  // The outer spaces are trimmed before the check: what remains is 14 characters, inside the
  // allowed 10 to 64, and uses the permitted "-" and "=".
  const host::Answer set = call("SetSetting", {"hwid", " device-id=0123 "});
  ASSERT_TRUE(set.ok) << set.error;
  EXPECT_EQ(stored().HWID, "device-id=0123");
  EXPECT_TRUE(seen("device-id=0123"));

  // Counted before the call so that the comparison at the end sees only the event that NewHWID
  // causes.
  const size_t emptied = events_.count("settings", R"("hwid":"")");
  const host::Answer fresh = call("NewHWID", {});
  ASSERT_TRUE(fresh.ok) << fresh.error;
  const std::string id = fresh.value.asString();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, "device-id=0123");
  EXPECT_EQ(stored().HWID, id);
  EXPECT_TRUE(seen(id));
  // The save of the empty id tells the page so; the new id comes in the answer alone.
  EXPECT_EQ(events_.count("settings", R"("hwid":"")"), emptied + 1);
}

TEST_F(SettingChangesTest, SplitKeepsOnlyUsableIconsAndPathsAndReconnectsOnRealChanges) {
  connectServer();
  // The prefix is 22 characters long and is part of the measured length. The two icons are
  // therefore 65536 and 65535 characters in full, one on each side of the limit: the longer is
  // dropped and the shorter kept.
  const std::string png = "data:image/png;base64,";
  const std::string bigIcon = png + std::string(65536 - png.size(), 'A');
  const std::string icon = png + std::string(65535 - png.size(), 'A');
  // Sends the same label map every time, so only the programs, icons and paths differ between
  // calls.
  auto split = [&](std::vector<std::string> apps, ojson::Object icons, ojson::Object paths) {
    ojson::Array list;
    for (auto& a : apps) list.emplace_back(a);
    return call("SetSplit",
                {"bypass", list, ojson::Object{{"Telegram", "Телеграм"}}, icons, paths});
  };

  const size_t before = connects();
  events_.recording.clear();
  // Each program loses one thing. Telegram's icon is too long but its path of 1 + 518 = 519
  // characters stays; firefox keeps its icon but its path of 520 is dropped. The icon of "other"
  // is a good one, yet goes because that program is not in the list.
  host::Answer a =
      split({"Telegram", "firefox"}, {{"Telegram", bigIcon}, {"firefox", icon}, {"other", icon}},
            {{"Telegram", "/" + std::string(518, 'p')}, {"firefox", "/" + std::string(519, 'p')}});
  ASSERT_TRUE(a.ok) << a.error;
  store::Settings s = stored();
  EXPECT_EQ(s.SplitApps, (std::vector<std::string>{"Telegram", "firefox"}));
  EXPECT_EQ(s.SplitIcons, (std::map<std::string, std::string>{{"firefox", icon}}));
  EXPECT_EQ(s.SplitPaths,
            (std::map<std::string, std::string>{{"Telegram", "/" + std::string(518, 'p')}}));
  EXPECT_EQ(s.SplitLabels, (std::map<std::string, std::string>{{"Telegram", "Телеграм"}}));
  EXPECT_EQ(connects(), before + 1);
  // The next step needs an established connection, since a change that arrives while still
  // connecting may be saved without a reconnect.
  ASSERT_TRUE(waitReconnected());

  struct Step {
    std::vector<std::string> apps;
    bool reconnects;
  };
  // Each step is compared with the list saved by the step before it, the first with {"Telegram",
  // "firefox"}. That first step also sends no icons or paths where the previous call had some, and
  // still must not reconnect.
  const std::vector<Step> steps = {
      {{"TELEGRAM", "Firefox"}, false},  // letter case only
      {{"TELEGRAM", "Firefox"}, false},  // nothing
      {{"Firefox", "TELEGRAM"}, true},   // order
      {{"Firefox"}, true},               // one fewer
      {{"Firefox", "curl"}, true},       // one more
  };
  for (const Step& step : steps) {
    const size_t n = connects();
    // Cleared before each call so that the wait below cannot be satisfied by the events of an
    // earlier reconnect.
    events_.recording.clear();
    ASSERT_TRUE(split(step.apps, {}, {}).ok);
    EXPECT_EQ(connects(), n + (step.reconnects ? 1 : 0)) << step.apps.back();
    // The new spelling is stored even when a change of letter case alone causes no reconnect.
    EXPECT_EQ(stored().SplitApps, step.apps);
    if (step.reconnects) {
      ASSERT_TRUE(waitReconnected());
    }
  }
  // The lists and maps come as null when the page's copy of the settings has none.
  EXPECT_TRUE(call("SetSplit", {"off", nullptr, nullptr, nullptr, nullptr}).ok);
  // A null list is taken as an empty one, whereas a text in the list's place, as in the next call,
  // is refused.
  EXPECT_TRUE(stored().SplitApps.empty());
  EXPECT_FALSE(call("SetSplit", {"off", "Firefox", nullptr, nullptr, nullptr}).ok);
}

TEST_F(SettingChangesTest, RoutesReconnectOnlyWhenTheCoreRulesChange) {
  // Only the set's switch, name and lines vary; the site rule and the set's id and action stay
  // fixed, so any reconnect comes from those three.
  auto routes = [&](bool on, const std::string& name, const std::string& lines) {
    return call(
        "SetRoutes",
        {ojson::Object{
            {"sites", ojson::Array{ojson::Object{{"addr", "example.com"}, {"act", "direct"}}}},
            {"sets", ojson::Array{ojson::Object{{"id", "my1"},
                                                {"name", name},
                                                {"act", "block"},
                                                {"on", on},
                                                {"lines", lines}}}}}});
  };
  // Disconnected: saved, never a reconnect.
  ASSERT_TRUE(routes(true, "  ", "ads.example").ok);
  // Nothing has connected yet, so the generation is still 0. The name of two spaces counts as
  // empty and is replaced by the default one.
  EXPECT_EQ(connects(), 0u);
  ASSERT_EQ(stored().Routes.Sets.size(), 1u);
  EXPECT_EQ(stored().Routes.Sets[0].Name, "Свой набор");

  connectServer();
  struct Step {
    bool on;
    std::string name, lines;
    bool reconnects;
  };
  // Each step is compared with the routes saved just before it, the first with the set stored
  // while disconnected. A name and a trailing line break do not alter the rules the core gets, so
  // those steps are saved quietly.
  const std::vector<Step> steps = {
      {true, "Реклама", "ads.example", false},                   // a new name
      {false, "Реклама", "ads.example", true},                   // off
      {true, "Реклама", "ads.example", true},                    // on again
      {true, "Реклама", "ads.example\ntrack.example", true},     // a new entry
      {true, "Реклама", "ads.example\ntrack.example\n", false},  // the same entries
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.lines);
    const size_t n = connects();
    events_.recording.clear();
    ASSERT_TRUE(routes(step.on, step.name, step.lines).ok);
    EXPECT_EQ(connects(), n + (step.reconnects ? 1 : 0));
    if (step.reconnects) {
      ASSERT_TRUE(waitReconnected());
    }
  }
}

TEST_F(SettingChangesTest, TheTwoChecksAnswerInTheirFieldsAndNeverFail) {
  // One bad line spoils the whole set: the count is 0 although the first two lines are good, and
  // "line" is 3, counted from 1.
  const host::Answer bad =
      call("CheckRouteSet", {ojson::Object{{"id", "s1"},
                                           {"name", "мой"},
                                           {"act", "direct"},
                                           {"lines", "one.example\ntwo.example\nbad site^^\n"}}});
  ASSERT_TRUE(bad.ok) << bad.error;
  const std::string badText = ojson::Encode(bad.value).valueOr("");
  // rfind with position 0 tests for a prefix. Together with the ending checked below it pins the
  // fields and leaves the wording of the message free.
  EXPECT_EQ(badText.rfind(R"({"count":0,"error":"Строка 3: )", 0), 0u) << badText;
  EXPECT_NE(badText.find(R"(","line":3})"), std::string::npos) << badText;

  const host::Answer good =
      call("CheckRouteSet",
           {ojson::Object{{"id", "s1"}, {"act", "vpn"}, {"lines", "one.example\n10.0.0.0/8\n"}}});
  ASSERT_TRUE(good.ok) << good.error;
  EXPECT_EQ(ojson::Encode(good.value).valueOr(""), R"({"count":2,"error":"","line":0})");

  // An unknown action is an error of the set and not of a line, so "line" is 0 and the text names
  // no line.
  const host::Answer noAct = call(
      "CheckRouteSet", {ojson::Object{{"id", "s1"}, {"act", "maybe"}, {"lines", "a.example"}}});
  ASSERT_TRUE(noAct.ok);
  const std::string noActText = ojson::Encode(noAct.value).valueOr("");
  EXPECT_EQ(noActText.rfind(R"({"count":0,"error":")", 0), 0u) << noActText;
  EXPECT_EQ(noActText.find("Строка"), std::string::npos) << noActText;
  EXPECT_NE(noActText.find(R"(","line":0})"), std::string::npos) << noActText;

  struct Site {
    std::string text, addr, error;
  };
  const std::vector<Site> sites = {
      {"HTTPS://WWW.Example.com/path", "example.com", ""},
      {"", "", "Не похоже на адрес сайта"},
      {"10.1.2.0/24", "10.1.2.0/24", ""},
      {"keyword:shop", "keyword:shop", ""},
  };
  for (const Site& s : sites) {
    const host::Answer a = call("CheckRouteSite", {s.text});
    ASSERT_TRUE(a.ok) << a.error;
    // The two fallbacks differ on purpose: if both encodings failed, "" against "?" would still
    // fail the check.
    EXPECT_EQ(ojson::Encode(a.value).valueOr(""),
              ojson::Encode(ToJson(RouteSiteCheck{s.addr, s.error})).valueOr("?"))
        << s.text;
  }
}

TEST_F(SettingChangesTest, CallsOfTheWrongShapeAreRefusedAndNothingIsSaved) {
  const std::string before = stateFile();
  // One argument too few, a boolean where a text is expected, and one argument too many.
  for (const ojson::Array& args : {ojson::Array{"killSwitch"}, ojson::Array{"killSwitch", true},
                                   ojson::Array{"killSwitch", "true", "x"}}) {
    const host::Answer a = call("SetSetting", args);
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(a.error.empty());
  }
  EXPECT_FALSE(call("CheckRouteSet", {"not a set"}).ok);
  EXPECT_FALSE(call("SetRoutes", {ojson::Object{{"sites", "example.com"}}}).ok);
  EXPECT_EQ(stateFile(), before);
  // The worker survived them all.
  EXPECT_TRUE(call("CheckRouteSite", {"example.com"}).ok);
}

}  // namespace
}  // namespace tw::app
