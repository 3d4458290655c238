// The event sink's notices, the tray's controller and the notices' cut, on a fake application,
// a fake notifier, a fake tray view and the manual clock.
#include "app/sink.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "app/notices.h"
#include "app/tray.h"
#include "brand/brand.h"
#include "support/support.h"
#include "util/text.h"

namespace tw::app {
namespace {

using namespace std::chrono_literals;
using engine::Conn;
using engine::Snapshot;

// Locked because the sink may deliver a notice from a check on another thread while the case reads
// the list. notices() hands out a copy, so the caller can go through it without the lock.
class RecordingNotifier final : public Notifier {
 public:
  void notify(const Notice& n) override {
    std::lock_guard l(mu_);
    notices_.push_back(n);
  }
  std::vector<Notice> notices() {
    std::lock_guard l(mu_);
    return notices_;
  }

 private:
  std::mutex mu_;
  std::vector<Notice> notices_;
};

// The application as the sink sees it: settings and the current state the test sets.
class FakeApp final : public SinkContext {
 public:
  store::Settings settings() override {
    std::lock_guard l(mu_);
    return settings_;
  }
  Snapshot snapshot() override {
    std::lock_guard l(mu_);
    return current_;
  }
  bool hidden() override { return hidden_; }
  // The result tells the sink whether a tray exists. A state is recorded only when it does, so
  // trayStates() counts the ones that really arrived.
  bool toTray(const Snapshot& s) override {
    std::lock_guard l(mu_);
    if (trayExists_) trayStates_.push_back(s);
    return trayExists_;
  }
  // Changes the setting as well as counting, so a later trayHint() finds the hint already shown,
  // just as it would with saved settings.
  void markTrayHintShown() override {
    std::lock_guard l(mu_);
    settings_.TrayHintShown = true;
    ++hintMarks_;
  }
  void endUpdateBlock(const std::string& token) override {
    std::lock_guard l(mu_);
    released_.push_back(token);
  }

  // Runs fn with the lock held. The mutex is not recursive, so fn must work on the settings it is
  // given and not call back into this object.
  void edit(const std::function<void(store::Settings&)>& fn) {
    std::lock_guard l(mu_);
    fn(settings_);
  }
  void setCurrent(const Snapshot& s) {
    std::lock_guard l(mu_);
    current_ = s;
  }
  void setTray(bool on) {
    std::lock_guard l(mu_);
    trayExists_ = on;
  }
  size_t trayStates() {
    std::lock_guard l(mu_);
    return trayStates_.size();
  }
  std::vector<std::string> released() {
    std::lock_guard l(mu_);
    return released_;
  }
  int hintMarks() {
    std::lock_guard l(mu_);
    return hintMarks_;
  }
  std::atomic<bool> hidden_{false};

