// The allowed programs of the kill switches, as cgroups: one cgroup per allowed executable, and a
// classifier that moves every process running that executable into it (when the cgroup is made,
// and at every exec after) and moves a process out again when it execs anything else. Rules match
// a socket by the cgroup its process was in when the socket was made. Only the processes in the
// network namespace of the thread that asked for the cgroup are moved: the rules govern no other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/fd.h"
#include "util/result.h"

namespace tw::killswitch {

struct ProgramsOptions {
  // A cgroup2 mount; empty for the first one the mounts show, or a mount of the process's own
  // when they show none.
  std::string cgroupRoot;
  std::string group;  // the folder under it that holds the programs' cgroups; never empty
};

// An allowed program's cgroup as a rule matches it: the cgroup's id and its depth below the root
// of the cgroup namespace.
struct ProgramGroup {
  uint64_t id = 0;
  uint32_t level = 0;
};

// The canonical path of an executable that may be allowed: an absolute path to a regular file with
// an execute bit, not a symbolic link; the checks are made on the opened file.
// "программа <path>: <reason>" otherwise.
Result<std::string> CheckProgram(const std::string& path);

class Programs {
 public:
  // Open on the thread whose network namespace is the machine's own: the exec events come only
  // there. Elsewhere, or where the kernel gives none, the processes are looked over every 100 ms.
  static Result<std::unique_ptr<Programs>> Open(const ProgramsOptions& options);
  // The cgroups outlive it while leases hold them.
  ~Programs();
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;

  // A hold on one program's cgroup; the last hold to go moves the processes back to the cgroups
  // they came from and removes the cgroup.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();
    const ProgramGroup& group() const { return group_; }

   private:
    friend class Programs;
    struct State;
    Lease(std::shared_ptr<State> state, std::string path, ProgramGroup group);
    void release();
    std::shared_ptr<State> state_;
    std::string path_;
    ProgramGroup group_;
  };

  // Makes (or shares) the cgroup of the program at the canonical path (see CheckProgram) and moves
  // the processes running it in before it returns.
  Result<Lease> hold(const std::string& path);
  // The "cgroup.procs" of the program's cgroup, open for writing, while a lease holds it (by the
  // canonical path); none otherwise. A process that writes "0" to it moves itself in.
  UniqueFd procsOf(const std::string& path) const;
  // Returns once every exec that happened before the call has been classified.
  void sync();
  // True when exec events drive the classifier; false when it looks over the processes.
  bool watchesExecs() const;

 private:
  explicit Programs(std::shared_ptr<Lease::State> state);
  std::shared_ptr<Lease::State> state_;
};

}  // namespace tw::killswitch
