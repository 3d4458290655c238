// The service log's rotation and tail, console decoding, and running a system tool.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "guardclient/logtail.h"
#include "guardsvc/servicelog.h"
#include "guardsvc/tools.h"
#include "support/support.h"
#include "util/fd.h"
#include "util/text.h"

namespace tw::guardsvc::test {
namespace {

using namespace std::chrono_literals;

// The size is checked before a line is added. A file of exactly kLogRotateAbove bytes still takes
// the first line, which pushes it over. The second line then moves it to guard.log.1, replacing
// the older copy, and begins a new file.
TEST(ServiceLog, RotatesOnlyPastTheLimit) {
  testsupport::TempDir dir;
  ServiceLog log(dir.path());
  dir.write("guard.log.1", "much older\n");
  dir.write("guard.log", std::string(kLogRotateAbove - 1, 'a') + "\n");  // exactly the limit
  log.write("первая");
  const std::string grown = dir.read("guard.log");
  EXPECT_TRUE(endsWith(grown, " первая\n"));
  EXPECT_EQ(dir.read("guard.log.1"), "much older\n");

  log.print("вторая {} {}", 2, "x");
  EXPECT_EQ(dir.read("guard.log.1"), grown);
  const std::string fresh = dir.read("guard.log");
  // "YYYY-MM-DD HH:MM:SS.mmm message"
  ASSERT_EQ(fresh.size(), 23 + 1 + std::string("вторая 2 x").size() + 1) << fresh;
  EXPECT_EQ(fresh[4], '-');
  EXPECT_EQ(fresh[10], ' ');
  EXPECT_EQ(fresh[19], '.');
  EXPECT_TRUE(endsWith(fresh, " вторая 2 x\n"));
}

TEST(ServiceLog, TailStartsAtAWholeLine) {
  testsupport::TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 1000; ++i) text += "line " + std::to_string(i) + " of the log\n";
  // Cuts the text to exactly 1000 bytes, wherever that falls in a line; the newline put over the
  // last byte keeps the final line terminated.
  text.resize(1000);
  text.back() = '\n';
  dir.write("guard.log", text);
  const std::string tail = guardclient::LogTail(dir.file("guard.log"), 100);
  const std::string last100 = text.substr(900);
  EXPECT_EQ(tail, last100.substr(last100.find('\n') + 1));
  dir.write("short.log", std::string(59, 'x') + "\n");
  EXPECT_EQ(guardclient::LogTail(dir.file("short.log"), 100).size(), 60u);
  // With no newline in the window there is no line start to skip to, so all 100 bytes are kept
  // rather than none.
  dir.write("oneline.log", std::string(300, 'y'));
  EXPECT_EQ(guardclient::LogTail(dir.file("oneline.log"), 100), std::string(100, 'y'));
  EXPECT_EQ(guardclient::LogTail(dir.file("missing.log"), 100), "");
}

TEST(Tools, DecodesConsoleOutputOfEitherCodePage) {
  const std::string upper866 = "\x8e\x98\x88\x81\x8a\x80";   // ОШИБКА in code page 866
  const std::string upper1251 = "\xce\xd8\xc8\xc1\xca\xc0";  // ОШИБКА in code page 1251
  const std::string lower1251 = "\xee\xf8\xe8\xe1\xea\xe0";  // ошибка in code page 1251
  EXPECT_EQ(DecodeConsole(upper866), "ОШИБКА");
  EXPECT_EQ(DecodeConsole(upper1251), "ОШИБКА");
  // Lowercase code page 1251 is a pinned limit: bytes 0xE0 to 0xEF are letters in code page 866
  // too. The word comes out wrong, but the result must still be valid UTF-8.
  EXPECT_NE(DecodeConsole(lower1251), "ошибка");
  EXPECT_TRUE(isValidUtf8(DecodeConsole(lower1251)));
  EXPECT_EQ(DecodeConsole("готово"), "готово");
  EXPECT_EQ(LastLine("a\r\n\r\nb  \r\n\r\n"), "b");
  EXPECT_EQ(LastLine(" \r\n\t\n"), "(без вывода)");
}

class ToolRun : public ::testing::Test {
 protected:
  // Returns the full path because RunTool refuses a relative one.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    dir_.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(ToolRun, GivesTheStatusAndTheLastLine) {
  EXPECT_EQ(RunTool(10s, script("ok", "printf 'a\\r\\n\\r\\nb  \\r\\n\\r\\n'\n"), {}), "код 0: b");
  EXPECT_EQ(RunTool(10s, script("quiet", "exit 0\n"), {}), "код 0: (без вывода)");
  // The text travels in as an argument and out through stderr, so one call covers argument
  // passing, stderr capture and the wording for a non-zero status.
  EXPECT_EQ(RunTool(10s, script("fails", "echo \"$1\" >&2\nexit 3\n"), {"на stderr"}),
            "exit status 3: на stderr");
  EXPECT_EQ(RunTool(10s, "bin/true", {}), "путь программы не абсолютный");
  EXPECT_NE(RunTool(10s, dir_.file("missing"), {}).find("нет"), std::string::npos);
}

TEST_F(ToolRun, PassesNothingOfTheServicesEnvironment) {
  testsupport::ScopedEnv secret("TW_GUARD_SECRET", "leaked");
  // RunTool reports only the last line, so the variables are joined into one; otherwise the checks
  // for absent names could pass without seeing them.
  const std::string out = RunTool(10s, script("env", "env | tr '\\n' ' '\n"), {});
  EXPECT_TRUE(contains(out, "PATH=/usr/sbin:/usr/bin:/sbin:/bin")) << out;
  EXPECT_FALSE(contains(out, "TW_GUARD_SECRET")) << out;
  EXPECT_FALSE(contains(out, "HOME=")) << out;
}

TEST_F(ToolRun, KillsTheToolsGroupAtTheLimit) {
  const std::string pidFile = dir_.file("pid");
  const auto start = std::chrono::steady_clock::now();
  // The tool's own child holds the output open: the kill must reach the whole group.
  EXPECT_EQ(RunTool(300ms, script("hang", "sleep 60 &\necho $! > " + pidFile + "\nwait\n"), {}),
            "таймаут");
  // Far below the child's 60 s sleep, so waiting for that child to close the output would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const std::string pid = trim(dir_.read("pid"));
  ASSERT_FALSE(pid.empty());
  // The grandchild was killed with the group: its exit shows on a descriptor of it (or it is
  // already reaped).
  UniqueFd pidfd(int(syscall(SYS_pidfd_open, std::stoi(pid), 0)));
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the tool's child outlived the limit";
  }
}

}  // namespace
}  // namespace tw::guardsvc::test
