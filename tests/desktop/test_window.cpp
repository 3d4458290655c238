/*
 * Drives OwnWindow through a fake window whose flags the tests set, then checks the state it
 * reports and whether a raise reaches the window. With no window registered, one that throws or
 * one already destroyed, the expected answer is visible and active. The tests hold the owning
 * pointer, and registering must not keep the window alive.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop/window.h"

namespace tw::desktop {
namespace {

struct FakeWindow : WindowControl {
  bool shown = true, iconified = false, focused = true, throws = false;
  int presented = 0;
  void present() override {
    // Counted before the throw, so a failed raise still shows that the window was reached.
    ++presented;
    if (throws) throw std::runtime_error("gone");
  }
  bool visible() override {
    if (throws) throw std::runtime_error("gone");
    return shown;
  }
  bool minimised() override { return iconified; }
  bool active() override { return focused; }
};

std::pair<bool, bool> facts(const OwnWindow& w) {
  auto f = w.WindowState();
  return {f.visible, f.active};
}

TEST(OwnWindow, WithoutWindowReportsVisibleAndActive) {
  OwnWindow own;
  EXPECT_FALSE(own.Found());
  EXPECT_EQ(facts(own), std::make_pair(true, true));
  own.RaiseOwnWindow();  // nothing to raise, no failure
}

TEST(OwnWindow, StateOfTheRegisteredWindow) {
  OwnWindow own;
  auto win = std::make_shared<FakeWindow>();
  own.Register(win);
  EXPECT_TRUE(own.Found());
  struct Case {
    bool shown, iconified, focused;
    std::pair<bool, bool> want;
  } cases[] = {
      {true, false, true, {true, true}},
      {true, false, false, {true, false}},
      {false, false, true, {false, false}},
      {true, true, true, {false, false}},  // minimised counts as not visible
  };
  // The window is registered once and changed in place, so a state cached at registration would
  // fail here. A hidden or minimised window must report inactive even with focused set.
  for (const auto& c : cases) {
    win->shown = c.shown;
    win->iconified = c.iconified;
    win->focused = c.focused;
    EXPECT_EQ(facts(own), c.want) << c.shown << c.iconified << c.focused;
  }
  own.RaiseOwnWindow();
  EXPECT_EQ(win->presented, 1);
}

TEST(OwnWindow, FailingOrGoneWindow) {
  OwnWindow own;
  auto win = std::make_shared<FakeWindow>();
  // Hidden, so the real answer (false, false) differs from the fallback (true, true) expected
  // while it throws.
  win->shown = false;
  own.Register(win);
  win->throws = true;
  EXPECT_EQ(facts(own), std::make_pair(true, true));
  own.RaiseOwnWindow();  // the failure stays inside
  EXPECT_EQ(win->presented, 1);

  win->throws = false;
  EXPECT_EQ(facts(own), std::make_pair(false, false));
  win.reset();  // the host dropped its window
  EXPECT_FALSE(own.Found());
  EXPECT_EQ(facts(own), std::make_pair(true, true));

  auto again = std::make_shared<FakeWindow>();
  // Unfocused for the same reason: (true, false) can only come from the new window.
  again->focused = false;
  own.Register(again);
  EXPECT_EQ(facts(own), std::make_pair(true, false));
  own.Unregister();
  EXPECT_EQ(facts(own), std::make_pair(true, true));
}

}  // namespace
}  // namespace tw::desktop
