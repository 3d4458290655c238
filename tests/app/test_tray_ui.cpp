// The tray and the notices on a session bus of the test's own, under an X server of its own:
// python3-dbusmock's notification daemon records the notices, and a small StatusNotifierWatcher
// (fake_desktop.py) takes the tray's registration, reads its menu over dbusmenu and clicks it.
// This thread turns the main loop as the program's main thread does; each test drives the
// desktop from a thread of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/notices.h"
#include "app/tray.h"
#include "app/tray_mainloop.h"
#include "host/xsession.h"
#include "ojson/ojson.h"
#include "tw_paths.h"

namespace tw::app {
namespace {

using namespace std::chrono_literals;
using hosttest::Program;
using hosttest::XSession;

const std::string kName = "Tarnwick";

ojson::Value payloadOf(const std::string& line) {
  const size_t space = line.find(' ');
  auto v = ojson::Decode(space == std::string::npos ? "null" : line.substr(space + 1));
  EXPECT_TRUE(v.ok()) << line;
  return v.ok() ? v.value() : ojson::Value();
}

// The menu's entries as the desktop reads them.
struct Entry {
  int64_t id = 0;
  std::string label, type, toggleType;
  int64_t toggleState = -1;
  bool enabled = true;
};

// None for an answer that is not a list (a question the desktop did not answer, which has
// failed the test already): a failure to report, not a throw that takes the test process down.
std::vector<Entry> entriesOf(const ojson::Value& layout) {
  std::vector<Entry> out;
  if (!layout.isArray()) return out;
  for (const ojson::Value& v : layout.asArray()) {
    const ojson::Object& o = v.asObject();
    Entry e;
    e.id = ojson::Int64(o, "id", -1);
    e.label = ojson::StringOr(o, "label", "");
    e.type = ojson::StringOr(o, "type", "standard");
    e.toggleType = ojson::StringOr(o, "toggle-type", "");
    e.toggleState = ojson::Int64(o, "toggle-state", -1);
    const ojson::Value* enabled = ojson::Find(o, "enabled");
    e.enabled = !enabled || enabled->asBool();
    out.push_back(e);
  }
  return out;
}

// The application's side of the tray: each call counted; connect waits until the test lets it
// go, as a connect that takes its time would.
class BlockingActions final : public TrayActions {
 public:
  void connect() override {
    std::unique_lock l(mu_);
    connectThread_ = std::this_thread::get_id();
    ++connects_;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
  }
  void disconnect() override {}
  void showWindow() override {
    std::lock_guard l(mu_);
    ++shows_;
    cv_.notify_all();
  }
  bool waitShow() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return shows_ > 0; });
  }
  Status setMode(const std::string& m) override {
    std::lock_guard l(mu_);
    ++setModes_;
    mode_ = m;
    cv_.notify_all();
    return {};
  }
  void quit() override {}
  std::string mode() override {
    std::lock_guard l(mu_);
    return mode_;
  }
  void toast(const std::string&) override {}

  bool waitConnect() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return connects_ > 0; });
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitSetMode() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return setModes_ > 0; });
  }
  int setModes() {
    std::lock_guard l(mu_);
    return setModes_;
  }
  std::thread::id connectThread() {
    std::lock_guard l(mu_);
    return connectThread_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0, setModes_ = 0, shows_ = 0;
  bool released_ = false;
  std::thread::id connectThread_;
  std::string mode_ = "proxy";
};

class DesktopBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = std::make_unique<XSession>(1366, 768);
    if (!session_->ok()) return;
    for (const auto& [k, v] : session_->env()) setenv(k.c_str(), v.c_str(), 1);
    gtkReady_ = gtk_init_check(nullptr, nullptr);
    desktop_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/python3", TW_SOURCE_DIR "/tests/app/fake_desktop.py"},
        session_->env());
    desktopReady_ = desktop_->next("ready ", 60s).has_value();
    daemon_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", "-t",
                                 "notification_daemon", "-p",
                                 R"({"capabilities": "body body-markup actions icon-static"})"},
        session_->env());
  }
  static void TearDownTestSuite() {
    daemon_.reset();
    desktop_.reset();
    session_.reset();
  }
  void SetUp() override {
    if (!session_->ok()) GTEST_SKIP() << session_->error();
    ASSERT_TRUE(gtkReady_);
    ASSERT_TRUE(desktopReady_) << desktop_->transcript();
  }
  void TearDown() override { EXPECT_EQ(main_.strayCalls(), 0u); }

  // Runs the body on a thread of its own while this thread turns the main loop.
  void drive(const std::function<void()>& body) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      body();
      done = true;
      g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    t.join();
  }
  // Asks the fake desktop and gives its answer's payload.
  static ojson::Value ask(const std::string& command, const std::string& answer) {
    desktop_->send(command);
    auto line = desktop_->next(answer + " ", 60s);
    EXPECT_TRUE(line.has_value()) << command << "\n" << desktop_->transcript();
    return line ? payloadOf(*line) : ojson::Value();
  }
  // Waits until the menu shows what the check asks for, reading it at each change.
  static std::vector<Entry> menuOnce(const std::function<bool(const std::vector<Entry>&)>& ok) {
    for (;;) {
      std::vector<Entry> entries = entriesOf(ask("layout", "layout"));
      if (ok(entries)) return entries;
      if (!desktop_->next("menu-updated", 60s)) {
        ADD_FAILURE() << "the menu never came to the state looked for";
        return entries;
      }
    }
  }

  static std::unique_ptr<XSession> session_;
  static std::unique_ptr<Program> desktop_, daemon_;
  static bool gtkReady_, desktopReady_;
  MainLoopCalls main_;
};

