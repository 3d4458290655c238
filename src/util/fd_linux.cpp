/*
 * Closes descriptors, makes pipes, and blocks SIGPIPE for a scope; a shield must be destroyed on
 * the thread that built it, since signal masks belong to threads.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "util/fd.h"

namespace tw {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool makePipe(UniqueFd& read, UniqueFd& write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read.reset(fds[0]);
  write.reset(fds[1]);
  return true;
}

namespace {

sigset_t sigpipeOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool sigpipePending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeShield::SigpipeShield() {
  const sigset_t pipe = sigpipeOnly();
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  // One already pending is not this object's to swallow, so the destructor then leaves it.
  pendingBefore_ = sigpipePending();
}

SigpipeShield::~SigpipeShield() {
  // A SIGPIPE raised meanwhile waits, blocked: taken here, it never reaches the program.
  if (!pendingBefore_ && sigpipePending()) {
    const sigset_t pipe = sigpipeOnly();
    // A zero timeout polls: with nothing to take, the call fails with EAGAIN and the loop ends.
    const timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  // Comes last, since unblocking while the signal is still pending would deliver it.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace tw
