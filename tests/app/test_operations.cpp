// The page's operations through the window's dispatcher, with the application on the window's
// fake, a real engine, store and updater in a temporary data folder.
#include "app/operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../engine/internals.h"
#include "appdir/texts.h"
#include "engine/observation.h"
#include "host/dispatcher.h"
#include "ojson/ojson.h"
#include "support/support.h"
#include "util/text.h"

#include "app_fixture.h"

namespace tw::app {
namespace {

using namespace std::chrono_literals;

// Drives the page's operations the way the window does: a name and an argument list go into the
// dispatcher, and the operation bound to the application answers through a callback. bind() makes
// the application and its operation table; start() then brings the engine up, and a call that
// needs the engine stays unanswered until that has happened. Tests therefore bind, optionally send
// a call early, start, and then call. The application, its fake window and its temporary data
// folder come from the base fixture.
class OperationsTest : public apptest::AppTest {
 protected:
  void TearDown() override {
    // The dispatcher goes before the base takes its part down, because its operations are bound to
    // the application. One test calls this by hand halfway and the framework calls it again at the
    // end; resetting an empty pointer does nothing.
    dispatcher_.reset();
    AppTest::TearDown();
  }

  // The application made and bound, not yet started.
  void bind(const apptest::Flags& f = {.selected = false},
            std::function<void(store::Settings&)> more = nullptr) {
    // make() has to come first, since the binding below dereferences app. A test that binds twice
    // reuses the same table, so the second binding must take the place of the one to the earlier
    // application.
    make(f, std::move(more));
    BindOperations(ops_, *app);
    dispatcher_ = std::make_unique<host::Dispatcher>(
        ops_, [this](std::string_view line) { refusals_.push_back(std::string(line)); });
  }

  // Starts the call; the future holds its answer.
  std::future<host::Answer> send(const std::string& name, ojson::Array args = {}) {
    // The answer may come long after send() has returned, as for a call waiting for start-up, so
    // the callback shares ownership of the promise instead of referring to a local.
    auto answer = std::make_shared<std::promise<host::Answer>>();
    auto future = answer->get_future();
    dispatcher_->dispatch(ojson::Object{{"name", name}, {"args", std::move(args)}},
                          [answer](host::Answer a) { answer->set_value(std::move(a)); });
    return future;
  }
  // Blocks without a time limit. Before start(), a call that waits for the engine would hang the
  // test here; use send() for those.
  host::Answer call(const std::string& name, ojson::Array args = {}) {
    return send(name, std::move(args)).get();
  }
  std::string json(const std::string& name, ojson::Array args = {}) {
    // The expectation does not stop the test: a refused call is reported with its error, and
    // whatever value it carries is still encoded and compared by the caller.
    host::Answer a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.error;
    return ojson::Encode(a.value).value();
  }

