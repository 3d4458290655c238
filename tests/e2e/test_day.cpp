// A user's day with the real program, driven through its window: every step is checked on the
// page, on the stand-ins and in the system.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "brand/brand.h"
#include "e2e/day_fixture.h"
#include "e2e/probes.h"
#include "ojson/ojson.h"
#include "tw_paths.h"
#include "util/file.h"

namespace tw::e2e {
namespace {

using UsersDay = DayFixture;

// The automation needs both the test build and its variable. The window says so when it
// allows it, before its page loads: a program that marked its page ready without the line never
// will.
TEST_F(UsersDay, OnlyTheTestBuildAskedByItsVariableLetsTheAutomationIn) {
  const struct {
    const char* program;
    bool asked, allowed;
  } cases[] = {
      {TW_RELEASE_PROGRAM, true, false}, {TW_PROGRAM, false, false}, {TW_PROGRAM, true, true}};
  for (const auto& c : cases) {
    std::filesystem::remove(data_.file("update-ok"));
    Program program({"/bin/sh", "-c", "exec \"$0\" 2>&1", c.program}, env(c.asked));
    if (c.allowed) {
      EXPECT_TRUE(program.next("автоматизация WebKit разрешена", kBound)) << program.transcript();
    } else {
      ASSERT_TRUE(WaitUntil([&] { return data_.exists("update-ok"); }, kBound, 50ms))
          << program.transcript();
    }
    // The window is not up yet when it allows the automation: no SIGTERM handler to ask.
    program.kill(c.allowed ? SIGKILL : SIGTERM);
    const int code = program.wait();
    if (!c.allowed) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(program.output().find("автоматизация WebKit разрешена"), std::string::npos)
          << c.program << " " << c.asked << "\n"
          << program.output();
    }
  }
}

TEST_F(UsersDay, FromTheFirstStartToTheQuitFromTheTray) {
  VmessServer berlin(servers_, "Берлин"), riga(servers_, "Рига");
  ASSERT_TRUE(berlin.up()) << berlin.output();
  ASSERT_TRUE(riga.up()) << riga.output();
  OutsideSite site;
  panel_.serve("/sub", {200,
                        berlin.link() + "\n" + riga.link() + "\n",
                        {{"profile-title", "Мой VPN"}, {"profile-update-interval", "12"}}});

  // First start with an empty data folder: the window, the page on the program's answer.
  ASSERT_TRUE(launch(dayProgram()));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !x_->run({"xdotool", "search", "--onlyvisible", "--name", brand::Current().Name})
                    .empty();
      },
      kBound, 50ms));
  ASSERT_TRUE(waitPage("return !!document.querySelector('[data-test=\"big-button\"]');"));
  EXPECT_TRUE(
      pageSays("return document.querySelectorAll('[data-test=\"server-row\"]').length === 0;"));
  ASSERT_NO_FATAL_FAILURE(setCheckUrl(site.url("/generate_204")));
  record("first-start");
  (void)page(
      "window.__seen = [];"
      "for (const n of ['ping', 'pings', 'subs', 'window', 'pinging'])"
      "  window.twHost.on(n, (p) => window.__seen.push([n, JSON.stringify(p).slice(0, 400)]));"
      "return true;");

  // The subscription's address from the clipboard.
  ASSERT_NO_FATAL_FAILURE(addSubscription(panel_.url("/sub"), 2));
  EXPECT_GE(panel_.requests("/sub"), 1);
  // Both servers answer: each row gets its ping.
  EXPECT_TRUE(
      waitPage("const rates = [...document.querySelectorAll('[data-test=\"rate\"]')];"
               "return rates.length === 2 && rates.every((r) => /\\d/.test(r.textContent));"))
      << bodyText() << "\n"
      << ojson::Encode(page("return window.__seen;")).value() << "\n"
      << tryReadFile(data_.file("logs/tarnwick.log")).value_or("");
  record("subscription-added");

  // Connect in the proxy mode: the desktop's proxy points at the core, and a request through
  // it reaches the outside site by way of the server.
  clickCss("[data-test=\"big-button\"]");
  ASSERT_TRUE(WaitUntil([&] { return !activeKey().empty(); }, kBound, 100ms)) << bodyText();
  ASSERT_TRUE(WaitUntil([&] { return proxyOnProgram(); }, kBound, 50ms));
  EXPECT_EQ(throughSystemProxy(site.url()), "привет снаружи");
  EXPECT_TRUE(berlin.carried(site.port()) || riga.carried(site.port()));
  record("connected");

  // The active server goes down: the watchdog moves to the other, says so on the bus, and the
  // page shows it.
  const std::string first = activeKey();
  const ojson::Value name =
      page("return document.querySelector('[data-test=\"server-row\"].active').textContent;");
  VmessServer& down =
      name.isString() && name.asString().find("Берлин") != std::string::npos ? berlin : riga;
  down.stop();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string k = activeKey();
        return !k.empty() && k != first;
      },
      kBound, 200ms))
      << bodyText();
  EXPECT_TRUE(
      WaitUntil([&] { return desktop_->transcript().find(" не отвечает") != std::string::npos; },
                kBound, 100ms))
      << desktop_->transcript();
  EXPECT_EQ(throughSystemProxy(site.url()), "привет снаружи");
  record("failed-over");

  // The server is back: the program returns to the one selected, and says so.
  down.start();
  ASSERT_TRUE(down.up()) << down.output();
  EXPECT_TRUE(WaitUntil([&] { return activeKey() == first; }, kReturnBound, 200ms)) << bodyText();
  EXPECT_TRUE(
      WaitUntil([&] { return desktop_->transcript().find("снова работает") != std::string::npos; },
                kBound, 100ms))
      << desktop_->transcript();
  record("returned");

  // Disconnect: the user's own proxy settings are back.
  clickCss("[data-test=\"big-button\"]");
  EXPECT_TRUE(WaitUntil([&] { return activeKey().empty(); }, kBound, 100ms));
  EXPECT_TRUE(WaitUntil([&] { return usersProxyBack(); }, kBound, 200ms));
  record("disconnected");

  // The tray: "Подключить" connects; the game mode without the Guard service is refused and the
  // tick stays on the proxy mode.
  trayClick("Подключить");
  EXPECT_TRUE(WaitUntil([&] { return !activeKey().empty(); }, kBound, 100ms));
  EXPECT_TRUE(WaitUntil([&] { return proxyOnProgram(); }, kBound, 50ms));
  // The click itself ticks the item at once; the refusal then puts the tick back.
  trayClick("Через VPN: всё, включая игры");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return trayTick("Через VPN: браузеры и программы") == 1 &&
               trayTick("Через VPN: всё, включая игры") == 0;
      },
      kBound, 200ms));
  record("tray-connected");
  trayClick("Отключить");
  EXPECT_TRUE(WaitUntil([&] { return activeKey().empty(); }, kBound, 100ms));

  // Ten rounds of connect and disconnect through the window: the program's own memory stays.
  Memory before;
  for (int round = 0; round < 10; ++round) {
    clickCss("[data-test=\"big-button\"]");
    ASSERT_TRUE(WaitUntil([&] { return !activeKey().empty(); }, kBound, 50ms)) << round;
    clickCss("[data-test=\"big-button\"]");
    ASSERT_TRUE(WaitUntil([&] { return activeKey().empty(); }, kBound, 50ms)) << round;
    if (round == 0) before = MemoryOf(program_);
  }
  const Memory after = MemoryOf(program_);
  std::printf("[день] десять подключений: своя память %lld → %lld КиБ, WebKit %lld → %lld КиБ\n",
              static_cast<long long>(before.own), static_cast<long long>(after.own),
              static_cast<long long>(before.webkit), static_cast<long long>(after.webkit));
  EXPECT_LE(after.own - before.own, 5 * 1024);
  record("ten-rounds");

  // Quit from the tray: the program and everything it started are gone, the proxy is the user's.
  trayClick("Выход");
  EXPECT_TRUE(WaitUntil([&] { return !Alive(program_); }, kBound, 50ms));
  EXPECT_TRUE(WaitUntil([&] { return Running(dayProgram()).empty(); }, kBound, 50ms));
  EXPECT_TRUE(usersProxyBack());
  record("quit");
}

}  // namespace
}  // namespace tw::e2e
