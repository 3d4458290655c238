// The tray's controller on a fake view and fake actions: what it shows for each state, the
// state that comes before the menu, the mode from the menu and where the actions run.
#include "app/tray.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "brand/brand.h"
#include "support/support.h"

namespace tw::app {
namespace {

using namespace std::chrono_literals;
using engine::Conn;

// Records what the controller asks of the view, in order of arrival. Calls may come from a thread
// other than the test's, so a mutex guards both lists, and shown() and ticked() hand out copies
// that a test can index without the lock.
class FakeView final : public TrayView {
 public:
  void show(const TrayLook& look) override {
    std::lock_guard l(mu_);
    looks.push_back(look);
  }
  void tickMode(bool tun) override {
    std::lock_guard l(mu_);
    ticks.push_back(tun);
  }
  void close() override { closed = true; }
  std::vector<TrayLook> shown() {
    std::lock_guard l(mu_);
    return looks;
  }
  std::vector<bool> ticked() {
    std::lock_guard l(mu_);
    return ticks;
  }
  // Atomic because close() sets it without taking the mutex.
  std::atomic<bool> closed{false};

 private:
  std::mutex mu_;
  std::vector<TrayLook> looks;
  std::vector<bool> ticks;
};

// The application's side: each call noted with the thread it ran on.
class FakeActions final : public TrayActions {
 public:
  void connect() override { note("connect"); }
  void disconnect() override { note("disconnect"); }
  void showWindow() override { note("show"); }
  Status setMode(const std::string& m) override {
    // Noted before the lock below is taken: note() locks the same mutex, which is not recursive,
    // so calling it under the lock would hang. It also means a refused call is still recorded.
    note("setMode " + m);
    std::lock_guard l(mu_);
    // A refusal leaves mode_ as it was, so mode() keeps reporting the mode in force.
    if (!refuse.empty()) return Error(refuse);
    mode_ = m;
    return {};
  }
  void quit() override { note("quit"); }
  std::string mode() override {
    std::lock_guard l(mu_);
    return mode_;
  }
  void toast(const std::string& text) override { note("toast " + text); }

