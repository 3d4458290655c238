// The real window under Xvfb with openbox: its size and placement, its state through iconify
// and raise, the clipboard, the lock-down of the page and of its messages, the page's calls and
// events, and the quit path.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host/xsession.h"
#include "support/support.h"
#include "tw_paths.h"

namespace tw::hosttest {
namespace {

using namespace std::chrono_literals;

// Polled X facts change some time after the request that causes them; the bound only keeps a
// broken run from hanging.
constexpr auto kSettle = 60s;

// The WebKit web processes among the program's children (the kernel cuts their name to 15 bytes).
std::vector<pid_t> webProcesses(pid_t program) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(program) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "WebKitWebProces") found.push_back(child);
    }
  }
  return found;
}

class WindowTest : public ::testing::Test {
 protected:
  void open(int width = 1366, int height = 768, std::vector<std::string> args = {},
            const Env& env = {}, std::vector<std::string> launcher = {}) {
    probe_.reset();
    x_.reset();
    x_ = std::make_unique<XSession>(width, height);
    ASSERT_TRUE(x_->ok()) << x_->error();
    probe_ = std::make_unique<ProbeWindow>(*x_, std::move(args), env, std::move(launcher));
    ASSERT_TRUE(probe_->ok()) << probe_->program().transcript();
  }
  Program& program() { return probe_->program(); }
  std::string ask(const std::string& command, std::string_view answer) {
    program().send(command);
    auto line = program().next(answer);
    return line ? *line : "(нет ответа)";
  }
  bool settlesTo(const Geometry& want) {
    return testsupport::WaitUntil([&] { return probe_->geometry() == want; }, kSettle, 20ms);
  }
  bool stateBecomes(std::string_view want) {
    return testsupport::WaitUntil([&] { return ask("state", "state ") == want; }, kSettle, 20ms);
  }

  std::unique_ptr<XSession> x_;
  std::unique_ptr<ProbeWindow> probe_;
};

struct ScreenCase {
  int width, height;
};

class WindowOnScreen : public WindowTest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(WindowOnScreen, OpensAtItsSizeCentredAndKeepsItsMinimum) {
  const auto [sw, sh] = GetParam();
  open(sw, sh);
  EXPECT_TRUE(settlesTo({(sw - 1200) / 2, (sh - 760) / 2, 1200, 760})) << probe_->geometry().x;

  // Smaller than the minimum comes out at the minimum; centring then uses the new size.
  ask("resize 800 600", "resized");
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const Geometry g = probe_->geometry();
        return g.width == 980 && g.height == 660;
      },
      kSettle, 20ms))
      << probe_->geometry().width << "x" << probe_->geometry().height;
  ask("centre", "centred");
  EXPECT_TRUE(settlesTo({(sw - 980) / 2, (sh - 660) / 2, 980, 660}))
      << probe_->geometry().x << "," << probe_->geometry().y;

  EXPECT_EQ(ask("screens", "screens"),
            "screens " + std::to_string(sw) + "x" + std::to_string(sh) + "cp");
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowOnScreen,
                         ::testing::Values(ScreenCase{1366, 768}, ScreenCase{1920, 1080},
                                           ScreenCase{2560, 1440}));

TEST_F(WindowTest, IconifiedIsHiddenAndRaisingBringsItBackFocused) {
  open();
  ASSERT_TRUE(stateBecomes("state true true"));
  x_->run({"xdotool", "windowminimize", "--sync", probe_->window()});
  EXPECT_TRUE(stateBecomes("state false false"));

  ask("raise", "raised");
  EXPECT_TRUE(stateBecomes("state true true"));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return x_->run({"xdotool", "getactivewindow"}) == probe_->window() + "\n";
      },
      kSettle, 20ms));
}

TEST_F(WindowTest, StartedHiddenItLoadsItsPageAndShowsWhenRaised) {
  open(1366, 768, {"--hidden"});
  EXPECT_EQ(ask("state", "state "), "state false false");
  EXPECT_EQ(probe_->scenario("hello").substr(0, 15), "hello function ");
  ask("raise", "raised");
  EXPECT_TRUE(stateBecomes("state true true"));
  EXPECT_TRUE(probe_->find());
}

// Starts the program in a mount namespace of its own whose /dev holds, besides what the real
// one holds, a render node this user may open, as a machine with a graphics card has.
const std::vector<std::string> kWithRenderNode = {"unshare", "--mount", "sh", "-ec", R"sh(
  mount --make-rprivate /
  old="$HOME/dev"
  mkdir "$old"
  mount --rbind /dev "$old"
  mount -t tmpfs -o mode=755 tmpfs /dev
  for e in "$old"/*; do
    n=/dev/${e##*/}
    if [ -L "$e" ]; then cp -P "$e" "$n"
    elif [ -d "$e" ]; then mkdir "$n"; mount --rbind "$e" "$n"
    else : > "$n"; mount --bind "$e" "$n"; fi
  done
  mkdir /dev/dri
  : > /dev/dri/renderD128
  exec "$@")sh", "sh"};

