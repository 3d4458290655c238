// The engine's start on a data folder it must not use: one another local user planted, and, for
// root, one a user owns. The attacks run as real users (children that change their ids).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "appdir/appdir.h"
#include "appdir/texts.h"
#include "brand/brand.h"
#include "engine/engine.h"
#include "support/support.h"
#include "support/users.h"
#include "sysproxy/fixture.h"
#include "sysproxy/restore.h"
#include "util/file.h"

namespace tw::engine {
namespace {

namespace fs = std::filesystem;
using sysproxy::testing::CountingNets;
using sysproxy::testing::MemorySettings;

// The engine's start with the desktop's proxy in memory: "started" or the refusal's text.
std::string startEngine(const std::string& storePath, std::shared_ptr<MemorySettings> proxy,
                        CountingNets& nets) {
  store::Options so;
  so.path = storePath;
  auto store = store::Store::Open(so);
  Options o;
  o.proxySettings = std::move(proxy);
  o.proxyNets = nets.nets();
  auto engine = Engine::New(*store, nullptr, nullptr, o);
  if (!engine) return engine.error().text();
  engine.value()->log().Add("строка журнала");
  return "started";
}

// Without a home folder a user's data folder sits in the shared temporary folder. Another local
// user made it first, with a core and a crash record that names the attacker's proxy as the one
// to put back: the victim's engine refuses the folder by name, and the restore of the proxy
// helper reads nothing from it.
TEST(EngineStart, ADataFolderAnotherUserPlantedIsRefusedByName) {
  TW_REQUIRE_ROOT();
  testsupport::TempDir t;
  chmod(t.path().c_str(), 0755);
  const std::string tmp = t.path() + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  chmod(tmp.c_str(), 01777);
  const uid_t attacker = testsupport::UnusedUid(43210);
  const uid_t victim = testsupport::UnusedUid(attacker + 1);
  const std::string own = tmp + "/tarnwick-" + std::to_string(victim);
  const std::string data = own + "/" + brand::Current().DataDir;

  // The record as a crashed run makes it, with the attacker's proxy as the settings from before;
  // the desktop is left pointing at that run's port, as the victim's own crash would leave it.
  MemorySettings desktop;
  desktop.state = sysproxy::testing::UsersManualProxy();
  desktop.state.http.host = desktop.state.https.host = "attacker.test";
  std::string record;
  {
    testsupport::TempDir made;
    CountingNets nets;
    sysproxy::Restorer crashed(desktop, made.path(), nets.nets());
    ASSERT_TRUE(crashed.applyProxy(10809, 10808).ok());
    record = tryReadFile(made.file(sysproxy::kRecordName)).value_or("");
    ASSERT_FALSE(record.empty());
  }
  const sysproxy::State pointing = desktop.state;

  ASSERT_EQ(testsupport::AsHomelessUser(attacker, tmp,
                                        [&] {
                                          fs::create_directories(data + "/core");
                                          std::ofstream(data + "/core/xray") << "#!/bin/sh\n";
                                          std::ofstream(data + "/" + sysproxy::kRecordName)
                                              << record;
                                          for (const std::string& d : {own, data, data + "/core"})
                                            chmod(d.c_str(), 0777);
                                          chmod((data + "/core/xray").c_str(), 0777);
                                          return std::string("planted");
                                        }),
            "planted");

  const std::string got = testsupport::AsHomelessUser(victim, tmp, [&] {
    auto proxy = std::make_shared<MemorySettings>();
    proxy->state = pointing;
    CountingNets nets;
    std::string out = startEngine(tmp + "/victim-state.json", proxy, nets) + "\n";
    sysproxy::Restorer helper(*proxy, appdir::Dir(), nets.nets());
    out += helper.RestoreOrphan() ? "restored" : "nothing restored";
    out += proxy->state == pointing ? ", the desktop as it was" : ", the desktop changed";
    return out;
  });
  EXPECT_EQ(got,
            appdir::texts::dataFolderForeign(data) + "\nnothing restored, the desktop as it was");
  EXPECT_FALSE(fs::exists(data + "/logs")) << "nothing is written into the refused folder";
  EXPECT_FALSE(fs::exists(data + "/pending-reports.json"));
}

// Root keeps its store, records and log out of a data folder a user owns, not only its core;
// in one of its own, a link where the logs belong does not take the log elsewhere.
TEST(EngineStart, RootRefusesAUsersDataFolderAndFollowsNoLogsLink) {
  TW_REQUIRE_ROOT();
  testsupport::TempDir t;
  const std::string data = t.path() + "/data", rootOnly = t.path() + "/root-only";
  ASSERT_TRUE(appdir::EnsureDir(data).ok());
  ASSERT_TRUE(appdir::EnsureDir(rootOnly).ok());
  testsupport::ScopedEnv dir("TARNWICK_DATA_DIR", data);
  auto proxy = std::make_shared<MemorySettings>();
  CountingNets nets;

  ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
  EXPECT_EQ(startEngine(t.path() + "/state.json", proxy, nets),
            appdir::texts::dataFolderForeign(data));
  EXPECT_TRUE(fs::is_empty(data)) << "nothing is written into it";

  ASSERT_EQ(chown(data.c_str(), 0, 0), 0);
  ASSERT_EQ(symlink(rootOnly.c_str(), (data + "/logs").c_str()), 0);
  EXPECT_EQ(startEngine(t.path() + "/state.json", proxy, nets), "started");
  EXPECT_FALSE(fs::is_symlink(data + "/logs"));
  EXPECT_NE(tryReadFile(data + "/logs/tarnwick.log").value_or("").find("строка журнала"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(rootOnly));
}

// The log quotes the user's servers and addresses: like every record it is the user's alone,
// also one an earlier build left readable to others.
TEST(EngineStart, TheLogIsReadableByTheUserAlone) {
  testsupport::TempDir t;
  const std::string data = t.path() + "/data";
  testsupport::ScopedEnv dir("TARNWICK_DATA_DIR", data);
  auto proxy = std::make_shared<MemorySettings>();
  CountingNets nets;
  const mode_t umaskBefore = umask(022);
  auto mode = [&] {
    struct stat st {};
    return stat((data + "/logs/tarnwick.log").c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(startEngine(t.path() + "/state.json", proxy, nets), "started");
  EXPECT_EQ(mode(), 0600u) << "a new log";
  ASSERT_EQ(chmod((data + "/logs/tarnwick.log").c_str(), 0644), 0);
  EXPECT_EQ(startEngine(t.path() + "/state.json", proxy, nets), "started");
  EXPECT_EQ(mode(), 0600u) << "a log an earlier build made";
  umask(umaskBefore);
}

}  // namespace
}  // namespace tw::engine