  void note(const std::string& call) {
    // Both lists grow under one lock, so index i in calls_ and in threads_ is the same call.
    std::lock_guard l(mu_);
    calls_.push_back(call);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // The calls once there are n of them.
  std::vector<std::string> waitCalls(size_t n) {
    std::unique_lock l(mu_);
    // Waits for at least n calls, so extra ones that have already arrived are returned too and
    // fail an exact comparison. A timeout fails the test without stopping it, and the shorter list
    // is returned.
    EXPECT_TRUE(cv_.wait_for(l, 30s, [&] { return calls_.size() >= n; })) << calls_.size();
    return calls_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard l(mu_);
    return threads_;
  }
  // Changes the mode without noting a call, so the counts given to waitCalls are not affected.
  void setModeSetting(std::string m) {
    std::lock_guard l(mu_);
    mode_ = std::move(m);
  }
  std::string refuse;  // set before the calls: the refusal's text

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
  std::string mode_ = "proxy";
};

const std::string kName = brand::Current().Name;

engine::Snapshot state(Conn c, std::string name = "") {
  engine::Snapshot s;
  s.Conn = c;
  s.ActiveName = std::move(name);
  return s;
}

// Member order matters: the factory sets view while tray is being constructed, so view must be
// initialised before it, or its nullptr would overwrite the pointer. The controller owns the view;
// this pointer only looks at it.
struct TrayRig {
  FakeActions actions;
  FakeView* view = nullptr;
  TrayController tray{actions, kName, [this](TrayMenu&) {
                        auto v = std::make_unique<FakeView>();
                        view = v.get();
                        return v;
                      }};
};

TEST(TrayLook, EachStateHasItsIconTitleAndItems) {
  struct Row {
    Conn conn;
    TrayLook look;
  };
  const std::vector<Row> rows = {
      {Conn::Connected,
       {TrayIcon::On, kName + " — подключено: 🇩🇪 Берлин", "Подключено: 🇩🇪 Берлин", "Отключить"}},
      {Conn::Disconnected,
       {TrayIcon::Off, kName + " — VPN отключён", "VPN отключён", "Подключить"}},
      {Conn::Reconnecting,
       {TrayIcon::Busy, kName + " — Восстанавливаем соединение…", "Восстанавливаем соединение…",
        "Отключить"}},
      {Conn::Connecting,
       {TrayIcon::Busy, kName + " — Подключаемся…", "Подключаемся…", "Отключить"}},
      {Conn::Disconnecting,
       {TrayIcon::Busy, kName + " — Подключаемся…", "Подключаемся…", "Отключить"}},
  };
  for (const Row& r : rows) {
    // Each row gets a server name, but only the Connected one expects it in its texts, so the
    // others also prove that the name is left out.
    const engine::Snapshot s = state(r.conn, "🇩🇪 Берлин");
    EXPECT_EQ(LookOf(s, kName), r.look) << r.conn;
  }
  EXPECT_NE(TrayIconName(TrayIcon::Off), TrayIconName(TrayIcon::On));
  EXPECT_NE(TrayIconName(TrayIcon::On), TrayIconName(TrayIcon::Busy));
}

TEST(TrayController, StatesBeforeTheMenuAreKeptAndTheNewestAppliedWhenItIsReady) {
  TrayRig t;
  t.actions.setModeSetting("tun");
  t.tray.setState(state(Conn::Connecting));
  t.tray.setState(state(Conn::Connected, "A"));
  t.tray.syncMode();
  EXPECT_TRUE(t.view->shown().empty());
  EXPECT_TRUE(t.view->ticked().empty());
  t.tray.onReady();
  const auto looks = t.view->shown();
  // Three states would have been too many: Connecting was replaced by Connected before the menu
  // was ready, so only the initial look and the newest state arrive.
  ASSERT_EQ(looks.size(), 2u);
  EXPECT_EQ(looks[0].icon, TrayIcon::Off);  // the menu as it is made
  EXPECT_EQ(looks[1], LookOf(state(Conn::Connected, "A"), kName));
  // The number of ticks is left open; only the last must match the setting. The check also keeps
  // back() off an empty list.
  ASSERT_FALSE(t.view->ticked().empty());
  EXPECT_TRUE(t.view->ticked().back());
  t.actions.setModeSetting("proxy");
  t.tray.setState(state(Conn::Disconnected));
  EXPECT_FALSE(t.view->ticked().back());  // every state brings the ticks in line
  t.tray.close();
  EXPECT_TRUE(t.view->closed);
}

// The view's main loop may run its queued set-up, and say it is ready, before the factory that
// made the view has returned: the controller shows the first look once it holds the view.
TEST(TrayController, AViewReadyBeforeItsFactoryReturnedGetsItsFirstLook) {
  FakeActions actions;
  FakeView* view = nullptr;
  TrayController tray{actions, kName, [&](TrayMenu& menu) {
                        auto v = std::make_unique<FakeView>();
                        view = v.get();
                        menu.onReady();
                        return v;
                      }};
  // Exactly one look: the early ready call is neither lost nor answered twice.
  ASSERT_EQ(view->shown().size(), 1u);
  EXPECT_EQ(view->shown()[0].status, "VPN отключён");
  EXPECT_EQ(view->ticked(), std::vector<bool>{false});
}

TEST(TrayController, AReadyTrayWithNoStateYetShowsDisconnected) {
  TrayRig t;
  t.tray.onReady();
  // A default snapshot stands for no state, and the single tick is false because the fake starts
  // in proxy mode.
  EXPECT_EQ(t.view->shown(), std::vector<TrayLook>{LookOf({}, kName)});
  EXPECT_EQ(t.view->ticked(), std::vector<bool>{false});
}

TEST(TrayController, AModeFromTheMenuIsSetOnceAndARefusalShowsTheWindowAndTheTicksGoBack) {
  TrayRig t;
  t.tray.onReady();
  t.tray.modeClicked("tun");
  EXPECT_EQ(t.actions.waitCalls(1), std::vector<std::string>{"setMode tun"});
  // Ready gave the first tick, false; the accepted mode gives the second, true. It is polled for
  // because setMode is noted before it returns, so the tick may still be on its way.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return t.view->ticked().size() == 2; }, 30s));
  EXPECT_EQ(t.view->ticked().back(), true);

  t.actions.refuse = "Для режима «всё, включая игры» нужен помощник";
  t.tray.modeClicked("proxy");
  EXPECT_EQ(t.actions.waitCalls(4),
            (std::vector<std::string>{"setMode tun", "setMode proxy", "show",
                                      "toast Для режима «всё, включая игры» нужен помощник"}));
  // The third tick repeats true: the refused proxy never reached mode_, which still holds tun.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return t.view->ticked().size() == 3; }, 30s));
  EXPECT_EQ(t.view->ticked().back(), true);  // the mode in force is still the tunnel
}

// Each click is followed by a wait for its call before the next one. Without that, calls made on
// other threads could be noted in a different order and the exact list below would not hold.
TEST(TrayController, TheMenuActionsButOpeningRunOffTheCallersThread) {
  TrayRig t;
  t.tray.onReady();
  t.tray.toggleClicked();  // no state yet: shown as disconnected
  t.actions.waitCalls(1);
  t.tray.setState(state(Conn::Connecting));
  // The toggle follows the last state given: while Connecting it disconnects, and after
  // Disconnected it connects again.
  t.tray.toggleClicked();
  t.actions.waitCalls(2);
  t.tray.setState(state(Conn::Disconnected));
  t.tray.toggleClicked();
  t.actions.waitCalls(3);
  t.tray.openClicked();
  t.actions.waitCalls(4);
  t.tray.quitClicked();
  EXPECT_EQ(t.actions.waitCalls(5),
            (std::vector<std::string>{"connect", "disconnect", "connect", "show", "quit"}));
  const auto threads = t.actions.threads();
  const auto self = std::this_thread::get_id();
  // Indexes 0, 1, 2 and 4 are connect, disconnect, connect and quit. Each is compared only with
  // this live thread, as the id of a finished thread may be reused by a later one.
  for (size_t i : {0u, 1u, 2u, 4u}) EXPECT_NE(threads[i], self) << i;
  EXPECT_EQ(threads[3], self);  // showing the window starts its own task
}

}  // namespace
}  // namespace tw::app
