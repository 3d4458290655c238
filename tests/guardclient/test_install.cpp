// Installing and removing the service into a folder of the test's own, with a service manager
// that records what it is asked, and the elevated run through an elevator that runs the command
// directly or answers as pkexec does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "guardclient/install.h"
#include "support/support.h"
#include "tw_paths.h"
#include "util/fd.h"
#include "util/file.h"

namespace tw::guardclient::test {
namespace {

class RecordingManager final : public ServiceManager {
 public:
  ServiceState state() override {
    calls.push_back("state");
    return current;
  }
  void tryStart() override { calls.push_back("start"); }
  void stopAndWait() override {
    calls.push_back("stop");
    current.running = false;
  }
  Status reload() override {
    calls.push_back("reload");
    if (absent) return Error("no service manager");
    return okStatus();
  }
  Status enableAndStart() override {
    calls.push_back("enable");
    // The unit is taken, and its start fails.
    if (startFails) {
      current = {true, false};
      return Error("unit failed");
    }
    current = {true, true};
    return okStatus();
  }
  Status disable() override {
    calls.push_back("disable");
    current = {};
    return okStatus();
  }
  ServiceState current;
  bool startFails = false;
  bool absent = false;  // no service manager: nothing it is asked to change takes
  std::vector<std::string> calls;
};

std::string selfExe() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

class Installing : public ::testing::Test {
 protected:
  InstallOptions options() const {
    InstallOptions o;
    o.edition = brand::Release();
    o.paths = {dir_.file("opt"), dir_.file("opt/tarnwick-guard"), dir_.file("unit.service"),
               dir_.file("start.rules"), "/var/lib/TarnwickGuard"};
    o.manager = manager_;
    o.selfPath = selfExe();
    o.allowedUid = 1000;
    return o;
  }
  testsupport::TempDir dir_;
  std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>();
};

TEST(InstallTexts, TheUnitRunsTheInstalledProgramAsTheService) {
  const InstallPaths release = SystemPaths(brand::Release());
  EXPECT_EQ(UnitText(brand::Release(), release, 1000),
            "[Unit]\n"
            "Description=Tarnwick Rarid Guard\n"
            "After=network-pre.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/Tarnwick/tarnwick-guard\" --guard-service --allow-uid=1000\n"
            "Environment=\"TARNWICK_DATA_DIR=/var/lib/TarnwickGuard\"\n"
            "StateDirectory=TarnwickGuard\n"
            "StateDirectoryMode=0700\n"
            "Restart=on-failure\n"
            "RestartSec=2\n"
            "NoNewPrivileges=yes\n"
            "ProtectSystem=strict\n"
            "ReadWritePaths=\"/opt/Tarnwick\" /run /etc\n"
            "ProtectHome=read-only\n"
            "PrivateTmp=yes\n"
            "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_SYS_ADMIN "
            "CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_SETPCAP\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // A folder with a space stays one word; what systemd would expand is escaped; root is never
  // named, as it is let in anyway.
  InstallPaths odd = SystemPaths(brand::Dev());
  odd.exe = "/opt/Tarnwick Dev/50%\"$x\\";
  const std::string dev = UnitText(brand::Dev(), odd, 0);
  EXPECT_NE(dev.find("ExecStart=\"/opt/Tarnwick Dev/50%%\\\"$$x\\\\\" --guard-service\n"),
            std::string::npos)
      << dev;
  EXPECT_NE(dev.find("StateDirectory=TarnwickDevGuard\n"), std::string::npos);
}

TEST(InstallTexts, TheRuleLetsUsersStartOnly) {
  const std::string rule = StartRuleText(brand::Dev());
  EXPECT_NE(rule.find("action.id == \"org.freedesktop.systemd1.manage-units\""), std::string::npos);
  EXPECT_NE(rule.find("action.lookup(\"unit\") == \"TarnwickDevGuard.service\""),
            std::string::npos);
  EXPECT_NE(rule.find("action.lookup(\"verb\") == \"start\""), std::string::npos);
  EXPECT_NE(rule.find("subject.local && subject.active"), std::string::npos);
  EXPECT_EQ(rule.find("stop\""), std::string::npos);
}

TEST_F(Installing, AFreshInstallPutsEveryFileAndStarts) {
  ASSERT_TRUE(Install(options()).ok());
  EXPECT_EQ(manager_->calls, (std::vector<std::string>{"state", "reload", "enable"}));
  EXPECT_EQ(*readFile(dir_.file("opt/tarnwick-guard")), *readFile(selfExe()));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("opt/tarnwick-guard").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const InstallOptions o = options();
  EXPECT_EQ(dir_.read("unit.service"), UnitText(o.edition, o.paths, 1000));
  EXPECT_EQ(dir_.read("start.rules"), StartRuleText(o.edition));
  // No temporary file is left beside what was put in place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("opt")), {}), 1);
}

// The old program still runs from the installed path: writing into it would fail with "text
// file busy", so the new one must come in by a rename.
TEST_F(Installing, OverARunningService) {
  std::filesystem::create_directories(dir_.file("opt"));
  std::filesystem::copy_file("/usr/bin/cat", dir_.file("opt/tarnwick-guard"));
  UniqueFd inR, inW, execR, execW;
  ASSERT_TRUE(makePipe(inR, inW) && makePipe(execR, execW));
  const pid_t old = ::fork();
  if (old == 0) {
    ::dup2(inR.get(), 0);
    ::execl(dir_.file("opt/tarnwick-guard").c_str(), "tarnwick-guard", nullptr);
    ::_exit(127);
  }
  inR.reset();
  execW.reset();
  // The close-on-exec end closes when the old program has started.
  char c = 0;
  ASSERT_EQ(::read(execR.get(), &c, 1), 0);
  manager_->current = {true, true};
  // A manager whose stop did not take leaves the old process running.
  const Status st = Install(options());
  inW.reset();
  int status = 0;
  ::waitpid(old, &status, 0);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(manager_->calls, (std::vector<std::string>{"state", "stop", "reload", "enable"}));
  EXPECT_EQ(*readFile(dir_.file("opt/tarnwick-guard")), *readFile(selfExe()));
}

TEST_F(Installing, FailuresSayWhichStep) {
  InstallOptions o = options();
  o.selfPath = dir_.file("missing");
  auto copy = Install(o);
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error().text().rfind("не удалось скопировать службу: ", 0), 0u);

  manager_->startFails = true;
  auto start = Install(options());
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().text(), "служба не запустилась: unit failed");
  EXPECT_TRUE(dir_.exists("unit.service"));  // it stays installed
}

// An install the service manager did not take leaves the files as they were before it.
TEST_F(Installing, AFailedInstallPutsBackWhatWasThere) {
  manager_->absent = true;
  const Status fresh = Install(options());
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().text(), "не удалось создать службу: no service manager");
  EXPECT_FALSE(dir_.exists("opt"));
  EXPECT_FALSE(dir_.exists("unit.service"));
  EXPECT_FALSE(dir_.exists("start.rules"));

