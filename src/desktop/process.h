// The program's own executable, processes that outlive the program, waiting for a process by
// its id, and opening a folder in the file manager.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace tw::desktop {

// The path of the running executable with symbolic links resolved, as it was when the program
// started: a self-update renames the running file later, and the kernel's view follows the
// rename. Empty when it could not be found.
const std::string& exePath();

// A process started by StartDetached. It is not our child (it belongs to no session of ours
// and gets no death signal), so its exit status is not known; it can be waited for and killed
// through a process file descriptor that names exactly this process.
class DetachedProcess {
 public:
  DetachedProcess() = default;
  DetachedProcess(DetachedProcess&& o) noexcept;
  DetachedProcess& operator=(DetachedProcess&& o) noexcept;
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;
  ~DetachedProcess() = default;

  int pid() const { return pid_; }
  // Waits until the process has ended or the time-out has passed (zero or less: no limit);
  // true when it has ended.
  bool wait(std::chrono::milliseconds timeout) const;
  bool running() const { return !wait(std::chrono::milliseconds(1)); }
  // Sends SIGKILL; false when the process is gone already or the signal cannot be sent.
  bool kill() const;

 private:
  // Only StartDetached takes a process and its descriptor over: an object made from any other
  // pid and descriptor would wait on and kill whatever they name.
  friend Result<DetachedProcess> StartDetached(const std::string& program,
                                               const std::vector<std::string>& args);
  DetachedProcess(int pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  int pid_ = 0;
  UniqueFd pidfd_;
};

// Starts the program (a path, not looked up in PATH) with the arguments in a session of its
// own, with standard input and output on /dev/null and default signal handling, so that it
// outlives the program. An error when the program cannot be run.
Result<DetachedProcess> StartDetached(const std::string& program,
                                      const std::vector<std::string>& args);

// Returns when the process with that id has ended or the time-out has passed (zero or less:
// no limit); at once when there is no such process (pid 0 included).
void WaitPidExit(int pid, std::chrono::milliseconds timeout);

// Opens the folder or file in the user's file manager ("xdg-open") without waiting; failures
// are ignored.
void OpenPath(const std::string& path);

}  // namespace tw::desktop