 private:
  std::mutex mu_;
  store::Settings settings_;
  Snapshot current_;
  bool trayExists_ = true;
  std::vector<Snapshot> trayStates_;
  std::vector<std::string> released_;
  int hintMarks_ = 0;
};

// Must stay above the notices below: globals of one source file are initialised in the order they
// are written, and those notices copy this name.
const std::string kName = brand::Current().Name;

Notice info(std::string_view title, std::string_view text) {
  return {kName + std::string(title), std::string(text), false};
}
Notice warning(std::string_view title, std::string_view text) {
  return {kName + std::string(title), std::string(text), true};
}

// Told 15 s into an outage. The next one takes its place when the tunnel is down in tunnel mode
// without the kill switch, as traffic then goes out directly.
const Notice kLost = warning(": связь с сервером прервалась",
                             "Восстанавливаем сами, ничего делать не нужно. Сайты пока могут не "
                             "открываться.");
const Notice kVpnDown =
    warning(": VPN сейчас не работает", "Интернет идёт напрямую, без VPN. Подключаемся заново.");
// Told 75 s into an outage, and only with the kill switch on; without it the 15 s notice remains
// the only one.
const Notice kPaused =
    warning(": интернет на паузе",
            "VPN не восстанавливается, а «Интернет только через VPN» не пускает в сеть без него. "
            "Откройте программу и нажмите «Отключить VPN».");
// For a connection that was established and then lost for good, unlike the next one, which is for
// a connect that never succeeded.
const Notice kOff =
    warning(": VPN отключился",
            "Интернет теперь работает без VPN. Откройте программу, чтобы подключиться заново.");
const Notice kNotOn =
    warning(": VPN не включился",
            "Интернет сейчас работает без VPN. Откройте программу, чтобы попробовать ещё раз.");

// The defaults name the same server as reconnecting() does, so an outage followed by connected()
// is a return to that server and not a change of it.
Snapshot connected(std::string key = "k1", std::string name = "🇩🇪 Берлин",
                   std::string fellBack = "", bool killSwitch = false) {
  Snapshot s;
  s.Conn = Conn::Connected;
  s.ActiveKey = std::move(key);
  s.ActiveName = std::move(name);
  s.FellBackFrom = std::move(fellBack);
  s.KillSwitchOn = killSwitch;
  s.TunUp = true;
  return s;
}
Snapshot reconnecting(std::string stage = "", bool killSwitch = false, bool tunUp = true) {
  Snapshot s;
  s.Conn = Conn::Reconnecting;
  s.Stage = std::move(stage);
  s.ActiveKey = "k1";
  s.ActiveName = "🇩🇪 Берлин";
  s.KillSwitchOn = killSwitch;
  s.TunUp = tunUp;
  return s;
}
Snapshot connecting() {
  Snapshot s;
  s.Conn = Conn::Connecting;
  return s;
}
// The error text separates a failed connect from one that simply ended: only the failed one can
// bring up a notice while the program is hidden.
Snapshot disconnected(std::string error = "") {
  Snapshot s;
  s.Conn = Conn::Disconnected;
  s.Error = std::move(error);
  return s;
}

// One application, its notices and its clock, with the sink over them.
struct Harness {
  explicit Harness(std::string token = "") : sink(app, notifier, clock, kName, std::move(token)) {}
  // The application's state is set before the event, because a delayed check looks at the state
  // current when it wakes, not at the one that started it.
  void send(const Snapshot& s) {
    app.setCurrent(s);
    sink.onEvent("state", engine::ToJson(s));
  }
  // Moves the clock on and waits until every check it made due has run and every other one
  // sleeps.
  void advance(Clock::duration d) {
    // Waiting before the move matters as much as waiting after it: a check that had started but
    // was not yet asleep would count its delay from the moved clock and wake too late.
    ASSERT_TRUE(settled());
    clock.advance(d);
    ASSERT_TRUE(settled());
  }
  // Every pending check being asleep means that none is between waking and delivering its notice,
  // so the list of notices is stable.
  bool settled() {
    return testsupport::WaitUntil([&] { return sink.checksPending() == clock.sleepers(); }, 30s);
  }