  dir_.write("opt/tarnwick-guard", "old program");
  dir_.write("opt/guard.log", "log");
  dir_.write("unit.service", "old unit");
  dir_.write("start.rules", "old rule");
  manager_->current = {false, false};
  ASSERT_FALSE(Install(options()).ok());
  // Compared as a flag: a failure would print the whole new program.
  EXPECT_TRUE(dir_.read("opt/tarnwick-guard") == "old program") << "the earlier program is lost";
  EXPECT_EQ(dir_.read("unit.service"), "old unit");
  EXPECT_EQ(dir_.read("start.rules"), "old rule");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("opt")), {}), 2)
      << "something of the install is left beside the old files";
}

TEST_F(Installing, RemovalLeavesWhatTheServiceWroteAndNothingWhenNotInstalled) {
  dir_.write("keep", "x");
  ASSERT_TRUE(Remove(options()).ok());
  EXPECT_EQ(manager_->calls, (std::vector<std::string>{"state"}));
  EXPECT_TRUE(dir_.exists("keep"));

  ASSERT_TRUE(Install(options()).ok());
  dir_.write("opt/guard.log", "log");
  manager_->calls.clear();
  ASSERT_TRUE(Remove(options()).ok());
  EXPECT_EQ(manager_->calls, (std::vector<std::string>{"state", "stop", "disable", "reload"}));
  EXPECT_FALSE(dir_.exists("opt/tarnwick-guard"));
  EXPECT_FALSE(dir_.exists("unit.service"));
  EXPECT_FALSE(dir_.exists("start.rules"));
  EXPECT_TRUE(dir_.exists("opt/guard.log"));

  ASSERT_TRUE(Install(options()).ok());
  std::filesystem::remove(dir_.file("opt/guard.log"));
  ASSERT_TRUE(Remove(options()).ok());
  EXPECT_FALSE(dir_.exists("opt"));
}

TEST_F(Installing, OnlyTheExactFlagsMakeAnElevatedRun) {
  std::ostringstream err;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--install-guardx"}, {"--autostart", "--install-guard"}, {"--remove-guard="}})
    EXPECT_FALSE(RunElevated(args, options(), err).handled);
  const ElevatedRun run = RunElevated({"--install-guard", "--autostart"}, options(), err);
  EXPECT_TRUE(run.handled);
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(dir_.exists("unit.service"));
  EXPECT_TRUE(err.str().empty());
  EXPECT_EQ(RunElevated({"--remove-guard"}, options(), err).code, 0);
  EXPECT_FALSE(dir_.exists("unit.service"));
}

