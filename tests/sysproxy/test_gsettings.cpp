// The system proxy on a real GSettings store (the key-file store in a private config folder,
// with the schema the desktop installs), and its safety nets in real processes: the program
// killed, its watcher killed too, the schema missing.
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "brand/brand.h"
#include "desktop/process.h"
#include "ojson/ojson.h"
#include "support/scale.h"
#include "support/support.h"
#include "sysproxy/fixture.h"
#include "sysproxy/restore.h"
#include "sysproxy/sysproxy.h"
#include "tw_paths.h"
#include "util/file.h"

namespace tw::sysproxy {
namespace {

using namespace std::chrono_literals;
using testing::CountingNets;
using testing::GsettingsGet;
using testing::KeyfileConfigHome;
using testing::UsersManualProxy;

// The parent schema holds the mode and the ignore list. The tests append ".http", ".https" or
// ".socks" to reach the host and port of one protocol.
const char* kRoot = "org.gnome.system.proxy";

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// Comparisons go through a helper process because after a kill the restoring write comes from the
// watcher or the logon command, not from settings_.
State storedState() {
  return testing::StoredState(TW_PROXY_HELPER);
}

// The key-file store outlives a single test, so SetUp writes the complete starting state each
// time. The data folder belongs to the fixture object and is new for each test, so no record
// carries over.
class GSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KeyfileConfigHome();
    ASSERT_TRUE(settings_->write(UsersManualProxy()).ok());
  }
  // The next-logon entry is an autostart file. Whether it exists tells the tests if that safety
  // net is armed.
  std::string entryPath() const {
    return KeyfileConfigHome() + "/autostart/" + brand::Current().RunOnceValue + ".desktop";
  }
  // The program stand-in, pointing the proxy at 10809 (and SOCKS at 10808).
  std::unique_ptr<testsupport::ChildProcess> startProgram(std::string* pid) {
    auto p = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{TW_PROXY_HELPER, "apply", "10809", "10808"});
    // The helper prints this marker only after applyProxy has succeeded, so past this wait the
    // desktop is pointed and a kill leaves something to restore.
    EXPECT_TRUE(p->waitOutput("applied ", 10s)) << p->output();
    // The pid is the text after the 8 characters of "applied ": the output "applied 4242\n" gives
    // "4242" once the line feed is stripped.
    std::string out = p->output();
    *pid = out.substr(out.find("applied ") + 8);
    while (!pid->empty() && pid->back() == '\n') pid->pop_back();
    return p;
  }

  std::unique_ptr<Settings> settings_ = SystemSettings();
  testsupport::TempDir data_;
  // Declared after data_, whose path it needs. Child processes inherit the variable, which puts
  // the helper's record in the folder the tests inspect.
  testsupport::ScopedEnv dataDir_{"TARNWICK_DATA_DIR", data_.path()};
};

TEST_F(GSettingsTest, PointsTheDesktopAtThePortsAndPutsTheUsersManualProxyBackExactly) {
  CountingNets nets;
  Restorer r(*settings_, data_.path(), nets.nets());
  ASSERT_TRUE(r.applyProxy(10809, 10808).ok());
  // The gsettings tool reads from another process, so these values must have reached the key file
  // and not just this process's view of it. The first port serves both HTTP and HTTPS, the second
  // SOCKS.
  EXPECT_EQ(GsettingsGet(kRoot, "mode"), "'manual'");
  EXPECT_EQ(GsettingsGet(std::string(kRoot) + ".http", "host"), "'127.0.0.1'");
  EXPECT_EQ(GsettingsGet(std::string(kRoot) + ".http", "port"), "10809");
  EXPECT_EQ(GsettingsGet(std::string(kRoot) + ".https", "port"), "10809");
  EXPECT_EQ(GsettingsGet(std::string(kRoot) + ".socks", "port"), "10808");
  EXPECT_EQ(GsettingsGet(kRoot, "ignore-hosts"),
            "['localhost', '127.0.0.0/8', '::1', '10.0.0.0/8', '172.16.0.0/12', "
            "'192.168.0.0/16']");
  EXPECT_TRUE(PointsAt(*settings_, 10809));

  r.restoreProxy();
  EXPECT_EQ(storedState(), UsersManualProxy());
  EXPECT_EQ(GsettingsGet(kRoot, "mode"), "'manual'");
  EXPECT_EQ(GsettingsGet(std::string(kRoot) + ".http", "host"), "'proxy.corp.example'");
  EXPECT_EQ(GsettingsGet(std::string(kRoot) + ".https", "port"), "3129");
  EXPECT_EQ(GsettingsGet(kRoot, "ignore-hosts"), "['localhost', '*.corp.example', '10.20.0.0/16']");
  EXPECT_FALSE(data_.exists(kRecordName));
}

TEST_F(GSettingsTest, ModesWithoutAManualProxyComeBackToo) {
  for (const char* mode : {"none", "auto"}) {
    State prev = UsersManualProxy();
    // The manual hosts and ports stay filled in under a mode that does not use them. Restoring the
    // mode alone would pass a check of "mode" but fail the comparison of whole states.
    prev.mode = mode;
    ASSERT_TRUE(settings_->write(prev).ok());
    CountingNets nets;
    Restorer r(*settings_, data_.path(), nets.nets());
    ASSERT_TRUE(r.applyProxy(10809, 10808).ok());
    EXPECT_EQ(GsettingsGet(kRoot, "mode"), "'manual'");
    r.restoreProxy();
    EXPECT_EQ(storedState(), prev) << mode;
  }
}

