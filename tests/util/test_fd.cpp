// The SIGPIPE shield on real sockets: without it, each of these writes would end the test
// program.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "util/fd.h"

namespace tw {
namespace {

bool sigpipeBlocked() {
  sigset_t now;
  // With a null set nothing is changed; the call only reads the thread's mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGPIPE) == 1;
}

bool sigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// A connection whose far end is already closed.
UniqueFd orphanedEnd() {
  int fds[2];
  // An empty descriptor on failure makes the caller's ASSERT_TRUE stop the test before any write.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return UniqueFd();
  ::close(fds[1]);
  return UniqueFd(fds[0]);
}

TEST(SigpipeShield, AWriteToAClosedPeerFailsAndTheSignalIsTakenAway) {
  UniqueFd end = orphanedEnd();
  ASSERT_TRUE(end);
  // The signal must start out unblocked, or the check at the end could not show that the shield
  // put the mask back.
  ASSERT_FALSE(sigpipeBlocked());
  {
    SigpipeShield shield;
    for (int i = 0; i < 3; ++i) {
      errno = 0;
      EXPECT_EQ(::write(end.get(), "x", 1), -1);
      EXPECT_EQ(errno, EPIPE);
    }
  }
  EXPECT_FALSE(sigpipePending());
  EXPECT_FALSE(sigpipeBlocked()) << "the thread's mask is put back";
}

TEST(SigpipeShield, KeepsTheMaskOfAThreadThatBlockedTheSignalItself) {
  // Runs on a thread of its own, so the blocked signal does not stay in the mask of the thread
  // that runs the other tests.
  std::thread([] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    UniqueFd end = orphanedEnd();
    {
      SigpipeShield shield;
      EXPECT_EQ(::write(end.get(), "x", 1), -1);
    }
    // The shield must put back the mask it found, not simply unblock the signal, and must still
    // take away the signal its write raised.
    EXPECT_TRUE(sigpipeBlocked());
    EXPECT_FALSE(sigpipePending());
  }).join();
}

}  // namespace
}  // namespace tw