std::unique_ptr<XSession> DesktopBus::session_;
std::unique_ptr<Program> DesktopBus::desktop_, DesktopBus::daemon_;
bool DesktopBus::gtkReady_ = false, DesktopBus::desktopReady_ = false;

const Entry* labelled(const std::vector<Entry>& entries, const std::string& label) {
  for (const Entry& e : entries)
    if (e.label == label) return &e;
  return nullptr;
}

TEST_F(DesktopBus, TheTrayRegistersWithItsMenuAndFollowsTheState) {
  BlockingActions actions;
  std::unique_ptr<TrayController> tray;
  const IndicatorOptions options{main_, "tarnwick-ui-test", kName, TW_TRAY_ICON_DIR};
  drive([&] {
    tray = std::make_unique<TrayController>(
        actions, kName, [&](TrayMenu& m) { return NewIndicatorView(m, options); });
    ASSERT_TRUE(desktop_->next("registered ", 60s)) << desktop_->transcript();
    // Registered once the item exists; its menu is read when it has all nine entries.
    std::vector<Entry> menu = menuOnce([](const auto& e) { return e.size() == 9; });
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"VPN отключён", "standard"},
        {"", "separator"},
        {"Подключить", "standard"},
        {"Открыть " + kName, "standard"},
        {"", "separator"},
        {"Через VPN: браузеры и программы", "standard"},
        {"Через VPN: всё, включая игры", "standard"},
        {"", "separator"},
        {"Выход", "standard"},
    };
    ASSERT_EQ(menu.size(), expected.size());
    for (size_t i = 0; i < menu.size(); ++i) {
      EXPECT_EQ(menu[i].label, expected[i].first) << i;
      EXPECT_EQ(menu[i].type, expected[i].second) << i;
    }
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[5].toggleType, "checkmark");
    EXPECT_EQ(menu[5].toggleState, 1);  // the mode in force is the proxy
    EXPECT_EQ(menu[6].toggleType, "checkmark");
    EXPECT_EQ(menu[6].toggleState, 0);

    ojson::Value props = ask("props", "props");
    EXPECT_EQ(ojson::StringOr(props.asObject(), "IconName", ""), "tarnwick-tray-off");
    EXPECT_EQ(ojson::StringOr(props.asObject(), "IconThemePath", ""), TW_TRAY_ICON_DIR);
    EXPECT_EQ(ojson::StringOr(props.asObject(), "Title", ""), kName + " — VPN отключён");

    // A state from a worker: the icon, the title and the two items change.
    engine::Snapshot on;
    on.Conn = engine::Conn::Connected;
    on.ActiveName = "🇩🇪 Берлин";
    std::thread([&] { tray->setState(on); }).join();
    ASSERT_TRUE(desktop_->next("newicon", 60s)) << desktop_->transcript();
    props = ask("props", "props");
    EXPECT_EQ(ojson::StringOr(props.asObject(), "IconName", ""), "tarnwick-tray-on");
    EXPECT_EQ(ojson::StringOr(props.asObject(), "Title", ""), kName + " — подключено: 🇩🇪 Берлин");
    menu = menuOnce([](const auto& e) { return labelled(e, "Отключить") != nullptr; });
    EXPECT_EQ(menu[0].label, "Подключено: 🇩🇪 Берлин");

    engine::Snapshot busy;
    busy.Conn = engine::Conn::Reconnecting;
    std::thread([&] { tray->setState(busy); }).join();
    ASSERT_TRUE(desktop_->next("newicon", 60s));
    props = ask("props", "props");
    EXPECT_EQ(ojson::StringOr(props.asObject(), "IconName", ""), "tarnwick-tray-busy");

    // The item's secondary activation opens the window.
    ask("secondary", "activated");
    EXPECT_TRUE(actions.waitShow());
  });
  tray.reset();
}

// The program's tray is often the first to use the session bus, and the watcher is there before
// it. While GIO's worker threads are all busy, the indicator hears of the watcher before it has
// its own bus connection and never registers by itself: the item is made anew, registers, and
// its menu is whole.
TEST_F(DesktopBus, ATrayThatMissedTheWatcherIsMadeAnewAndRegisters) {
  Program tray({TW_TRAY_PROGRAM, TW_TRAY_ICON_DIR, "busy"}, session_->env());
  ASSERT_TRUE(desktop_->next("registered ", 60s)) << desktop_->transcript();
  EXPECT_EQ(menuOnce([](const auto& e) { return e.size() == 9; }).size(), 9u);
  tray.kill(SIGKILL);
  tray.wait();
}

