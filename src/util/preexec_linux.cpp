/*
 * Builds the environment and pointer array for an exec, and readies the child's descriptors and
 * signals. The constructor reads the limit in the parent, so that run makes only system calls on
 * values already stored.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/preexec.h"

#include <string_view>

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace tw {

std::vector<std::string> EnvironmentWith(const EnvVars& vars, bool inherit) {
  std::vector<std::string> out;
  for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
    const std::string_view entry(*e);
    // The '=' must follow the name directly, so setting PATH replaces "PATH=/bin" but leaves
    // "PATHEXT=x".
    const bool replaced = std::any_of(vars.begin(), vars.end(), [&](const auto& v) {
      return entry.size() > v.first.size() && entry[v.first.size()] == '=' &&
             entry.starts_with(v.first);
    });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> PointersOf(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  // These point into the strings' own storage; changing or resizing texts afterwards can leave
  // them dangling.
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

namespace {

// Marking one by one past a huge limit would take the child seconds; descriptors that high are
// not opened by this program.
constexpr rlim_t kMarkAtMost = 1 << 20;

void defaultSignals() noexcept {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // The call fails for SIGKILL and SIGSTOP, which cannot be changed, so results are ignored.
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
}

}  // namespace

// 1024 stands when the limit cannot be read.
PreExec::PreExec() : fdLimit_(1024) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
    fdLimit_ = int(rl.rlim_cur == RLIM_INFINITY ? kMarkAtMost : std::min(rl.rlim_cur, kMarkAtMost));
}

PreExec PreExec::withoutCloseRange() {
  PreExec p;
  p.closeRange_ = false;
  return p;
}

int PreExec::run(int in, int out, int err) const noexcept {
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) return errno;
  // The flag marks descriptors instead of closing them. A nonzero result falls back to the loop,
  // where fcntl merely fails on numbers that are not open.
  if (!closeRange_ || syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < fdLimit_; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  defaultSignals();
  return 0;
}

}  // namespace tw