  // Declared ahead of the dispatcher built on it, so that it is destroyed after it.
  host::Operations ops_;
  std::unique_ptr<host::Dispatcher> dispatcher_;
  // Filled by the dispatcher's callback, one line for each refusal it reports. Members are
  // destroyed in reverse order, so this one goes first; TearDown has dropped the dispatcher by
  // then.
  std::vector<std::string> refusals_;
};

// The members of an answer's object, in their order.
std::vector<std::string> keys(const ojson::Value& v) {
  std::vector<std::string> out;
  if (v.isOrdered()) {
    for (const auto& [k, _] : v.asOrdered()) out.push_back(k);
  } else if (v.isObject()) {
    // A plain object gives its container's order, not the order of writing: CheckConnection's
    // members are expected as "error", "ms", "ok". A value that is no object at all gives an empty
    // list, which then fails the comparison.
    for (const auto& [k, _] : v.asObject()) out.push_back(k);
  }
  return out;
}

// The member of that name; null when there is none.
const ojson::Value& at(const ojson::Value& v, std::string_view name) {
  // Static, so the reference returned for a missing member stays valid. The other returns point
  // into v, so v must outlive their use; a temporary answer lasts only to the end of its full
  // expression.
  static const ojson::Value none;
  if (v.isOrdered()) {
    for (const auto& [k, m] : v.asOrdered())
      if (k == name) return m;
  } else if (v.isObject()) {
    if (auto it = v.asObject().find(name); it != v.asObject().end()) return it->second;
  }
  return none;
}
std::string text(const ojson::Value& v, std::string_view name) {
  // The placeholder makes a missing or non-text member show up as a readable mismatch instead of
  // failing inside asString().
  return at(v, name).isString() ? at(v, name).asString() : "<not a text>";
}
std::string encoded(const ojson::Value& v) {
  return ojson::Encode(v).value();
}

TEST_F(OperationsTest, EachOperationAnswersItsShape) {
  bind();
  start();
  struct Case {
    std::string name;
    ojson::Array args;
    std::string answer;  // the whole JSON answer, or "" to check only that it is refused
    std::string refused = {};
  };
  // The rows run in order against one application, so their effects add up: the UILog and
  // ToggleCollapsed rows are checked again after the loop, and Disconnect leaves the state the
  // later CheckConnection relies on.
  const std::vector<Case> cases = {
      {"CancelPing", {}, "null"},
      {"PingAll", {""}, "null"},
      {"CancelSpeedTest", {}, "null"},
      {"ActiveConfig", {}, R"("")"},
      {"WindowState", {}, R"("active")"},
      {"WindowMinimise", {}, "null"},
      {"OpenLogs", {}, "null"},
      {"UILog", {"всё хорошо"}, "null"},
      {"HealthInfo", {}, R"({"log":null,"busy":false})"},
      {"SendHealthNow", {}, "null"},
      {"PickApp", {}, R"({"name":"","path":"","title":"","icon":""})"},
      {"ServerDetails", {"нет-такого"}, "", "Сервер не найден — обновите подписку"},
      {"SelectServer", {"нет-такого"}, "", "Сервер не найден — обновите подписку"},
      {"CheckConnection", {}, ""},
      {"RefreshAll", {}, "0"},
      {"MoveSubscription", {"local:мои", int64_t{-1}}, "null"},
      {"ToggleCollapsed", {"local:мои"}, "null"},
      {"Disconnect", {}, "null"},
      {"RouteDests", {"tw:s:1", int64_t{0}, int64_t{10}}, R"({"total":0,"items":null})"},
  };
  for (const auto& c : cases) {
    host::Answer a = call(c.name, c.args);
    if (!c.refused.empty()) {
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_EQ(a.error, c.refused) << c.name;
      continue;
    }
    ASSERT_TRUE(a.ok) << c.name << ": " << a.error;
    // A row with neither an answer nor a refusal text, as CheckConnection, checks only that the
    // call was accepted; its members are looked at below.
    if (!c.answer.empty()) {
      EXPECT_EQ(encoded(a.value), c.answer) << c.name;
    }
  }
  EXPECT_NE(app->engine()->log().Text().find("Окно: всё хорошо"), std::string::npos);
  EXPECT_EQ(events("settings", R"("collapsed":["local:мои"])"), 1u);

  // Disconnected: the check fails with its text, which the page shows.
  host::Answer check = call("CheckConnection");
  EXPECT_EQ(keys(check.value), (std::vector<std::string>{"error", "ms", "ok"}));
  // The call itself succeeds; the failed check is told inside the value, not as a refusal.
  EXPECT_FALSE(at(check.value, "ok").asBool());

  host::Answer routes = call("RoutesInfo");
  EXPECT_EQ(keys(routes.value), (std::vector<std::string>{"packs", "hits", "sync"}));
  ASSERT_FALSE(at(routes.value, "packs").asArray().empty());
  EXPECT_EQ(keys(at(routes.value, "packs").asArray()[0]),
            (std::vector<std::string>{"id", "name", "about", "act", "icon", "tint", "json"}));
  // Nothing synced yet: the members left out when empty or false are out.
  EXPECT_EQ(keys(at(routes.value, "sync")),
            (std::vector<std::string>{"checkedAt", "updatedAt", "changed", "version", "busy"}));

  EXPECT_EQ(keys(call("CheckUpdate").value),
            (std::vector<std::string>{"status", "version", "changelog", "forced", "size", "done",
                                      "total", "error", "enabled", "skipped", "background"}));
  // Compared with the engine's own state put through the same conversion, so a new member needs no
  // change here.
  EXPECT_EQ(keys(call("BalancerState").value), keys(ToJson(app->engine()->BalancerState())));
  EXPECT_TRUE(call("RunningApps").value.isArray());

  // The two literals join into one argument, a single share link rather than a subscription
  // address.
  host::Answer added = call("AddSubscription", {"vless://11111111-2222-3333-4444-555555555555@"
                                                "127.0.0.1:1#Второй"});
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_EQ(keys(added.value), (std::vector<std::string>{"title", "servers", "url"}));

  // The release edition has no health log and no manual pass.
  EXPECT_EQ(events("healthBusy"), 0u);
}

TEST_F(OperationsTest, ArgumentsOfTheWrongKindOrCountAreRefusedAndTheNextCallRuns) {
  bind();
  start();
  // In turn: too few arguments, too many, a number for a text, a fraction for an integer, one
  // missing at the end, null for a text, and an argument where none is taken.
  const std::vector<std::pair<std::string, ojson::Array>> wrong = {
      {"ServerDetails", {}},
      {"ServerDetails", {"a", "b"}},
      {"ServerDetails", {int64_t{1}}},
      {"MoveSubscription", {"local:мои", ojson::Value(ojson::Number{"1.5"})}},
      {"RouteDests", {"tw:s:1", int64_t{0}}},
      {"UILog", {ojson::Value()}},
      {"Connect", {"лишний"}},
  };
  for (const auto& [name, args] : wrong) {
    host::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.error, "неверные аргументы операции " + name);
  }
  host::Answer unknown = call("GetSecrets");
  EXPECT_EQ(unknown.error, "неизвестная операция: GetSecrets");
  // Seven wrong rows and the unknown name make eight reported refusals.
  EXPECT_EQ(refusals_.size(), wrong.size() + 1);
  EXPECT_EQ(json("WindowState"), R"("active")");
}

TEST_F(OperationsTest, BootstrapWaitsForStartUpAndHandsOutTheImportAndTheFailureOnce) {
  // Set ahead of bind(), because the options are used when the application is made.
  tune = [](AppOptions& o) {
    o.flags.postUpdate = true;
    o.flags.pendingImport = "https://panel.example/sub/8f2c";
  };
  bind();
  data.write("update-failed.json", R"({"version":"1.1.0","reason":"не запустилась"})");
  // send() and not call(): the answer needs start(), which comes further down on this same thread,
  // so waiting here would never end.
  auto first = send("Bootstrap");
  // Nothing can answer before the engine exists.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  start();
  host::Answer a = first.get();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(keys(a.value), (std::vector<std::string>{
                               "version", "appName", "channel", "coreVersion", "state", "settings",
                               "subs", "pings", "update", "hwid", "guard", "fatal", "netMode",
                               "pendingImport", "updateFailure", "justUpdated", "window"}));
  const ojson::Value& b = a.value;
  EXPECT_EQ(text(b, "version"), "1.0.0");
  EXPECT_EQ(text(b, "appName"), brand::Current().Name);
  EXPECT_EQ(text(b, "coreVersion"), coreFiles->BundledVersion());
  EXPECT_EQ(text(b, "pendingImport"), "https://panel.example/sub/8f2c");
  EXPECT_EQ(encoded(at(b, "updateFailure")), R"({"version":"1.1.0","reason":"не запустилась"})");
  EXPECT_TRUE(at(b, "justUpdated").asBool());
  // As the page reads it: the list goes out as the text it was written to.
  EXPECT_EQ(ojson::Decode(encoded(at(b, "subs"))).value().asArray().size(), 1u);
  EXPECT_EQ(text(b, "hwid"), app->engine()->Settings().HWID);
  EXPECT_FALSE(text(b, "hwid").empty());
  EXPECT_EQ(encoded(at(b, "guard")),
            R"({"installed":false,"compatible":false,"updateBlock":false,"outdated":false})");
  EXPECT_EQ(text(b, "window"), "active");
  EXPECT_FALSE(data.exists("update-failed.json"));

  // A reload of the page.
  host::Answer again = call("Bootstrap");
  // What was handed out once is now empty or null, while justUpdated and the hardware id are
  // answered the same on each load.
  EXPECT_EQ(text(again.value, "pendingImport"), "");
  EXPECT_TRUE(at(again.value, "updateFailure").isNull());
  EXPECT_TRUE(at(again.value, "justUpdated").asBool());
  EXPECT_EQ(text(again.value, "hwid"), text(b, "hwid"));
}

TEST_F(OperationsTest, BootstrapWithNoSubscriptionAnswersAnEmptyList) {
  bind();
  start();
  app->engine()->RemoveSubscription("local:мои");
  // The encoded text tells an empty list from null, which is what RouteDests gives for its items
  // when it has none.
  EXPECT_EQ(encoded(at(call("Bootstrap").value, "subs")), "[]");
}

TEST_F(OperationsTest, UIReadyMarksTheBuildOnce) {
  bind();
  start();
  EXPECT_EQ(json("UIReady"), "null");
  EXPECT_EQ(data.read("update-ok"), "1.0.0");
  // Removing the mark by hand is what makes a second write visible; left in place, a rewrite with
  // the same version would go unnoticed.
  std::filesystem::remove(data.file("update-ok"));
  EXPECT_EQ(json("UIReady"), "null");
  EXPECT_FALSE(data.exists("update-ok"));
}

// A data folder another user owns: start-up reads and writes nothing there and starts nothing.
// The start-up record and every operation that needs the engine answer why, naming the folder;
// the window comes up although the run was to start hidden, and the page can still close it.
TEST_F(OperationsTest, ARefusedDataFolderStartsNothingAndEveryOperationSaysWhy) {
  TW_REQUIRE_ROOT();
  bind({.selected = false, .autostart = true});
  // Done after bind(), which still has to prepare the folder, and before start(), which has to
  // find it foreign. Changing the owner is why the test needs root.
  ASSERT_EQ(chown(data.path().c_str(), 65534, 65534), 0);
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data.path()))
      names.push_back(e.path().string());
    // Directory iteration has no fixed order, so the names are sorted before two listings are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  const std::string stored = data.read("state.json");
  start();

  const std::string refusal = appdir::texts::dataFolderForeign(data.path());
  EXPECT_EQ(app->fatal(), refusal);
  EXPECT_EQ(app->engine(), nullptr);
  // Every operation of the page's table, a new one too, but the window's own, which the page of
  // a refused start still calls: its title bar, the window's state and the page's "I am up".
  const std::set<std::string> windowOwn = {"UIReady", "WindowMinimise", "WindowClose",
                                           "WindowState", "Quit"};
  size_t tried = 0;
  for (const std::string& op : ops_.names()) {
    if (windowOwn.count(op)) continue;
    // As many nulls as the operation takes, so the count is right but the kinds may not be. With a
    // started engine UILog refuses a null as a wrong argument; here the start-up refusal must win
    // over that.
    host::Answer a = call(op, ojson::Array(ops_.argCount(op).value_or(0)));
    EXPECT_FALSE(a.ok) << op;
    EXPECT_EQ(a.error, refusal) << op;
    ++tried;
  }
  // Fails when a name in windowOwn is no longer in the table, since it would then be counted
  // without having been skipped.
  EXPECT_EQ(tried + windowOwn.size(), ops_.names().size());
  // A floor, so that a table that lost its operations cannot pass by leaving the loop little to
  // do.
  EXPECT_GE(tried, 44u);
  EXPECT_EQ(json("UIReady"), "null");
  EXPECT_TRUE(desktop.calls().empty()) << "no update clean-up, scheme, autostart or tray";
  EXPECT_EQ(tray, nullptr);
  EXPECT_FALSE(app->hidden());
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const auto calls = host.calls();
        return std::find(calls.begin(), calls.end(), "show") != calls.end();
      },
      60s));
  EXPECT_EQ(listing(), before) << "no log, record or mark is made in the folder";
  EXPECT_EQ(data.read("state.json"), stored);

  EXPECT_TRUE(call("WindowClose").ok);
  EXPECT_TRUE(host.quitAsked());
}

