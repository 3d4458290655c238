/*
 * Runs the command from a thread of its own: loop() starts it, waits for its end and starts it
 * again, until it exits with 0, cannot be forked or the destructor stops it. mu_ guards the state
 * shared with the test's threads.
 */
#include "guardsvc/manager.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw::guardsvc::test {

FakeServiceManager::FakeServiceManager(std::vector<std::string> argv, std::string notifyPath)
    : argv_(std::move(argv)), notify_(std::move(notifyPath)) {
  thread_ = std::thread([this] { loop(); });
}

FakeServiceManager::~FakeServiceManager() {
  {
    // stopping_ is set under the lock loop() starts under, so no run begins after this; pid_ is 0
    // between runs, and kill(0) would hit the test's own process group.
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  thread_.join();
}

pid_t FakeServiceManager::start() {
  std::vector<std::string> env = {"NOTIFY_SOCKET=" + notify_.path(), "PATH=/usr/bin:/bin"};
  std::vector<char*> args, envp;
  for (const auto& a : argv_) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would trigger no signal, so the child checks and
    // leaves.
    if (::getppid() != parent) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void FakeServiceManager::loop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      pid_ = start();
      ++starts_;
      if (pid_ < 0) return;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    exits_.push_back(code);
    pid_ = 0;
    if (code == 0 || stopping_) return;
  }
}

int FakeServiceManager::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

pid_t FakeServiceManager::pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

std::vector<int> FakeServiceManager::exits() const {
  std::lock_guard lock(mu_);
  return exits_;
}

}  // namespace tw::guardsvc::test