// Runs the command itself, as pkexec would after a granted prompt, or answers as pkexec does.
class FakeElevator final : public Elevator {
 public:
  Result<Outcome> run(const std::string& file, const std::vector<std::string>& args,
                      Clock::duration limit) override {
    ran.push_back(file);
    if (answer) return *answer;
    auto r = RunCaptured(file, args, limit);
    if (!r.ok()) return r.error();
    return Outcome{r->code, r->err, r->timedOut};
  }
  std::optional<Outcome> answer;
  std::vector<std::string> ran;
};

TEST(Elevation, TheElevatedRunsErrorComesFromItsStandardError) {
  testsupport::TempDir dir;
  // A link planted at the old shared error file's name must not be followed or written.
  testsupport::ScopedEnv tmp("TMPDIR", dir.path());
  std::filesystem::create_symlink(dir.file("victim"), dir.file("tarnwick-guard-error.txt"));
  dir.write("root", "a file where the folder should be");
  testsupport::ScopedEnv root("TW_TEST_ROOT", dir.file("root"));
  FakeElevator elevator;
  const Status st = Elevate(elevator, kInstallFlag, TW_GUARD_ELEVATED);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("не удалось создать папку службы: ", 0), 0u)
      << st.error().text();
  EXPECT_FALSE(dir.exists("victim"));

  testsupport::ScopedEnv fine("TW_TEST_ROOT", dir.path());
  EXPECT_TRUE(Elevate(elevator, kInstallFlag, TW_GUARD_ELEVATED).ok());
  EXPECT_TRUE(dir.exists("unit.service"));
  EXPECT_EQ(elevator.ran, (std::vector<std::string>{TW_GUARD_ELEVATED, TW_GUARD_ELEVATED}));
}

// Where no service manager runs, a failed install leaves nothing of itself, a removal finds
// the files an earlier one left, and one it cannot remove is named.
TEST(Elevation, WithoutAServiceManagerNothingIsLeftAndARemovalSaysWhatStays) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv root("TW_TEST_ROOT", dir.path());
  testsupport::ScopedEnv none("TW_TEST_NO_MANAGER", "1");
  FakeElevator elevator;
  const Status installed = Elevate(elevator, kInstallFlag, TW_GUARD_ELEVATED);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().text().rfind("не удалось создать службу: systemctl", 0), 0u)
      << installed.error().text();
  for (const char* left : {"opt", "unit.service", "start.rules"})
    EXPECT_FALSE(dir.exists(left)) << left << " is left after a failed install";

  // What a failed install of an older build left.
  dir.write("opt/tarnwick-guard", "program");
  dir.write("unit.service", "unit");
  dir.write("start.rules", "rule");
  const Status removed = Elevate(elevator, kRemoveFlag, TW_GUARD_ELEVATED);
  EXPECT_TRUE(removed.ok()) << removed.error().text();
  for (const char* left : {"opt", "unit.service", "start.rules"})
    EXPECT_FALSE(dir.exists(left)) << left << " is left after the removal";

  // A unit path it cannot remove (a folder with something in it) is named.
  dir.write("unit.service/held", "x");
  dir.write("start.rules", "rule");
  const Status partly = Elevate(elevator, kRemoveFlag, TW_GUARD_ELEVATED);
  ASSERT_FALSE(partly.ok());
  EXPECT_EQ(partly.error().text(), "не удалось удалить: " + dir.file("unit.service"));
  EXPECT_FALSE(dir.exists("start.rules"));
}

TEST(Elevation, PkexecAnswersBecomeTheirTexts) {
  struct Case {
    Elevator::Outcome outcome;
    const char* text;
  };
  const Case cases[] = {
      {{126, "", false},
       "Вы не разрешили установку. Без неё блокировка трафика мимо VPN не работает"},
      {{127, "", false}, "не удалось запросить права администратора: нет разрешения"},
      {{0, "", true}, "установка не закончилась вовремя"},
      {{3, "", false}, "установка завершилась с ошибкой (код 3)"},
      {{1, "нет прав администратора: программа запущена не от имени root\n", false},
       "нет прав администратора: программа запущена не от имени root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeElevator elevator;
    elevator.answer = c.outcome;
    const Status st = Elevate(elevator, kRemoveFlag, "/usr/bin/true");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.text);
  }
}

}  // namespace
}  // namespace tw::guardclient::test