TEST_F(OperationsTest, CloseWithoutTheTrayQuitsQuietlyAndWithItHides) {
  bind({.selected = false, .wasConnected = true},
       [](store::Settings& s) { s.CloseToTray = false; });
  start();
  // Taken after start-up, whose own events must not count; the same number after closing means the
  // close sent none.
  const size_t settings = events("settings");
  EXPECT_EQ(json("WindowClose"), "null");
  EXPECT_TRUE(host.quitAsked());
  EXPECT_TRUE(app->quitting());
  EXPECT_EQ(events("settings"), settings);
  auto stored = ojson::DecodeObject(data.read("state.json"));
  ASSERT_TRUE(stored.ok());
  EXPECT_NE(data.read("state.json").find(R"("wasConnected":false)"), std::string::npos)
      << data.read("state.json");

  // Ends the first application before a second one is made in the same test.
  TearDown();
  // A new fake window, because the fixture's has already recorded a request to quit and the check
  // below needs one that has not.
  host::FakeHost fresh;
  bind({.selected = false}, [](store::Settings& s) { s.CloseToTray = true; });
  app->startup(Context::background(), fresh);
  EXPECT_EQ(json("WindowClose"), "null");
  EXPECT_FALSE(fresh.quitAsked());
  EXPECT_TRUE(app->hidden());
  const auto calls = fresh.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hide"), calls.end());
  // The window is a local of this test and is gone before the framework's TearDown, so the
  // application has to be shut down and destroyed while it still exists.
  app->shutdown(fresh);
  app.reset();
}

