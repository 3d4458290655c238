/*
 * Has a separate program fail on purpose and reads the crash file it leaves, then checks how such
 * a file is titled, masked and sent as a report. The failing runs go through runCrashProgram in a
 * child process, because the failure ends the process it happens in. The formatting, title and
 * sending functions are called directly, with RecordingReports in place of the report channel.
 * Each test that needs files has its own TempDir, so no crash file passes from one test to
 * another.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "app/crash.h"
#include "engine/log.h"
#include "support/support.h"
#include "tw_paths.h"

namespace tw::app {
namespace {

using testsupport::TempDir;

// Runs the crash program to its end, named as arg0 says (its trace names it so); the wait status.
int runCrashProgram(const std::string& file, const char* how, const char* arg0 = TW_CRASH_PROGRAM) {
  pid_t pid = fork();
  if (pid == 0) {
    // The program run is fixed; arg0 changes just the name it sees as its own, so a test can
    // pretend another install path.
    execl(TW_CRASH_PROGRAM, arg0, file.c_str(), how, nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and buffers copied from the
    // test process, and 127 counts as a normal exit, so the signal checks fail.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Splits at each newline and keeps the piece after the last one: "a\n" gives "a" and "", and an
// empty text gives one empty line, not none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // "<=" lets at reach the end once more for that last piece; end + 1 then passes the size and
  // ends the loop.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

struct Failure {
  const char* how;
  int signal;
  const char* panicLine;
};

class CrashFileTest : public ::testing::TestWithParam<Failure> {};

TEST_P(CrashFileTest, AFailureLeavesTheCrashFileInItsFormatAndEndsAsItWould) {
  TempDir dir;
  const std::string file = dir.file("crash.txt");
  int status = runCrashProgram(file, GetParam().how);
  // The wait status must show a death by signal: a program that wrote its file and then exited by
  // itself fails here.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), GetParam().signal);

  std::vector<std::string> l = lines(dir.read("crash.txt"));
  // Four pieces at least: time with version, panic line, blank line, trace.
  ASSERT_GE(l.size(), 4u);
  EXPECT_TRUE(RE2::FullMatch(l[0], R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 1\.2\.3)")) << l[0];
  EXPECT_EQ(l[1], GetParam().panicLine);
  // A panic text may run over several lines, so the blank line before the trace is searched for
  // rather than expected at index 2.
  size_t blank = 2;
  while (blank < l.size() && !l[blank].empty()) ++blank;
  ASSERT_LT(blank + 1, l.size());
  // The trace names the failing program's frames (a sanitizer's own frames may come first).
  bool traced = false;
  for (size_t i = blank + 1; i < l.size(); ++i)
    traced = traced || l[i].find("crash_program") != std::string::npos;
  EXPECT_TRUE(traced) << "no stack trace";
}

// An uncaught exception ends in SIGABRT too, so the panic line tells "throw" from "abort". The
// thrown link stays readable in the file; masking happens later, in the title.
INSTANTIATE_TEST_SUITE_P(
    Failures, CrashFileTest,
    ::testing::Values(Failure{"throw", SIGABRT, "паника: сломалось: vless://secret@host:443"},
                      Failure{"segv", SIGSEGV,
                              "паника: сигнал SIGSEGV: обращение к недоступной памяти"},
                      Failure{"abort", SIGABRT, "паника: сигнал SIGABRT: аварийное завершение"}));

TEST(CrashFile, ANormalEndLeavesNoFile) {
  TempDir dir;
  int status = runCrashProgram(dir.file("crash.txt"), "exit");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(dir.exists("crash.txt"));
}

TEST(CrashFile, ASecondCrashReplacesTheFirst) {
  TempDir dir;
  runCrashProgram(dir.file("crash.txt"), "throw");
  runCrashProgram(dir.file("crash.txt"), "segv");
  // Had the second run appended to the file, index 1 would still hold the panic line of the first.
  EXPECT_EQ(lines(dir.read("crash.txt"))[1],
            "паника: сигнал SIGSEGV: обращение к недоступной памяти");
}

// The trace of a program installed in the user's home: its report names the program's path and
// frames as they are, only the login name goes.
TEST(CrashFile, TheReportOfATraceHidesOnlyTheLoginName) {
  TempDir dir;
  const std::string installed = "/home/someone/Programs/Tarnwick/Tarnwick";
  runCrashProgram(dir.file("crash.txt"), "segv", installed.c_str());
  const std::vector<std::string> written = lines(dir.read("crash.txt"));
  const std::vector<std::string> sent = lines(engine::ScrubLog(dir.read("crash.txt")));
  // Scrubbing must keep the number of lines, since the loop below compares both texts by index.
  ASSERT_EQ(sent.size(), written.size());
  size_t frames = 0;
  // Indexes 0 to 2 are the time, the panic line and the blank line; frames start at 3.
  for (size_t i = 3; i < written.size(); ++i) {
    if (!written[i].starts_with(installed)) continue;
    ++frames;
    EXPECT_EQ(sent[i], "/home/<user>" + written[i].substr(std::string("/home/someone").size()));
  }
  // Without a single matching frame the loop would have compared nothing and still passed.
  EXPECT_GT(frames, 0u) << dir.read("crash.txt");
  for (const std::string& line : sent) EXPECT_EQ(line.find("someone"), std::string::npos) << line;
}

TEST(CrashTitle, FromTheFirstPanicLineMasked) {
  struct Case {
    std::string text, title;
  } cases[] = {
      {"2026-01-02 03:04:05 1.0\nпаника: boom\n\ntrace", "Программа упала: boom"},
      {"no panic line\n\ntrace", "Программа упала"},
      {"", "Программа упала"},
      {"t v\nпаника: первая\nпаника: вторая\n", "Программа упала: первая"},
      {"t v\nпаника: ссылка vless://abc@host:443 вот",
       "Программа упала: ссылка <ссылка скрыта> вот"},
      {"t v\nпаника: https://panel.example/sub/token", "Программа упала: https://panel.example/…"},
  };
  for (const auto& c : cases) EXPECT_EQ(CrashTitle(c.text), c.title) << c.text;
}

TEST(CrashText, HasTheFixedShape) {
  // The trace goes in as given: its own newline ends the text and none is added.
  EXPECT_EQ(CrashText("2026-12-16 01:02:03", "1.0", "boom", "#0 main\n"),
            "2026-12-16 01:02:03 1.0\nпаника: boom\n\n#0 main\n");
}

// Keeps own copies of what it is told, as string_view arguments may not outlive the call.
struct RecordingReports : CrashReports {
  std::vector<std::string> logged;
  std::vector<std::vector<std::string>> reports;
  void log(std::string_view line) override { logged.emplace_back(line); }
  std::string logText() override { return "01:02:03.004 Tarnwick Rarid 1.0"; }
  void report(std::string_view kind, std::string_view title, std::string_view log) override {
    reports.push_back({std::string(kind), std::string(title), std::string(log)});
  }
};

TEST(SendPendingCrash, ReportsOnceAndMovesTheFileOverAnOlderOne) {
  TempDir dir;
  const std::string crash = "2026-12-16 01:02:03 1.0\nпаника: boom\nmore\n\ntrace\n";
  dir.write("crash.txt", crash);
  dir.write("crash-sent.txt", "old");
  RecordingReports r;
  SendPendingCrash(dir.file("crash.txt"), r);
  EXPECT_FALSE(dir.exists("crash.txt"));
  EXPECT_EQ(dir.read("crash-sent.txt"), crash);
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0][0], "startup_crash");
  EXPECT_EQ(r.reports[0][1], "Программа упала: boom");
  // The report carries the whole crash file first and the program's log after a heading, so one
  // text holds both.
  EXPECT_EQ(r.reports[0][2],
            crash + "\n\n--- журнал программы ---\n01:02:03.004 Tarnwick Rarid 1.0");
  EXPECT_EQ(r.logged, std::vector<std::string>{"Программа упала: boom"});

  // The first call moved the file away, so the second finds nothing to send.
  SendPendingCrash(dir.file("crash.txt"), r);
  EXPECT_EQ(r.reports.size(), 1u) << "reported twice";
}

// A link planted where the crash file belongs would send the file it names as the report.
TEST(SendPendingCrash, ALinkInTheCrashFilesPlaceIsNotRead) {
  TempDir dir;
  // The target has the form of a real crash file, so only its being reached through a link can
  // explain the silence.
  dir.write("secret.txt", "2026-12-16 01:02:03 1.0\nпаника: чужой файл\n");
  ASSERT_EQ(symlink(dir.file("secret.txt").c_str(), dir.file("crash.txt").c_str()), 0);
  RecordingReports r;
  SendPendingCrash(dir.file("crash.txt"), r);
  EXPECT_TRUE(r.reports.empty());
  EXPECT_TRUE(r.logged.empty());
}

TEST(SendPendingCrash, NoFileNoReport) {
  TempDir dir;
  RecordingReports r;
  SendPendingCrash(dir.file("crash.txt"), r);
  EXPECT_TRUE(r.reports.empty());
  EXPECT_TRUE(r.logged.empty());
}

}  // namespace
}  // namespace tw::app
