// Detached processes (setsid and a double fork), waiting on a process through a pidfd, the
// program's own path and the file manager.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "desktop/process.h"
#include "util/syserr.h"
#include "util/text.h"

namespace tw::desktop {
namespace {

using Clock = std::chrono::steady_clock;

std::string readExeLink() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Captured while the program starts, before anything can rename the file.
[[maybe_unused]] const bool kExeCaptured = !exePath().empty();

int pidfdOpen(int pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Polls the pidfd until it is readable (the process has ended) or the time-out passes.
bool pollEnded(int pidfd, std::chrono::milliseconds timeout) {
  if (pidfd < 0) return true;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int ms = -1;
    if (timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT_MAX)));
    }
    pollfd p{pidfd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool readAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Runs in the grandchild after fork: only async-signal-safe calls from here on.
[[noreturn]] void execDetached(char* const* argv, int devnull, int goFd, int reportFd) {
  char go = 0;
  // Wait until the parent holds a pidfd of this process; without its word, do not run.
  if (read(goFd, &go, 1) != 1 || go != 'g') _exit(127);
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  // Descriptors the program left inheritable must not leak into a process that outlives it.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  execv(argv[0], argv);
  int err = errno;
  ssize_t ignored = write(reportFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

const std::string& exePath() {
  static const std::string path = readExeLink();
  return path;
}

DetachedProcess::DetachedProcess(DetachedProcess&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_) {
  o.pid_ = 0;
  o.pidfd_ = -1;
}

DetachedProcess& DetachedProcess::operator=(DetachedProcess&& o) noexcept {
  if (this != &o) {
    closeFd(pidfd_);
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    o.pid_ = 0;
    o.pidfd_ = -1;
  }
  return *this;
}

DetachedProcess::~DetachedProcess() {
  closeFd(pidfd_);
}

bool DetachedProcess::wait(std::chrono::milliseconds timeout) const {
  return pollEnded(pidfd_, timeout);
}

bool DetachedProcess::kill() const {
  if (pidfd_ < 0) return false;
  return syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
}

Result<DetachedProcess> StartDetached(const std::string& program,
                                      const std::vector<std::string>& args) {
  std::string context = "не удалось запустить " + program;
  if (program.empty()) return Error(context + ": не указана программа");
  // Everything the children use is made before fork.
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  int report[2], go[2];
  if (pipe2(report, O_CLOEXEC) != 0) return sysError(context, errno);
  if (pipe2(go, O_CLOEXEC) != 0) {
    int err = errno;
    close(report[0]);
    close(report[1]);
    return sysError(context, err);
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t middle = devnull < 0 ? -1 : fork();
  if (middle == 0) {
    setsid();
    pid_t child = fork();
    if (child == 0) execDetached(argv.data(), devnull, go[0], report[1]);
    ssize_t ignored = write(report[1], &child, sizeof child);
    (void)ignored;
    _exit(child < 0 ? 1 : 0);
  }
  int forkErr = errno;
  closeFd(report[1]);
  closeFd(go[0]);
  closeFd(devnull);
  if (middle < 0) {
    closeFd(report[0]);
    closeFd(go[1]);
    return sysError(context, forkErr);
  }
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  pid_t child = -1;
  int pidfd = -1;
  if (readAll(report[0], &child, sizeof child) && child > 0) pidfd = pidfdOpen(child);
  int openErr = errno;
  if (pidfd >= 0) {
    ssize_t ignored = write(go[1], "g", 1);
    (void)ignored;
  }
  closeFd(go[1]);  // without the word the child ends without running anything
  if (child <= 0) {
    closeFd(report[0]);
    return Error(context + ": не удалось создать процесс");
  }
  if (pidfd < 0) {
    closeFd(report[0]);
    return sysError(context, openErr);
  }
  int execErr = 0;
  bool failed = readAll(report[0], &execErr, sizeof execErr);
  closeFd(report[0]);
  if (failed) {
    close(pidfd);
    return sysError(context, execErr);
  }
  return DetachedProcess(child, pidfd);
}

void WaitPidExit(int pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return;
  int fd = pidfdOpen(pid);
  if (fd < 0) return;
  pollEnded(fd, timeout);
  close(fd);
}

namespace {

std::string findInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path && *path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

void OpenPath(const std::string& path) {
  std::string opener = findInPath("xdg-open");
  if (opener.empty() || path.empty()) return;
  std::error_code ec;
  // An absolute path can never be read as an option of the opener.
  std::string target = std::filesystem::absolute(path, ec).string();
  if (ec) return;
  (void)StartDetached(opener, {target});
}

}  // namespace tw::desktop
