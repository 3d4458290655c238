// The single-instance lock and the forwarding socket, with real processes of other users where
// the peer checks matter.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "appdir/texts.h"
#include "desktop/desktop_fixture.h"
#include "desktop/instance.h"
#include "desktop/texts.h"
#include "util/context.h"

namespace tw::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;

constexpr const char* kId = "app.tarnwick.desktop.test";
constexpr uid_t kNobody = 65534;

// Collects what later launches hand over.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> launches;
  InstanceServer::OnLaunch callback() {
    return [this](std::vector<std::string> args) {
      std::lock_guard lock(mu);
      launches.push_back(std::move(args));
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return launches.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return launches.size();
  }
};

std::string socketPath(const PrivateHome& home) {
  return home.runtime() + "/" + kId + ".sock";
}

// A client that connects to the socket and then does only what the test makes it do.
int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the other end sends before it closes; "timeout" when it does neither in a long while.
std::string answerOf(int fd) {
  std::string got;
  char buf[64];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30'000) != 1) return "timeout";
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(Instance, OneHolderAndForwardedArguments) {
  PrivateHome home;
  EXPECT_FALSE(InstanceRunning(kId));
  Inbox inbox;
  auto first = InstanceServer::claim(kId, inbox.callback());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);
  EXPECT_TRUE(InstanceRunning(kId));
  EXPECT_FALSE(InstanceRunning("app.tarnwick.desktop.other"));

  // A second claim finds the lock taken.
  auto second = InstanceServer::claim(kId, inbox.callback());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);

  std::vector<std::string> args{"tarnwick://add/https://panel.example/s?a=1&b=2", "", "два слова",
                                "--autostart"};
  ASSERT_TRUE(ForwardToInstance(kId, args).ok());
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.launches[0], args);
  ASSERT_TRUE(ForwardToInstance(kId, {}).ok());
  ASSERT_TRUE(inbox.waitFor(2));
  EXPECT_TRUE(inbox.launches[1].empty());

  struct stat st {};
  ASSERT_EQ(stat((home.runtime() + "/" + kId + ".sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // The first instance ends: the lock is free, nobody listens, a new instance can start.
  first->reset();
  EXPECT_FALSE(InstanceRunning(kId));
  EXPECT_FALSE(ForwardToInstance(kId, {"x"}).ok());
  auto third = InstanceServer::claim(kId, inbox.callback());
  ASSERT_TRUE(third && *third);
  ASSERT_TRUE(ForwardToInstance(kId, {"again"}).ok());
  ASSERT_TRUE(inbox.waitFor(3));
  EXPECT_EQ(inbox.launches[2], std::vector<std::string>{"again"});
}

TEST(Instance, LockOfAnotherProcessAndAStaleSocket) {
  PrivateHome home;
  // A crashed run leaves its socket file behind; the lock went with the process.
  writeFile(home.runtime() + "/" + kId + ".sock", "");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t other = fork();
  if (other == 0) {
    auto s = InstanceServer::claim(kId, nullptr);
    char ok = s && *s ? 'y' : 'n';
    (void)!write(fds[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(fds[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  EXPECT_TRUE(InstanceRunning(kId));
  auto mine = InstanceServer::claim(kId, nullptr);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, nullptr);
  EXPECT_TRUE(ForwardToInstance(kId, {"hello"}).ok());
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  // The lock went with the process that held it.
  EXPECT_FALSE(InstanceRunning(kId));
  auto after = InstanceServer::claim(kId, nullptr);
  ASSERT_TRUE(after);
  EXPECT_NE(*after, nullptr);
  close(fds[0]);
  close(fds[1]);
}

// A later launch asks whether an instance runs while the first one is still claiming the lock:
// the question must never be the reason the first one is turned away.
TEST(Instance, ClaimsSucceedWhileAnotherProcessAsks) {
  PrivateHome home;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t asker = fork();
  if (asker == 0) {
    InstanceRunning(kId);
    (void)!write(ready[1], "r", 1);
    for (;;) InstanceRunning(kId);
  }
  char r = 0;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  int refused = 0, failed = 0;
  for (int i = 0; i < 2000; ++i) {
    auto s = InstanceServer::claim(kId, nullptr);
    if (!s) ++failed;
    if (s && !*s) ++refused;
  }
  kill(asker, SIGKILL);
  waitpid(asker, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(refused, 0) << "claims refused with no instance running";
}

TEST(Instance, SilentOrOversizedClientsHoldUpNoOtherLaunch) {
  PrivateHome home;
  Inbox inbox;
  auto server = InstanceServer::claim(kId, inbox.callback());
  ASSERT_TRUE(server && *server);
  // Two of them: served one after the other, they would outlast a launch's own time limit.
  int silent[2] = {connectTo(socketPath(home)), connectTo(socketPath(home))};
  ASSERT_GE(silent[0], 0);
  ASSERT_GE(silent[1], 0);

  // A launch while the silent clients still hold their connections open.
  auto st = ForwardToInstance(kId, {"--second"});
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.launches[0], std::vector<std::string>{"--second"});

  // More than a launch may carry is taken for nothing, and the next launch still arrives.
  EXPECT_FALSE(ForwardToInstance(kId, {std::string(100 * 1024, 'x')}).ok());
  ASSERT_TRUE(ForwardToInstance(kId, {"--third"}).ok());
  ASSERT_TRUE(inbox.waitFor(2));
  EXPECT_EQ(inbox.launches[1], std::vector<std::string>{"--third"});

  // The silent clients are dropped at their time limit, without an answer and without a launch.
  for (int fd : silent) {
    EXPECT_EQ(answerOf(fd), "");
    close(fd);
  }

  // Closing the instance wakes a connection still waiting for its arguments.
  int waiting = connectTo(socketPath(home));
  ASSERT_GE(waiting, 0);
  server->reset();
  EXPECT_EQ(answerOf(waiting), "");
  close(waiting);
  EXPECT_EQ(inbox.count(), 2u);
}

// A program that listens where the instance should and never answers.
TEST(Instance, AnInstanceThatNeverAnswersIsADeadline) {
  PrivateHome home;
  std::string path = socketPath(home);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto st = ForwardToInstance(kId, {"x"});
  close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kDeadlineCode)) << st.error().code();
  EXPECT_EQ(st.error().text(), "передача запущенной программе: истекло время ожидания");
}

TEST(Instance, WithoutRuntimeFolderUsesAPrivateTemporaryFolder) {
  PrivateHome home;
  unsetenv("XDG_RUNTIME_DIR");
  setEnv("TMPDIR", home.root());
  auto dir = instanceDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, home.root() + "/tarnwick-" + std::to_string(geteuid()));
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder someone else could write to is not used.
  chmod(dir->c_str(), 0777);
  EXPECT_FALSE(instanceDir());
  EXPECT_FALSE(InstanceRunning(kId));
  EXPECT_FALSE(InstanceServer::claim(kId, nullptr));
  unsetenv("TMPDIR");
}

// The runtime folder is taken only as the data folder is: the user's own and written by no one
// else. The refusal names the folder, and nothing claims or forwards through it.
TEST(Instance, ARuntimeFolderOthersMayWriteIsRefusedByName) {
  PrivateHome home;
  chmod(home.runtime().c_str(), 0777);
  auto dir = instanceDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(),
            appdir::texts::folderForeign(texts::instanceFolder(home.runtime())));
  auto claimed = InstanceServer::claim(kId, nullptr);
  ASSERT_FALSE(claimed);
  EXPECT_NE(claimed.error().text().find(home.runtime()), std::string::npos);
  EXPECT_FALSE(ForwardToInstance(kId, {"x"}).ok());
  EXPECT_FALSE(fs::exists(home.runtime() + "/" + kId + ".lock"));
}

TEST(Instance, WireForm) {
  EXPECT_EQ(decodeArgs(encodeArgs({"a", "", "b c"})), (std::vector<std::string>{"a", "", "b c"}));
  EXPECT_EQ(encodeArgs({std::string("x\0y", 3)}), std::string("x\0", 2));
  EXPECT_EQ(decodeArgs(std::string("a\0tail", 6)), std::vector<std::string>{"a"});
  EXPECT_TRUE(decodeArgs("").empty());
}

// Runs fn in a child process as another user; its exit status.
template <class F>
int asNobody(F fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Instance, PeersOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: another user's process needs root to make";
  PrivateHome home;
  // Open the way to the socket and the socket itself to everyone, so only the peer checks stand
  // in the way; the folder stays written by its owner alone, as it must be to be used at all.
  chmod(home.root().c_str(), 0755);
  chmod(home.runtime().c_str(), 0711);
  Inbox inbox;
  auto server = InstanceServer::claim(kId, inbox.callback());
  ASSERT_TRUE(server && *server);
  std::string sock = home.runtime() + "/" + kId + ".sock";
  chmod(sock.c_str(), 0777);

  // Another user talks to the socket directly: the instance takes nothing from it.
  int rc = asNobody([&] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    std::string wire = encodeArgs({"tarnwick://add/https://evil.example/s"});
    (void)!send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char c;
    return read(fd, &c, 1) <= 0 ? 0 : 3;  // closed without an answer
  });
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(ForwardToInstance(kId, {"mine"}).ok());
  // The other user's connection was closed unread before its client returned, so by now it
  // can no longer become a launch.
  ASSERT_TRUE(inbox.waitFor(1));
  ASSERT_EQ(inbox.count(), 1u);
  EXPECT_EQ(inbox.launches[0], std::vector<std::string>{"mine"});
  server->reset();

  // Another user's program listens where ours should (its socket moved there, as only a writer
  // of the folder could): nothing is handed to it.
  const std::string theirs = home.root() + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
  const std::string planted = theirs + "/fake.sock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t fake = fork();
  if (fake == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, planted.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
      _exit(1);
    }
    chmod(planted.c_str(), 0777);
    (void)!write(ready[1], "r", 1);
    int c = accept(fd, nullptr, nullptr);
    char buf[256];
    ssize_t n = read(c, buf, sizeof buf);
    _exit(n > 0 ? 2 : 0);
  }
  char r = 0;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  ASSERT_EQ(rename(planted.c_str(), sock.c_str()), 0);
  auto st = ForwardToInstance(kId, {"tarnwick://add/https://panel.example/secret-key"});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("другому пользователю"), std::string::npos) << st.error().text();
  int status = 0;
  waitpid(fake, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fake instance read arguments";
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace tw::desktop