  // The sink comes last because it refers to the three above. It is therefore destroyed first,
  // while they still exist.
  FakeApp app;
  RecordingNotifier notifier;
  ManualClock clock;
  Sink sink;
};

// A step of a sequence: a state event, a move of the clock, or a change of the application.
using Step = std::variant<Snapshot, Clock::duration, std::function<void(FakeApp&)>>;

// The shown list is complete and in order, so an extra or repeated notice fails the case just as a
// missing one does.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Notice> shown;
};

void notNotifying(FakeApp& a) {
  a.edit([](store::Settings& s) { s.NoNotifications = true; });
}
void tunnelMode(FakeApp& a) {
  a.edit([](store::Settings& s) { s.Mode = "tun"; });
}
void hiddenInTray(FakeApp& a) {
  a.hidden_ = true;
}

TEST(Sink, StateSequencesShowTheirNotices) {
  const Notice back = info(": VPN снова работает", "Подключено: 🇩🇪 Берлин");
  // An outage is checked at 15 s and at 75 s, against the state of that moment. With a return
  // after 5 s and a new outage at 10 s, the first check wakes at 15 s, finds the second outage and
  // speaks; the second outage's own check speaks at 25 s. That makes two notices.
  const std::vector<Case> cases = {
      {"back within 15 s: nothing at all",
       {connecting(), connected(), reconnecting(), 10s, connected(), 80s},
       {}},
      {"an outage of 20 s: lost at 15 s, then back",
       {connected(), reconnecting(), 15s, 5s, connected()},
       {kLost, back}},
      {"tunnel mode, no kill switch, tunnel down: the VPN does not work",
       {tunnelMode, connected(), reconnecting("", false, false), 15s, connected()},
       {kVpnDown, back}},
      {"tunnel mode with the kill switch on: lost, then paused at 75 s",
       {tunnelMode, connected("k1", "A", "", true), reconnecting("", true, false), 15s, 60s},
       {kLost, kPaused}},
      {"over 75 s without the kill switch: only the 15 s notice",
       {connected(), reconnecting(), 80s},
       {kLost}},
      {"stage texts changing during one outage keep the checks relevant",
       {connected(), reconnecting("раз"), reconnecting("два"), reconnecting("три"), 80s},
       {kLost}},
      {"a short outage's check speaks for the next outage it finds",
       {connected(), reconnecting(), 5s, connected(), 5s, reconnecting(), 5s, 15s},
       {kLost, kLost}},
      {"an outage that ends in disconnected",
       {connected(), reconnecting(), disconnected()},
       {kOff}},
      {"another server after a fall-back",
       {connected("k1", "A"), connected("k2", "B", "A")},
       {info(": сервер заменён", "A не отвечает, подключили через B")}},
      {"another server, then its fall-back text in a later state (the watchdog's hunt): once",
       {connected("k1", "A"), connected("k2", "B"), connected("k2", "B"), connected("k2", "B", "A"),
        connected("k2", "B", "A")},
       {info(": сервер заменён", "A не отвечает, подключили через B")}},
      {"the same server with a fall-back text: nothing",
       {connected("k1", "A"), connected("k1", "A", "C")},
       {}},
      {"no previous server: nothing", {connected("", "A"), connected("k2", "B", "A")}, {}},
      {"a first connect that fell back",
       {connecting(), connected("k2", "B", "A")},
       {info(": сервер заменён", "A не отвечает — подключили через B")}},
      {"a connect that failed while the window shows: nothing",
       {connecting(), disconnected("нет связи")},
       {}},
      {"a connect that failed while hidden in the tray",
       {hiddenInTray, connecting(), disconnected("нет связи")},
       {kNotOn}},
      {"a connect that ended without an error while hidden: nothing",
       {hiddenInTray, connecting(), disconnected()},
       {}},
      {"the first state compares with none", {connected("k2", "B", "A")}, {}},
      {"notices off: nothing is told",
       {notNotifying, connected("k1", "A", "", true), reconnecting("", true), 15s, 60s, connected(),
        reconnecting(), disconnected(), connecting(), connected("k2", "B", "A"), hiddenInTray,
        connecting(), disconnected("нет связи")},
       {}},
      {"notices switched off during an outage: its checks still speak, the return does not",
       {connected(), reconnecting(), notNotifying, 15s, connected()},
       {kLost}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new application and sink for each row, so no remembered state or sleeping check carries
    // over into the next sequence.
    Harness h;
    for (const Step& step : c.steps) {
      if (const auto* s = std::get_if<Snapshot>(&step)) {
        h.send(*s);
      } else if (const auto* d = std::get_if<Clock::duration>(&step)) {
        // Moves of the clock stay separate steps, so the checks due in one of them finish before
        // the next step begins.
        h.advance(*d);
      } else {
        std::get<std::function<void(FakeApp&)>>(step)(h.app);
      }
    }
    // The last step may be a plain state event, so the checks are settled once more before the
    // notices are compared.
    ASSERT_TRUE(h.settled());
    EXPECT_EQ(h.notifier.notices(), c.shown);
  }
}

// A state that the tray could not take is not even remembered as the previous one. Had
// "connecting" been kept, the connection below would have shown the notice of a first connect that
// fell back.
TEST(Sink, AStateBeforeTheTrayReachesNeitherTrayNorNotices) {
  Harness h;
  h.app.setTray(false);
  h.send(connecting());
  EXPECT_EQ(h.app.trayStates(), 0u);
  h.app.setTray(true);
  h.send(connected("k2", "B", "A"));  // compared with no state: no fall-back notice
  EXPECT_EQ(h.app.trayStates(), 1u);
  EXPECT_TRUE(h.notifier.notices().empty());
}

// The two switches do not affect each other: BalancerNotify alone decides about a route change,
// even with notices off, and NoNotifications alone decides about the return to the anchor.
TEST(Sink, TheBalancerAndAnchorNoticesFollowTheirOwnSwitches) {
  struct Switches {
    bool balancerNotify, noNotifications;
    std::vector<Notice> shown;
  };
  const Notice route = info(": сервер сменился", "🇳🇱 Амстердам → 🇩🇪 Берлин");
  const Notice anchor = info(": связь с сервером восстановлена",
                             "Сервер 🇫🇮 Хельсинки снова работает. Вернулись на него.");
  for (const Switches& sw : std::vector<Switches>{{false, false, {anchor}},
                                                  {true, false, {route, anchor}},
                                                  {true, true, {route}},
                                                  {false, true, {}}}) {
    SCOPED_TRACE(testing::Message() << sw.balancerNotify << sw.noNotifications);
    Harness h;
    h.app.edit([&](store::Settings& s) {
      s.BalancerNotify = sw.balancerNotify;
      s.NoNotifications = sw.noNotifications;
    });
    h.sink.onEvent("routeChange", ojson::Value("🇳🇱 Амстердам → 🇩🇪 Берлин"));
    h.sink.onEvent("anchorRestored", ojson::Value("🇫🇮 Хельсинки"));
    // Ignored because its value is a number; with both kinds of notice allowed it would otherwise
    // add a third one.
    h.sink.onEvent("routeChange", ojson::Value(int64_t{3}));  // not a text: nothing
    EXPECT_EQ(h.notifier.notices(), sw.shown);
  }
}

// A connection marked Shaky does not count as steady, so the block stays in place through
// connecting, shaky and reconnecting.
TEST(Sink, TheUpdateBlockIsReleasedOnceAtTheFirstSteadyConnection) {
  Harness h("block-token");
  Snapshot shaky = connected();
  shaky.Shaky = true;
  h.send(connecting());
  h.send(shaky);
  h.send(reconnecting());
  h.sink.stop();  // joins a release that would have started
  EXPECT_TRUE(h.app.released().empty());
  Harness steady("block-token");
  // Three steady connections in a row must still give a single release with the token.
  for (int i = 0; i < 3; ++i) {
    steady.send(connected());
    steady.send(reconnecting());
  }
  // The release may run on a thread of its own, so the sink is stopped, which joins it, before the
  // list is read.
  steady.sink.stop();
  EXPECT_EQ(steady.app.released(), std::vector<std::string>{"block-token"});

  // With an empty token there is no block to end, so even a steady connection releases nothing.
  Harness none;
  none.send(connected());
  none.sink.stop();
  EXPECT_TRUE(none.app.released().empty());
}

TEST(Sink, TheTrayHintShowsOnceForTheLifeOfTheSettings) {
  const Notice hidden = info(" свёрнут", "Значок программы — рядом с часами, там же «Выход».");
  const Notice running =
      info(" продолжает работать",
           "VPN остаётся включённым. Значок программы — рядом с часами, там же «Выход».");
  // The text depends on the connection at that moment: a session that is connected or reconnecting
  // is said to go on running, and otherwise the program is only said to be hidden.
  for (const auto& [state, shown] : std::vector<std::pair<Snapshot, Notice>>{
           {disconnected(), hidden}, {connected(), running}, {reconnecting(), running}}) {
    Harness h;
    notNotifying(h.app);  // the hint says where the program went: shown all the same
    h.app.setCurrent(state);
    // Two threads ask at the same time and a third call follows after the join. Checking and
    // marking must act as one step, or both threads could show the hint.
    std::thread other([&] { h.sink.trayHint(); });
    h.sink.trayHint();
    other.join();
    h.sink.trayHint();
    EXPECT_EQ(h.notifier.notices(), std::vector<Notice>{shown});
    EXPECT_EQ(h.app.hintMarks(), 1);
  }
}

TEST(Notices, TextsAreCutAtACharacterWithinTheirUnits) {
  const std::string flag = "🇷🇺";  // two regional indicators, two UTF-16 units each
  struct Cut {
    std::string text;
    size_t units;
    std::string kept;
  };
  // The units are UTF-16, so a flag takes 4 of them. In the flag rows, 251 + 4 = 255 just fits a
  // whole flag; 253 + 2 = 255 would fit one indicator, but half a flag is dropped and 253 letters
  // remain.
  const std::vector<Cut> cuts = {
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      {std::string(255, 'a'), 255, std::string(255, 'a')},
      // The limit falls inside the first indicator's surrogate pair.
      {std::string(254, 'a') + flag + "b", 255, std::string(254, 'a')},
      // The limit falls between the flag's two indicators.
      {std::string(253, 'a') + flag + "b", 255, std::string(253, 'a')},
      // Two flags and the limit between them: the first stays whole.
      {std::string(251, 'a') + flag + flag, 255, std::string(251, 'a') + flag},
      {std::string(70, 'a'), 63, std::string(63, 'a')},
      {"Берлин", 3, "Бер"},
      {"", 63, ""},
  };
  for (const Cut& c : cuts) EXPECT_EQ(CutToUnits(c.text, c.units), c.kept) << c.text;

  // A long server name reaches the notice valid and within the limits.
  Harness h;
  h.app.edit([](store::Settings& s) { s.BalancerNotify = true; });
  // Bytes and units differ here: one piece of the name is 22 bytes but only 12 UTF-16 units. The
  // loop stops after 19 pieces, at 418 bytes.
  std::string name;
  while (name.size() < 400) name += "🇩🇪 Сервер ";
  h.sink.onEvent("routeChange", ojson::Value(name));
  ASSERT_EQ(h.notifier.notices().size(), 1u);
  // Taken by value, because notices() returns a temporary list that is gone after this statement.
  const Notice n = h.notifier.notices()[0];
  EXPECT_TRUE(isValidUtf8(n.text));
  EXPECT_TRUE(name.starts_with(n.text));
  // Cutting the text again changes nothing, which shows that it is already within the limit.
  EXPECT_EQ(CutToUnits(n.text, kNoticeTextUnits), n.text);
  EXPECT_GT(n.text.size(), 400u);  // cut near its limit, not early
  // The title has its own limit of 63 units, applied apart from the text's.
  EXPECT_EQ(MakeNotice(std::string(80, 'T'), "t", true), (Notice{std::string(63, 'T'), "t", true}));
  // A byte that is not valid UTF-8 is replaced by U+FFFD and not passed on, so a notice stays
  // valid text whatever the input.
  EXPECT_EQ(MakeNotice("a\xff", "b", false).title, "a\uFFFD");
}

}  // namespace
}  // namespace tw::app