TEST_F(DesktopBus, ConnectRunsOnAWorkerWhileTheMainLoopTurnsAndAModeIsSetOnce) {
  BlockingActions actions;
  std::unique_ptr<TrayController> tray;
  const IndicatorOptions options{main_, "tarnwick-ui-clicks", kName, TW_TRAY_ICON_DIR};
  const std::thread::id loopThread = std::this_thread::get_id();
  drive([&] {
    tray = std::make_unique<TrayController>(
        actions, kName, [&](TrayMenu& m) { return NewIndicatorView(m, options); });
    ASSERT_TRUE(desktop_->next("registered ", 60s)) << desktop_->transcript();
    std::vector<Entry> menu = menuOnce([](const auto& e) { return e.size() == 9; });
    const Entry* connect = labelled(menu, "Подключить");
    ASSERT_NE(connect, nullptr);

    ask("click " + std::to_string(connect->id), "clicked");
    ASSERT_TRUE(actions.waitConnect());
    EXPECT_NE(actions.connectThread(), loopThread);
    // While the connect still runs, the main loop answers a call queued after it started.
    std::mutex mu;
    std::condition_variable cv;
    bool turned = false;
    main_.later([&] {
      std::lock_guard l(mu);
      turned = true;
      cv.notify_all();
    });
    {
      std::unique_lock l(mu);
      EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return turned; }));
    }
    // And the desktop still reads the menu from it.
    EXPECT_EQ(entriesOf(ask("layout", "layout")).size(), 9u);
    actions.release();

    const Entry* tun = labelled(menu, "Через VPN: всё, включая игры");
    ASSERT_NE(tun, nullptr);
    ask("click " + std::to_string(tun->id), "clicked");
    ASSERT_TRUE(actions.waitSetMode());
    menu = menuOnce([](const auto& e) {
      const Entry* t = labelled(e, "Через VPN: всё, включая игры");
      const Entry* p = labelled(e, "Через VPN: браузеры и программы");
      return t && p && t->toggleState == 1 && p->toggleState == 0;
    });
  });
  // The ticks set back by the program have run on the main loop; the workers end with the tray,
  // so a mode set again by those ticks would be counted by now.
  tray.reset();
  EXPECT_EQ(actions.setModes(), 1);
}

TEST_F(DesktopBus, NoticesReachTheDaemonExactlyAndTheirClickOpensTheWindow) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> clicks;
  std::vector<std::string> logged;
  auto notifier = NewDesktopNotifier({main_, kName,
                                      [&] {
                                        std::lock_guard l(mu);
                                        clicks.push_back(std::this_thread::get_id());
                                        cv.notify_all();
                                      },
                                      [&](std::string_view line) {
                                        std::lock_guard l(mu);
                                        logged.emplace_back(line);
                                        cv.notify_all();
                                      }});
  const std::thread::id loopThread = std::this_thread::get_id();
  drive([&] {
    ask("waitname org.freedesktop.Notifications", "owner");
    int shown = 0;
    // The next Notify the daemon recorded, as [app, replaces, icon, title, text, actions, ...].
    auto nextNotify = [&]() -> ojson::Array {
      for (;;) {
        auto call = desktop_->next("call ", 60s);
        if (!call) {
          ADD_FAILURE() << desktop_->transcript();
          return {};
        }
        ojson::Value v = payloadOf(*call);
        if (v.asArray()[0].asString() != "Notify") continue;
        ++shown;
        return v.asArray()[1].asArray();
      }
    };
    // From a worker, as the sink sends them.
    std::thread([&] {
      notifier->notify(MakeNotice(kName + ": сервер сменился", "🇳🇱 A & <b>B</b>", false));
    }).join();
    ojson::Array args = nextNotify();
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[0].asString(), kName);
    EXPECT_EQ(args[2].asString(), "dialog-information");
    EXPECT_EQ(args[3].asString(), kName + ": сервер сменился");
    // The daemon reads markup in the text: a server's name is escaped, not taken for markup.
    EXPECT_EQ(args[4].asString(), "🇳🇱 A &amp; &lt;b&gt;B&lt;/b&gt;");
    ASSERT_EQ(args[5].asArray().size(), 2u);
    EXPECT_EQ(args[5].asArray()[0].asString(), "default");

    ask("action " + std::to_string(shown), "emitted");
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return !clicks.empty(); }));
      EXPECT_EQ(clicks[0], loopThread);
    }

    std::thread([&] {
      notifier->notify(
          MakeNotice(kName + ": VPN отключился", "Интернет теперь работает без VPN.", true));
    }).join();
    args = nextNotify();
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[2].asString(), "dialog-warning");
    EXPECT_EQ(args[3].asString(), kName + ": VPN отключился");
    EXPECT_EQ(args[4].asString(), "Интернет теперь работает без VPN.");

    // With no daemon on the bus the notice is not shown, and the log says so.
    daemon_.reset();
    std::thread([&] { notifier->notify(MakeNotice("t", "x", false)); }).join();
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return !logged.empty(); }));
    EXPECT_EQ(logged[0].rfind("уведомление не показано: ", 0), 0u) << logged[0];
  });
  notifier.reset();
}

}  // namespace
}  // namespace tw::app
