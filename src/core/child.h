// A child process started from the spawner thread with its merged output on a pipe: the small
// operating-system surface under Process and TestConfig.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace tw::core {

// What a child is kept to from before its exec on. Everything is prepared by the caller; in the
// child only async-signal-safe calls run.
struct Confinement {
  // An open "cgroup.procs" of a cgroup v2 group: the child moves itself in before its exec, so
  // its first socket already belongs there. The descriptor stays the caller's. A move that fails
  // (the group went meanwhile) leaves the child where it was, not unstarted.
  int cgroupProcs = -1;
  // No set-uid file or file capability gives the program more than it starts with.
  bool noNewPrivs = false;
  // The only capabilities the program keeps (a bit per capability number), in every set: its
  // bounding set, so an exec cannot bring others back even for root, and the inheritable,
  // permitted and effective ones; the ambient set is emptied. None: as this program has them.
  std::optional<uint64_t> capabilities;
};

struct SpawnSpec {
  std::string exe;
  std::vector<std::string> args;  // after the program name
  std::string dir;                // working folder
  // Variables set (replacing inherited ones) on top of this program's environment, or, without
  // inheritEnv, the program's whole environment.
  std::vector<std::pair<std::string, std::string>> env;
  bool inheritEnv = true;
  // When set, the program is run from this open file (exe is then only its name) and the working
  // folder is this open folder, so nothing is looked up by path between a check of them and the
  // start. Both stay the caller's; the child gets neither descriptor.
  int exeFd = -1;
  int dirFd = -1;
  Confinement confine;
};

struct ExitStatus {
  int code = 0;
  int signal = 0;         // the signal that ended it, or 0
  std::string waitError;  // why the exit could not be read
  bool success() const { return code == 0 && signal == 0 && waitError.empty(); }
  // "exit status 23", "signal: killed", or the wait failure.
  std::string text() const;
};

class Child {
 public:
  // Starts the program; "запуск ядра: <reason>" when it cannot be started.
  static Result<std::unique_ptr<Child>> spawn(const SpawnSpec& spec);
  // Kills and reaps a child whose pump never ran.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Reads the merged output, handing every piece to onData, until the child has exited and its
  // output is drained; then reaps it. Output keeps being read even when onData ignores it, so
  // the child never blocks on a full pipe. Call once.
  ExitStatus pump(const std::function<void(std::string_view)>& onData);
  // SIGKILL to the child's process group; nothing once the child is reaped.
  void kill();

 private:
  // Only members can name the key, so only spawnHere makes a Child (through make_unique, which
  // needs the constructor public).
  struct Key {
    explicit Key() = default;
  };

 public:
  Child(Key, int pid, UniqueFd out, UniqueFd pidfd)
      : pid_(pid), out_(std::move(out)), pidfd_(std::move(pidfd)) {}

 private:
  // Starts the program; runs on the spawner thread only.
  static Result<std::unique_ptr<Child>> spawnHere(const SpawnSpec& spec);
  ExitStatus reap();
  int pid_;
  UniqueFd out_;
  UniqueFd pidfd_;
  std::mutex mu_;
  bool reaped_ = false;
};

}  // namespace tw::core
