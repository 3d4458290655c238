// The one owner of a file descriptor: whatever opens a descriptor hands it to a UniqueFd, so no
// path out of a function leaves it open.
#pragma once

#include <signal.h>

namespace tw {

// A file descriptor closed when its owner goes; -1 holds none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

// Both ends of a new pipe, close-on-exec; false (errno set) when it cannot be made.
bool makePipe(UniqueFd& read, UniqueFd& write);

// While it lives, a write on this thread to a connection the peer has closed fails with EPIPE
// instead of raising SIGPIPE, which would end the program. For writers that cannot pass
// MSG_NOSIGNAL themselves (a TLS library writing to its socket).
class SigpipeShield {
 public:
  SigpipeShield();
  ~SigpipeShield();
  SigpipeShield(const SigpipeShield&) = delete;
  SigpipeShield& operator=(const SigpipeShield&) = delete;

 private:
  sigset_t old_;
  bool pendingBefore_ = false;
};

}  // namespace tw
