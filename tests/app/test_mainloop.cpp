// The calls that wait for the page's first screen before they reach the main loop, on the real
// GLib main context this thread owns as the program's main thread does.
#include "app/tray_mainloop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tw::app {
namespace {

using namespace std::chrono_literals;

// Turns the loop until nothing is ready to run: what was queued has run, a timer not yet due
// has not.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Turns the loop, waiting for its sources, until done holds.
template <typename Done>
void turnUntil(Done done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

TEST(MainLoopCallsTest, CallsHeldForThePageRunInTheirOrderOnceAnotherThreadSaysItIsUp) {
  MainLoopCalls calls(60s);
  std::vector<std::string> ran;
  calls.whenPageUp([&] { ran.push_back("menu"); });
  calls.whenPageUp([&] { ran.push_back("item"); });
  calls.later([&] { ran.push_back("other"); });
  drain();
  EXPECT_EQ(ran, std::vector<std::string>{"other"});

  std::thread page([&] { calls.pageUp(); });
  page.join();
  turnUntil([&] { return ran.size() == 3; });
  EXPECT_EQ(ran, (std::vector<std::string>{"other", "menu", "item"}));

  // Up once is up for good: a later call waits for nothing, a second word changes nothing.
  calls.pageUp();
  calls.whenPageUp([&] { ran.push_back("late"); });
  turnUntil([&] { return ran.size() == 4; });
  drain();
  EXPECT_EQ(ran.back(), "late");
  EXPECT_EQ(ran.size(), 4U);
}

TEST(MainLoopCallsTest, APageThatNeverSaysItIsUpStillGetsItsCallsAfterTheWait) {
  MainLoopCalls calls(0s);
  int ran = 0;
  calls.whenPageUp([&] { ++ran; });
  calls.whenPageUp([&] { ++ran; });
  turnUntil([&] { return ran == 2; });
  // The wait's end counts as the page being up, and its timer is gone: no second run, and
  // saying up now removes nothing twice.
  calls.pageUp();
  drain();
  EXPECT_EQ(ran, 2);
}

TEST(MainLoopCallsTest, WithoutAPageToWaitForTheCallsRunAtOnce) {
  MainLoopCalls calls;
  bool ran = false;
  calls.whenPageUp([&] { ran = true; });
  turnUntil([&] { return ran; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tw::app
