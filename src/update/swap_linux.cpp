// The swap's file and process calls on Linux: the own image through /proc/self/exe, flock as
// the supervisor's hold on "<exe>.old", hard links for a gapless swap, and the supervisor as
// subreaper of the build it starts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "update/swap_os.h"
#include "update/texts.h"
#include "util/syserr.h"

namespace tw::update::os {

namespace {

Status writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return sysError(texts::cannotWrite(path), errno);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status copyBody(int in, const std::string& from, int out, const std::string& to) {
  char buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t r = ::pread(in, buf, sizeof buf, at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sysError(from, errno);
    if (r == 0) return {};
    TW_TRY(writeAll(out, buf, static_cast<size_t>(r), to));
    at += r;
  }
}

}  // namespace

Result<UniqueFd> openOwnImage() {
  UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError(texts::kNoOwnPath, errno);
  // Shared: a second supervisor of the same file (there is none) would not be shut out.
  while (::flock(fd.get(), LOCK_SH) != 0)
    if (errno != EINTR) return sysError(texts::kNoOwnPath, errno);
  return fd;
}

Status copyFrom(int fd, const std::string& from, const std::string& to) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!out) return sysError(texts::cannotWrite(to), errno);
  Status st = copyBody(fd, from, out.get(), to);
  if (st.ok() && ::fsync(out.get()) != 0) st = sysError(texts::cannotWrite(to), errno);
  if (st.ok() && ::close(out.release()) != 0) st = sysError(texts::cannotWrite(to), errno);
  // The mode asked for at creation is cut by the umask; a program must stay runnable.
  if (st.ok() && ::chmod(to.c_str(), 0755) != 0) st = sysError(texts::cannotWrite(to), errno);
  if (!st.ok()) ::unlink(to.c_str());
  return st;
}

Removal removeUnlessLocked(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return Removal::Gone;
    // A link or an unreadable file holds no supervisor's lock.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? Removal::Gone : Removal::Failed;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? Removal::Busy : Removal::Failed;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? Removal::Gone : Removal::Failed;
}

Status keepAs(const std::string& path, const std::string& alias) {
  if (::link(path.c_str(), alias.c_str()) != 0) return sysError(alias, errno);
  return {};
}

void adoptDetachedChildren() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

std::string reapStatus(int pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return texts::kExitUnknown;
  if (WIFEXITED(status)) return texts::exitCode(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return texts::exitSignal(WTERMSIG(status));
  return texts::kExitUnknown;
}

}  // namespace tw::update::os
