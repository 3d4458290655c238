// The desktop entries of a process with no home folder: neither $HOME nor an entry in the user
// database. Only root can become such a user, in a child of the test.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "appdir/xdg.h"
#include "desktop/entries_internal.h"

namespace tw::desktop {
namespace {

// The entries' paths as a process of that uid works them out, one per line.
std::string pathsAs(uid_t uid) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"}) unsetenv(v);
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    Identity id{"Name", "Run", "scheme", "/opt/prog"};
    std::string out = autostartPath(id.runValue) + "\n" + schemeEntryPath(id) + "\n" +
                      mimeappsPath() + "\n" + appdir::DataHome() + "\n";
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

TEST(XdgFolders, NoHomeFallsBackLikeTheDataFolderAndNeverToTheRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "тест требует прав root";
  uid_t uid = 43210;
  while (getpwuid(uid)) ++uid;
  const std::string own = "/tmp/tarnwick-" + std::to_string(uid);
  EXPECT_EQ(pathsAs(uid), own + "/autostart/Run.desktop\n" + own +
                              "/applications/scheme-link.desktop\n" + own + "/mimeapps.list\n" +
                              own + "\n");
}

}  // namespace
}  // namespace tw::desktop
