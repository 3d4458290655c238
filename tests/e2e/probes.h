// What the whole-program test reads about the running program from the system: its processes
// and their resident memory, and the main loop's stalls it noted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tw::e2e {

// The live processes whose parent is pid (zombies left out).
std::vector<pid_t> ChildrenOf(pid_t pid);
// The first child of parent running the executable; 0 when none.
pid_t ChildRunning(pid_t parent, const std::string& exe);
// Every live process running the executable.
std::vector<pid_t> Running(const std::string& exe);
bool Alive(pid_t pid);

// Resident memory in KiB; 0 once the process is gone.
int64_t ResidentKiB(pid_t pid);

// The program's resident memory, its own and its children's apart.
struct Memory {
  int64_t own = 0;     // the program's process
  int64_t webkit = 0;  // WebKit's web, network and GPU processes
  int64_t others = 0;  // the rest (the core)
};
Memory MemoryOf(pid_t program);

// Milliseconds of CLOCK_MONOTONIC, the clock of the stall log's lines.
int64_t MonotonicMs();
// The longest stall of the log's lines within [from, to]; 0 when none was noted.
int64_t LongestStall(const std::string& log, int64_t from, int64_t to);

}  // namespace tw::e2e