TEST_F(OperationsTest, QuitClearsWasConnectedWithoutASettingsEvent) {
  bind({.selected = false, .wasConnected = true});
  start();
  const size_t settings = events("settings");
  EXPECT_EQ(json("Quit"), "null");
  EXPECT_TRUE(host.quitAsked());
  EXPECT_EQ(events("settings"), settings);
  EXPECT_NE(data.read("state.json").find(R"("wasConnected":false)"), std::string::npos);
}

TEST_F(OperationsTest, LogTextAddsTheGuardLogOnlyWhenItHasSomething) {
  tune = [this](AppOptions& o) { o.guardLog = data.file("guard.log"); };
  bind();
  start();
  const std::string separator = "\n--- помощник Windows ---\n";
  // Missing, then empty.
  for (const char* body : std::vector<const char*>{nullptr, ""}) {
    // The first round leaves the file missing, the second creates it empty; the order matters, as
    // nothing removes it between them.
    if (body) data.write("guard.log", body);
    host::Answer a = call("LogText");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value.asString(), app->engine()->log().Text());
    EXPECT_EQ(a.value.asString().find(separator), std::string::npos);
  }
  // A long log gives its tail from the first whole line in it.
  std::string log = "первая строка\n";
  while (log.size() < 20000) log += "служба: строка журнала\n";
  log += "последняя";
  // The log is 26 + 476 * 42 + 18 = 20036 bytes. Its last 16384 would begin 14 bytes into a line,
  // so the longest tail that starts on a whole line is 16356 bytes.
  data.write("guard.log", log);
  const std::string text = call("LogText").value.asString();
  const size_t at = text.find(separator);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(0, at), app->engine()->log().Text());
  const std::string tail = text.substr(at + separator.size());
  EXPECT_LE(tail.size(), 16384u);
  EXPECT_EQ(tail.rfind("служба: строка журнала\n", 0), 0u);
  // The tail must be the very end of the file, including the last line, which has no line break.
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

