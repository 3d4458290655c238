/*
 * Answers questions about processes from /proc, read afresh on each call with no state kept in
 * between. The searches list the numeric folders, then filter them by parent, state or executable,
 * and the memory sums build on them. A process can end between the listing and a read, so a failed
 * read yields a default, not an error.
 */
#include "e2e/probes.h"

#include <signal.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/file.h"

namespace tw::e2e {

namespace {

struct Stat {
  char state = '?';
  pid_t parent = 0;
  std::string name;
};

Stat statOf(pid_t pid) {
  Stat s;
  const std::string text = tryReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The name may itself hold spaces and parentheses, so the last ')' ends it: "7 (a) b) S 1" gives
  // name "a) b", state S, parent 1.
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return s;
  s.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> s.state >> s.parent;
  return s;
}

std::vector<pid_t> allProcesses() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::string exeOf(pid_t pid) {
  std::error_code ec;
  // On failure the path is empty and matches no program. The link holds the resolved path, so a
  // caller's path through a symlink won't match.
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

}  // namespace

bool Alive(pid_t pid) {
  const char state = statOf(pid).state;
  // '?' means stat could not be read; a zombie keeps its entry until its parent reaps it.
  return state != '?' && state != 'Z' && state != 'X';
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t p : allProcesses())
    if (statOf(p).parent == pid && Alive(p)) out.push_back(p);
  return out;
}

pid_t ChildRunning(pid_t parent, const std::string& exe) {
  for (pid_t p : ChildrenOf(parent))
    if (exeOf(p) == exe) return p;
  return 0;
}

std::vector<pid_t> Running(const std::string& exe) {
  std::vector<pid_t> out;
  for (pid_t p : allProcesses())
    if (Alive(p) && exeOf(p) == exe) out.push_back(p);
  return out;
}

int64_t ResidentKiB(pid_t pid) {
  std::istringstream in(tryReadFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

Memory MemoryOf(pid_t program) {
  Memory m;
  m.own = ResidentKiB(program);
  // Direct children only: a grandchild's memory is in no sum.
  for (pid_t child : ChildrenOf(program)) {
    const int64_t kib = ResidentKiB(child);
    (statOf(child).name.rfind("WebKit", 0) == 0 ? m.webkit : m.others) += kib;
  }
  return m;
}

int64_t MonotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int64_t LongestStall(const std::string& log, int64_t from, int64_t to) {
  std::istringstream in(tryReadFile(log).value_or(""));
  int64_t longest = 0, at = 0, stall = 0;
  while (in >> at >> stall) {
    // A stall counts by its noted time, ends included: "100 40" and "250 90" within [100, 200]
    // give 40.
    if (at >= from && at <= to && stall > longest) longest = stall;
  }
  return longest;
}

}  // namespace tw::e2e
