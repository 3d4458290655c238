// Shared parts of the system-proxy tests: settings kept in memory that can be made to fail,
// safety nets that only count, and the key-file GSettings store in a private config folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sysproxy/restore.h"
#include "sysproxy/sysproxy.h"

namespace tw::sysproxy::testing {

class MemorySettings final : public Settings {
 public:
  State state;
  std::optional<Error> readError, writeError;
  int writes = 0;

  Result<State> read() override {
    if (readError) return *readError;
    return state;
  }
  Status write(const State& s) override {
    if (writeError) return *writeError;
    ++writes;
    state = s;
    return okStatus();
  }
};

// Counts what the restorer asks of the safety nets.
struct CountingNets {
  int runOnceSet = 0, runOnceCleared = 0, watchersStarted = 0;
  bool runOnce = false;  // the entry exists now
  Nets nets() {
    return Nets{[this] { ++runOnceSet, runOnce = true; },
                [this] { ++runOnceCleared, runOnce = false; }, [this] { ++watchersStarted; }};
  }
};

// A user's own manual proxy, with every key the program changes set to something of theirs.
State UsersManualProxy();

// Points GSETTINGS_BACKEND at the key-file store under a config folder of this test process
// (GLib reads both once per process, so every test of the process shares it); returns the
// config folder. Each test writes the state it starts from.
const std::string& KeyfileConfigHome();

// `gsettings get <schema> <key>` in a child process, without the trailing line feed.
std::string GsettingsGet(const std::string& schema, const std::string& key);

// The settings as a fresh run of the program reads them ("<program> read" prints them as JSON):
// this process's store does not see what other processes write later.
State StoredState(const std::string& program);

// The watcher process guarding the program with that pid (it has started by the time the
// program's proxy is applied), or 0.
int WatcherOf(const std::string& programPid);

}  // namespace tw::sysproxy::testing
