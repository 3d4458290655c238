// Detached processes (setsid and a double fork), waiting on a process through a pidfd, the
// program's own path and the file manager.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "desktop/process.h"
#include "desktop/texts.h"
#include "util/fd.h"
#include "util/preexec.h"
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

UniqueFd pidfdOpen(int pid) {
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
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
[[noreturn]] void execDetached(char* const* argv, const PreExec& pre, int devnull, int goFd,
                               int reportFd) {
  char go = 0;
  // Wait until the parent holds a pidfd of this process; without its word (the parent died
  // first), do not run.
  if (read(goFd, &go, 1) != 1 || go != 'g') _exit(127);
  // Descriptors the program left inheritable must not leak into a process that outlives it.
  int err = pre.run(devnull, devnull, devnull);
  if (err == 0) {
    execv(argv[0], argv);
    err = errno;
  }
  ssize_t ignored = write(reportFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

const std::string& exePath() {
  static const std::string path = readExeLink();
  return path;
}

DetachedProcess::DetachedProcess(DetachedProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)), pidfd_(std::move(o.pidfd_)) {}

DetachedProcess& DetachedProcess::operator=(DetachedProcess&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, 0);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

bool DetachedProcess::wait(std::chrono::milliseconds timeout) const {
  return pollEnded(pidfd_.get(), timeout);
}

bool DetachedProcess::kill() const {
  if (!pidfd_) return false;
  return syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0;
}

Result<DetachedProcess> StartDetached(const std::string& program,
                                      const std::vector<std::string>& args) {
  std::string context = texts::cannotStart(program);
  if (program.empty()) return Error(texts::under(context, texts::kNoProgram));
  // Everything the children use is made before fork.
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  const PreExec pre;
  UniqueFd reportR, reportW, goR, goW;
  if (!makePipe(reportR, reportW) || !makePipe(goR, goW)) return sysError(context, errno);
  UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  pid_t middle = !devnull ? -1 : fork();
  if (middle == 0) {
    // Only the parent may hold the go pipe's write end: once it is gone, the child's wait ends
    // with nothing read, so a child whose parent died exits instead of waiting for ever.
    goW.reset();
    reportR.reset();
    setsid();
    pid_t child = fork();
    if (child == 0) execDetached(argv.data(), pre, devnull.get(), goR.get(), reportW.get());
    ssize_t ignored = write(reportW.get(), &child, sizeof child);
    (void)ignored;
    _exit(child < 0 ? 1 : 0);
  }
  int forkErr = errno;
  reportW.reset();
  goR.reset();
  devnull.reset();
  if (middle < 0) return sysError(context, forkErr);
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  pid_t child = -1;
  UniqueFd pidfd;
  if (readAll(reportR.get(), &child, sizeof child) && child > 0) pidfd = pidfdOpen(child);
  int openErr = errno;
  if (pidfd) {
    ssize_t ignored = write(goW.get(), "g", 1);
    (void)ignored;
  }
  goW.reset();  // without the word the child ends without running anything
  if (child <= 0) return Error(texts::under(context, texts::kNoProcess));
  if (!pidfd) return sysError(context, openErr);
  int execErr = 0;
  if (readAll(reportR.get(), &execErr, sizeof execErr)) return sysError(context, execErr);
  return DetachedProcess(child, std::move(pidfd));
}

void WaitPidExit(int pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return;
  UniqueFd fd = pidfdOpen(pid);
  if (!fd) return;
  pollEnded(fd.get(), timeout);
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