struct GraphicsCase {
  const char* name;
  Env env;
  bool renderNode;
  const char* told;
};

// The page's WebGL names a masked renderer whatever draws, so the window tells it from what the
// program itself sees of the machine.
TEST_F(WindowTest, ThePageIsToldWhetherGraphicsAreDrawnByTheProcessor) {
  const Env none = {{"LIBGL_ALWAYS_SOFTWARE", ""}, {"GALLIUM_DRIVER", ""}};
  const std::vector<GraphicsCase> cases = {
      {"Mesa told to draw in software", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, "graphics true"},
      {"its software driver named",
       {{"LIBGL_ALWAYS_SOFTWARE", ""}, {"GALLIUM_DRIVER", "llvmpipe"}},
       true,
       "graphics true"},
      {"a graphics card and no software sign", none, true, "graphics false"},
      {"no graphics card", none, false, "graphics true"},
  };
  if (access("/dev/dri", F_OK) == 0) GTEST_SKIP() << "the machine has graphics devices of its own";
  for (const GraphicsCase& c : cases) {
    SCOPED_TRACE(c.name);
    open(1366, 768, {}, c.env, c.renderNode ? kWithRenderNode : std::vector<std::string>{});
    EXPECT_EQ(probe_->scenario("graphics"), c.told);
  }
}

// The window manager's close (what openbox's title-bar button and Alt+F4 ask it for, sent as
// the message naming the window, so that it does not hang on where the focus is) asks the close
// hook: kept, the window stays and answers; allowed, the program shuts down and exits 0.
TEST_F(WindowTest, CloseRequestIsKeptOrAllowedAsTheHookSays) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "allowed");
    std::vector<std::string> args;
    if (keep) args.push_back("--keep-open");
    open(1366, 768, args);
    x_->run({TW_WM_CLOSE, probe_->window()});
    ASSERT_TRUE(program().next("close-request")) << program().transcript();
    if (keep) {
      EXPECT_EQ(probe_->scenario("hello").substr(0, 15), "hello function ");
      EXPECT_EQ(ask("state", "state "), "state true true");
      program().send("quit");
    }
    EXPECT_TRUE(program().next("shutdown"));
    EXPECT_EQ(program().wait(), 0);
  }
}

TEST_F(WindowTest, ClipboardRoundTripWithAnotherProgram) {
  open();
  EXPECT_EQ(probe_->scenario("clipboardWrite", R"("Привет, буфер")"), "written ok undefined");
  EXPECT_EQ(x_->run({"xclip", "-selection", "clipboard", "-o"}), "Привет, буфер\n");

  // xclip owns the clipboard in the foreground until someone else takes it.
  Program owner({"xclip", "-selection", "clipboard", "-i", "-quiet"}, x_->env());
  owner.send("из xclip");
  owner.closeInput();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return x_->run({"xclip", "-selection", "clipboard", "-o"}) == "из xclip\n";
      },
      kSettle, 20ms));
  EXPECT_EQ(probe_->scenario("clipboardRead"), R"(read ok "из xclip\n")");
  EXPECT_EQ(ask("clipboard", "clipboard"), "clipboard из xclip");
}

TEST_F(WindowTest, NavigationAwayIsRefusedAndGoesToTheBrowser) {
  open();
  testsupport::HttpStandIn standIn([](httplib::Server& s) {
    s.Get(".*", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<p>чужая страница</p>", "text/html");
    });
  });
  const std::string base = standIn.url("/");
  EXPECT_EQ(probe_->scenario("navigate", "\"" + base + "away\""),
            "navigate still app://tarnwick/index.html");
  EXPECT_TRUE(program().next("browser " + base + "away")) << program().transcript();

  // A new window asked for by a click (a script alone may not open one).
  EXPECT_EQ(probe_->scenario("link", "\"" + base + "new\""), "link " + base + "new");
  x_->run(
      {"xdotool", "mousemove", "--sync", "--window", probe_->window(), "300", "300", "click", "1"});
  EXPECT_TRUE(program().next("browser " + base + "new")) << program().transcript();
  EXPECT_EQ(standIn.requests(), 0);
  // The page is still the program's own and answers.
  EXPECT_EQ(probe_->scenario("hello").substr(0, 15), "hello function ");
}

TEST_F(WindowTest, OpenURLTakesOnlyWebAddresses) {
  open();
  const std::string refused =
      R"("rejected string в браузере открываются только адреса http и https")";
  EXPECT_EQ(probe_->scenario("openURL"), "openURL [\"ok undefined\",\"ok undefined\"," + refused +
                                             "," + refused + "," + refused + "]");
  EXPECT_TRUE(program().next("browser HTTPS://example.invalid/путь"));
  EXPECT_TRUE(program().next("browser http://127.0.0.1:9/"));
}

