// The desktop entries of a process with no home folder: neither $HOME nor an entry in the user
// database. Only root can become such a user, in a child of the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "appdir/xdg.h"
#include "desktop/entries_internal.h"
#include "support/support.h"
#include "support/users.h"

namespace tw::desktop {
namespace {

// The entries' paths as a process of that uid works them out, one per line.
std::string pathsAs(uid_t uid) {
  return testsupport::AsUser(
      uid,
      [] {
        for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"}) unsetenv(v);
      },
      [] {
        Identity id{"Name", "Run", "scheme", "/opt/prog"};
        return autostartPath(id.runValue) + "\n" + schemeEntryPath(id) + "\n" + mimeappsPath() +
               "\n" + appdir::DataHome() + "\n";
      });
}

TEST(XdgFolders, NoHomeFallsBackLikeTheDataFolderAndNeverToTheRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "тест требует прав root";
  const uid_t uid = testsupport::UnusedUid(43210);
  const std::string own = "/tmp/tarnwick-" + std::to_string(uid);
  EXPECT_EQ(pathsAs(uid), own + "/autostart/Run.desktop\n" + own +
                              "/applications/scheme-link.desktop\n" + own + "/mimeapps.list\n" +
                              own + "\n");
}

}  // namespace
}  // namespace tw::desktop