TEST_F(OperationsTest, UILogKeepsAtMostTwoHundredBytesOfWholeCharacters) {
  bind();
  start();
  const std::string euro = "€";  // three bytes
  // The limit is on bytes, but a character is kept whole or dropped: 197 + 3 is exactly 200 and
  // stays, 198 + 3 is 201 and loses the whole sign, leaving 198. Nothing after a dropped character
  // is kept either, so the "b" goes too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(197, 'a') + euro, std::string(197, 'a') + euro},
      {std::string(198, 'a') + euro, std::string(198, 'a')},
      {std::string(199, 'a') + euro + "b", std::string(199, 'a')},
      {std::string(250, 'b'), std::string(200, 'b')},
  };
  for (const auto& [given, kept] : cases) {
    ASSERT_TRUE(call("UILog", {given}).ok);
    const std::string log = app->engine()->log().Text();
    // The log grows with each case, so the last prefix is searched for. The prefix does not count
    // towards the 200 bytes.
    const std::string last = log.substr(log.rfind("Окно: "));
    EXPECT_EQ(last, "Окно: " + kept);
    EXPECT_TRUE(isValidUtf8(last));
  }
}

TEST_F(OperationsTest, RouteDestsClampsItsPage) {
  bind();
  start();
  // Hits are fed in as the core's log lines through the engine's test access, so no traffic is
  // needed.
  auto& hits = engine::testing::EngineInternals::observation(*app->engine()).hits();
  // 250 different hosts: more than the 200 a page falls back to, so a clamped page can be told
  // from the full list.
  for (int i = 0; i < 250; ++i) {
    hits.line(
        "[Info] app/dispatcher: Hit route rule: [tw:s:1] so taking detour [direct] for "
        "[tcp:h" +
        std::to_string(i) + ".example:443]");
  }
  // A negative offset counts as 0, and a limit of 0 or 1001 gives 200 items. Offset 240 leaves 250
  // - 240 = 10, fewer than asked for, and a small limit is kept as given.
  for (const auto& [offset, limit, items] : std::vector<std::tuple<int64_t, int64_t, size_t>>{
           {-5, 0, 200}, {0, 1001, 200}, {240, 1000, 10}, {0, 3, 3}}) {
    host::Answer a = call("RouteDests", {"tw:s:1", offset, limit});
    ASSERT_TRUE(a.ok) << a.error;
    // The total counts all hosts, whatever page was asked for.
    EXPECT_EQ(at(a.value, "total").asNumber().text, "250");
    EXPECT_EQ(at(a.value, "items").asArray().size(), items) << offset << " " << limit;
  }
}

