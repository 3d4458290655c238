// What a benchmark does with the programs it starts under the window tests' X session: the
// start waited for, their resident memory and their children.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/xsession.h"
#include "peer.h"

namespace tw::bench {

// Starts the program and waits for its line; false when it never came. With ms, the time from
// the start to the line, the kill after it left out; with once, called with the process's id
// when the line came, before the kill.
inline bool startUntil(const std::vector<std::string>& argv, const hosttest::Env& env,
                       const std::string& line, double* ms = nullptr,
                       const std::function<void(pid_t)>& once = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  hosttest::Program p(argv, env);
  const bool seen = p.started() && p.next(line).has_value();
  if (ms) *ms = msSince(start);
  if (seen && once) once(p.pid());
  p.kill(SIGKILL);
  p.wait();
  return seen;
}

// Mebibytes of resident memory of the process.
inline double residentMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// /proc/<pid>/stat cut in two: the command name, and the fields after it (state first); false
// when the process is gone. The name is in parentheses and may hold both, so the last ")" ends it.
inline bool readStat(pid_t pid, std::string* name, std::istringstream* rest) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  *name = text.substr(open + 1, close - open - 1);
  rest->str(text.substr(close + 2));
  return true;
}

// The processes whose parent is pid, by their command name.
inline std::multimap<std::string, pid_t> childrenOf(pid_t pid) {
  std::multimap<std::string, pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t child = std::atoi(e->d_name);
    std::string name, st;
    std::istringstream rest;
    if (child <= 0 || !readStat(child, &name, &rest)) continue;
    pid_t parent = 0;
    rest >> st >> parent;
    if (parent == pid) out.emplace(name, child);
  }
  closedir(proc);
  return out;
}

// The processor time of the process, user and system, in clock ticks; 0 when it is gone.
inline long cpuTicks(pid_t pid) {
  std::string name, field;
  std::istringstream rest;
  if (!readStat(pid, &name, &rest)) return 0;
  // After the name: state, then 10 fields up to utime and stime.
  for (int i = 0; i < 11; ++i) rest >> field;
  long user = 0, system = 0;
  rest >> user >> system;
  return user + system;
}

// The resident memory of the processes the program started, summed by kind into counters
// "<kind>_rss_mb": "web_process", "network_process", else the command name.
inline void countChildrenMemory(benchmark::State& state, pid_t parent) {
  // Command names are cut at 15 bytes: "WebKitWebProces", "WebKitNetworkPr".
  for (const auto& [name, pid] : childrenOf(parent)) {
    const std::string kind = name.rfind("WebKitWeb", 0) == 0       ? "web_process"
                             : name.rfind("WebKitNetwork", 0) == 0 ? "network_process"
                                                                   : name;
    state.counters[kind + "_rss_mb"] += residentMb(pid);
  }
}

}  // namespace tw::bench