TEST_F(WindowTest, MessagesFromAFrameOfAnotherOriginAreIgnored) {
  open();
  // The frame sees the handler (so the test means something), but not the bridge, and none of
  // its three messages runs the operation.
  EXPECT_EQ(probe_->scenario("frame"), "frame posted handler undefined recorded 0");
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(program().next("log сообщение не от страницы программы пропущено"));
}

TEST_F(WindowTest, ABlockedCallDoesNotDelayAnother) {
  open();
  // The slow call stays blocked until the page itself releases it, after the fast answer.
  EXPECT_EQ(probe_->scenario("blocking"), R"(fast "сразу")");
  EXPECT_EQ(program().next("report ").value_or(""), R"(report slow "отпущена")");
}

TEST_F(WindowTest, EventsFromFourThreadsArriveInOrderAndComplete) {
  open();
  EXPECT_EQ(probe_->scenario("burst", "[4, 2500]"), "burst 10000 0");
}

TEST_F(WindowTest, BadCallsAreRefusedWithTheirTextAndTheWindowGoesOn) {
  open();
  EXPECT_EQ(probe_->scenario("throwing"), "throwing rejected string сломалось внутри операции");
  EXPECT_EQ(probe_->scenario("refusals"),
            "refusals [\"rejected string неизвестная операция: Nope\","
            "\"rejected string неверные аргументы операции Typed\","
            "\"rejected string неверные аргументы операции Typed\","
            "\"rejected string неверные аргументы операции Typed\","
            "\"rejected string неверные аргументы операции Typed\","
            "\"rejected string неверные аргументы операции Typed\","
            "\"rejected string отказано по просьбе теста\","
            "\"rejected string сломалось внутри операции\","
            "\"ok \\\"a:2:нет\\\"\"]");
  // The log names the refused operations, never their arguments.
  const std::string log = program().transcript();
  EXPECT_NE(log.find("log вызов Nope отклонён: неизвестная операция"), std::string::npos) << log;
  EXPECT_NE(log.find("log вызов Typed отклонён"), std::string::npos) << log;
  EXPECT_EQ(log.find("1.5"), std::string::npos) << log;
}

TEST_F(WindowTest, ListenersAndRepairedTexts) {
  open();
  // A throwing listener stops neither the others nor later events; an unsubscribe removes only
  // its own listener.
  EXPECT_EQ(probe_->scenario("listeners"), "listeners a1,c1,c2");
  EXPECT_EQ(probe_->scenario("badText"), R"(bad {"text":"до��после","ключ�":true})");
}

// The page's own process dies (killed, as the system's out-of-memory killer would): the window
// loads its page anew in a new process, says so in the log, and the page answers again.
TEST_F(WindowTest, APageWhoseProcessDiedIsLoadedAgain) {
  open();
  const std::vector<pid_t> pages = webProcesses(program().pid());
  ASSERT_FALSE(pages.empty()) << program().transcript();
  for (pid_t p : pages) ::kill(p, SIGKILL);
  EXPECT_TRUE(
      program().next("log процесс страницы завершился: упал; загружаем страницу заново", kSettle))
      << program().transcript();
  EXPECT_TRUE(program().next("ready", kSettle)) << program().transcript();
  EXPECT_EQ(probe_->scenario("hello").substr(0, 15), "hello function ");
}

TEST_F(WindowTest, SigtermRunsTheQuitPathAndExitsZero) {
  open();
  program().kill(SIGTERM);
  EXPECT_TRUE(program().next("shutdown"));
  EXPECT_EQ(program().wait(), 0) << program().transcript();
}

TEST_F(WindowTest, QuitEndsTheProgram) {
  open();
  program().send("quit");
  EXPECT_TRUE(program().next("shutdown"));
  EXPECT_EQ(program().wait(), 0);
}

// The benchmarks ask a program to stop and wait for it within a bound: one that stops gives its
// status, one that ignores the request is killed and gives nothing.
TEST(ProgramStop, AStopThatHangsIsKilledAtTheBound) {
  const Env path{{"PATH", "/usr/bin:/bin"}};
  Program stops({"/bin/sh", "-c", "trap 'exit 7' TERM; echo up; while :; do sleep 1; done"}, path);
  Program ignores({"/bin/sh", "-c", "trap '' TERM; echo up; while :; do sleep 1; done"}, path);
  ASSERT_TRUE(stops.next("up") && ignores.next("up"));
  stops.kill(SIGTERM);
  ignores.kill(SIGTERM);
  EXPECT_EQ(stops.waitWithin(60s), 7);
  EXPECT_EQ(ignores.waitWithin(1s), std::nullopt);
  EXPECT_NE(::kill(ignores.pid(), 0), 0);
}

}  // namespace
}  // namespace tw::hosttest