TEST_F(OperationsTest, PickAppDescribesTheChosenFileAndAsksForPrograms) {
  bind();
  start();
  data.write("bin/мой-клиент", "#!/bin/sh\n");
  host.setChosenFile(data.file("bin/мой-клиент"));
  host::Answer a = call("PickApp");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(text(a.value, "name"), "мой-клиент");
  EXPECT_EQ(text(a.value, "path"), data.file("bin/мой-клиент"));
  EXPECT_EQ(keys(a.value), (std::vector<std::string>{"name", "path", "title", "icon"}));
  const auto calls = host.calls();
  // The fake window records the dialog as one text, so its title, filter name and the order of the
  // file types all have to match.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "openFile Выберите программу [Программы application/x-executable "
                      "application/x-pie-executable application/x-sharedlib "
                      "application/x-shellscript]"),
            calls.end());
}

TEST_F(OperationsTest, OpenLogsShowsTheLogsFolderMadeWhenMissing) {
  std::vector<std::string> shown;
  tune = [&shown](AppOptions& o) {
    // Records the folder instead of opening a file manager.
    o.openFolder = [&shown](const std::string& f) { shown.push_back(f); };
  };
  bind();
  start();
  // Removed after start-up, so that the operation itself has to make the folder again.
  std::filesystem::remove_all(data.file("logs"));
  EXPECT_EQ(json("OpenLogs"), "null");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], data.file("logs"));
  EXPECT_TRUE(std::filesystem::is_directory(shown[0]));
}

TEST_F(OperationsTest, ACallWaitingForStartUpIsRefusedWhenTheProgramEnds) {
  bind();
  auto connect = send("Connect");
  // start() is never called, so closing is the only thing that can answer the waiting call;
  // without that answer get() would block for good.
  dispatcher_->close();
  host::Answer a = connect.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "программа завершает работу");
}

}  // namespace
}  // namespace tw::app