TEST_F(GSettingsTest, AWriteThatOneKeyRefusesChangesNoKeyAtAll) {
  State bad = Own(UsersManualProxy(), 10809, 10808);
  bad.https.port = 70000;  // outside the schema's range: the store refuses that key
  auto st = settings_->write(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("https"), std::string::npos) << st.error().text();
  // The HTTP entry in the refused state was valid, so a writer that had applied it before reaching
  // the HTTPS port would show up here.
  EXPECT_EQ(storedState(), UsersManualProxy());
}

// The desktop program runs GLib's main loop on its window thread while the engine writes from its
// own threads. The key-file store then reloads its file on that loop after each write, and a
// reload that read the file before a later write can put the older keys back over it.
TEST_F(GSettingsTest, WritesFromAnotherThreadStandWhileTheMainLoopReloadsTheStore) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread window([loop] { g_main_loop_run(loop); });
  const State theirs = UsersManualProxy();
  int refused = 0;
  // The scale that stretches time limits cuts the rounds: 400 at scale 1, 100 at scale 4.
  for (int i = 0; i < 400 / testsupport::kHangScale; ++i) {
    // Even rounds point at a port not used before (10809, 10811, 10813), odd ones put the user's
    // state back, so consecutive writes always differ.
    const State want = i % 2 ? theirs : Own(theirs, 10809 + i, 10808);
    if (auto st = settings_->write(want); !st.ok()) ++refused;
  }
  g_main_loop_quit(loop);
  // The thread must have left the loop before the reference held here is dropped.
  window.join();
  g_main_loop_unref(loop);
  EXPECT_EQ(refused, 0);
}

TEST_F(GSettingsTest, EveryKillBeforeDuringOrAfterTheWriteLeavesTheUsersSettings) {
  testing::KillLoop({TW_PROXY_HELPER, "apply", "10809", "10808"}, data_.path(), 100);
}

TEST_F(GSettingsTest, TheWatcherRestoresWhenTheProgramIsKilled) {
  std::string pid;
  auto program = startProgram(&pid);
  int watcher = testing::WatcherOf(pid);
  ASSERT_GT(watcher, 0) << "no watcher for " << pid;
  EXPECT_TRUE(exists(entryPath()));
  // Without this check, a pointing that never happened would look like a successful restore below.
  EXPECT_EQ(storedState(), Own(UsersManualProxy(), 10809, 10808));

  program->stop();  // SIGKILL
  // The watcher's exit marks the end of its restore. Looking at the settings earlier would race
  // with its write.
  desktop::WaitPidExit(watcher, 30s);
  EXPECT_EQ(storedState(), UsersManualProxy());
  EXPECT_FALSE(data_.exists(kRecordName));
  EXPECT_FALSE(exists(entryPath()));
}

TEST_F(GSettingsTest, WithTheWatcherKilledTooTheNextLogonEntryRestores) {
  std::string pid;
  auto program = startProgram(&pid);
  int watcher = testing::WatcherOf(pid);
  ASSERT_GT(watcher, 0);
  // The watcher has to die first. Were the program stopped before it, the watcher would restore
  // and leave nothing for the logon entry to do.
  ASSERT_EQ(kill(watcher, SIGKILL), 0);
  desktop::WaitPidExit(watcher, 30s);
  program->stop();
  ASSERT_EQ(storedState(), Own(UsersManualProxy(), 10809, 10808)) << "nobody restored yet";

  // The next logon runs the entry's command line.
  GKeyFile* kf = g_key_file_new();
  // The key-file parser undoes the file's escapes and g_shell_parse_argv the shell quoting, so the
  // command starts with the same arguments a logon would give it.
  ASSERT_TRUE(g_key_file_load_from_file(kf, entryPath().c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(kf);
  ASSERT_NE(exec, nullptr);
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr)) << exec;
  g_free(exec);
  std::vector<std::string> command(argv, argv + g_strv_length(argv));
  g_strfreev(argv);
  EXPECT_EQ(command.back(), kRestoreArg);
  {
    testsupport::ChildProcess logon(command);
    ASSERT_TRUE(logon.started()) << logon.startError();
    logon.waitOutput("\x01", 30s);  // returns when the command has ended
    ASSERT_FALSE(logon.running());
  }
  EXPECT_EQ(storedState(), UsersManualProxy());
  EXPECT_FALSE(data_.exists(kRecordName));
  EXPECT_FALSE(exists(entryPath()));
}

TEST_F(GSettingsTest, WithoutTheSchemaEveryCallSaysSoAndNothingIsRecorded) {
  testsupport::TempDir noSchemas;
  // GLib searches both variables for schemas, so both name an empty folder. Children are needed
  // because GLib sets up its default schema source once per process.
  std::vector<std::pair<std::string, std::string>> env{{"XDG_DATA_DIRS", noSchemas.path()},
                                                       {"GSETTINGS_SCHEMA_DIR", noSchemas.path()}};
  testsupport::ChildProcess read({TW_PROXY_HELPER, "read"}, env);
  testsupport::ChildProcess apply({TW_PROXY_HELPER, "apply", "10809", "10808"}, env);
  for (auto* p : {&read, &apply}) {
    EXPECT_TRUE(p->waitOutput("не установлена", 10s)) << p->output();
    EXPECT_NE(p->output().find("gsettings-desktop-schemas"), std::string::npos);
  }
  // The run must be over before its leftovers are looked for, or a late write could be missed.
  apply.stop();
  EXPECT_FALSE(data_.exists(kRecordName));
  EXPECT_FALSE(exists(entryPath()));
}

}  // namespace
}  // namespace tw::sysproxy
