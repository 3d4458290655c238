// Shared parts of the system-proxy tests: settings kept in memory that can be made to fail,
// safety nets that only count, and the key-file GSettings store in a private config folder.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/scale.h"
#include "sysproxy/restore.h"
#include "sysproxy/sysproxy.h"

namespace tw::sysproxy {
// States in test failures as the JSON the record holds.
void PrintTo(const State& s, std::ostream* os);
}  // namespace tw::sysproxy

namespace tw::sysproxy::testing {

using testsupport::kHangScale;
inline constexpr std::chrono::seconds HangGuard(std::chrono::seconds plain) {
  return plain * kHangScale;
}

class MemorySettings final : public Settings {
 public:
  State state;
  std::optional<Error> readError, writeError;
  int writes = 0;
  // The next writes that fail, each having changed the HTTP and SOCKS entries first, as a
  // writer that sets key after key and stops at a locked one would leave them; then the next
  // ones that fail changing nothing.
  int tornWrites = 0, failedWrites = 0;

  Result<State> read() override {
    if (readError) return *readError;
    return state;
  }
  Status write(const State& s) override {
    if (writeError) return *writeError;
    if (tornWrites > 0) {
      --tornWrites;
      state.http = s.http;
      state.socks = s.socks;
      return Error("ключ https заблокирован");
    }
    if (failedWrites > 0) {
      --failedWrites;
      return Error("хранилище недоступно");
    }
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

// The crash loop: runs times, over the user's own settings (another one each run), the program
// (argv; it prints "applied <pid>" once the desktop points at it, and offers "--restore-proxy"
// and "read" as the program does) is killed with SIGKILL at a random moment between the writing
// of its record in dataDir (just before the desktop's settings are written) and a little after
// "applied": before the watcher starts, while the settings are written, or after. Once every
// process of the program (its watcher too) has ended, a record still there is what the next
// logon's entry finds, so "--restore-proxy" runs. Every run must end with the user's own
// settings and no record.
void KillLoop(const std::vector<std::string>& argv, const std::string& dataDir, int runs);

}  // namespace tw::sysproxy::testing
