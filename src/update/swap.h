// Installing a verified build in place of the running executable, with the previous build as the
// supervisor of the new one and a rollback when the new build does not come up.
//
// The swap keeps the previous build beside the executable as "<exe>.old" and starts it from
// there with "--supervise-update"; the new build takes the executable's name and is started by
// the supervisor with "--post-update". It confirms itself by writing its version into
// "update-ok" once its page is ready; without that mark in time, the supervisor puts its own
// build back (copied from its running image, so a deleted "<exe>.old" cannot stop it), keeps the
// failed one as "<exe>.failed", records the failure and starts the restored build with
// "--update-rollback". At no moment is the executable's name without a program behind it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"
#include "update/feed.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::update {

// Command-line flags of the hand-over.
inline constexpr std::string_view kSuperviseFlag = "--supervise-update";
inline constexpr std::string_view kPostUpdateFlag = "--post-update";
inline constexpr std::string_view kRollbackFlag = "--update-rollback";
inline constexpr std::string_view kReconnectFlag = "--reconnect";
inline constexpr std::string_view kGuardTokenFlag = "--update-guard=";
// Passed on by a forced reinstall of the build last rolled back: the run restored after it
// fails again does not force it a third time.
inline constexpr std::string_view kRetryFlag = "--update-retry";

std::string okMarker();      // "update-ok" in the data folder
std::string failedMarker();  // "update-failed.json" in the data folder

// Why a new build was rolled back, shown once by the restored build.
struct Failure {
  std::string version;
  std::string reason;
  bool operator==(const Failure&) const = default;
};
ojson::Value ToJson(const Failure& f);

// What the step before the swap decided: start the new build connected, and the update block's
// token it must end (empty: none).
struct Prepared {
  bool reconnect = false;
  std::string token;
};
// Runs once the new file is copied beside the executable and before anything is moved; its
// error ends the swap with nothing changed.
using Prepare = std::function<Result<Prepared>()>;

// A swap as the updater and the start-up swap call it: the new build's file, its version, the
// arguments to pass on and the optional prepare step. No error means the supervisor runs and the
// caller must end the process promptly.
using ApplyFn =
    std::function<Status(const std::string& newBuild, const std::string& version,
                         const std::vector<std::string>& passOn, const Prepare& prepare)>;

// The swap on the running program's own executable.
Status apply(const std::string& newBuild, const std::string& version,
             const std::vector<std::string>& passOn, const Prepare& prepare);
// apply with nothing passed on.
Status ApplyGuarded(const std::string& newBuild, const std::string& version,
                    const Prepare& prepare);
Status replaceExecutable(const std::string& exe, const std::string& newBuild,
                         const std::string& version, std::vector<std::string> passOn,
                         const Prepare& prepare);
// A full copy flushed to disk (mode 0755); a failed copy leaves no destination behind.
Status copyFile(const std::string& from, const std::string& to);

struct SupervisorOptions {
  std::chrono::milliseconds pidWait{20000};  // for the build that made the swap to end
  std::chrono::milliseconds limit{40000};    // for the new build's health mark
  std::chrono::milliseconds poll{300};       // between looks at the mark
  // Called with the name of each step as it is done ("waited", "started", "stopped",
  // "copied", "kept", "restored", "recorded"); for tests that end the supervisor there.
  std::function<void(std::string_view step)> step;
};
// Given the arguments after the program's name: nullopt unless the run is "--supervise-update";
// else the process must end, with the error when the run was refused (values missing, or not
// started by a swap from "<exe>.old"), having changed nothing.
std::optional<Status> RunSupervisor(const std::vector<std::string>& args,
                                    const SupervisorOptions& options = {});

// Marks this run's version as come up; failures are ignored.
void ConfirmHealthy(const std::string& version);
// The failure a rollback left, once.
std::optional<Failure> TakeFailure();

// Deletes the swap's left-overs beside the executable and every stray entry of the download
// folder, in a task of the group. While a supervisor still runs from "<exe>.old" (it holds a
// lock on it), that file is tried again every 3 s, at most 10 times.
void Cleanup(TaskGroup& tasks, TimeSource& clock);
// Cleanup's work on the given executable, in the caller's task.
void cleanupFiles(const Context& ctx, TimeSource& clock, const std::string& exe);
// One try at the swap's left-overs; true when "<exe>.old" is gone.
bool cleanupSwapFiles(const std::string& exe);

// Installs the staged build at start: only in a run that is no hand-over, when the staged build
// is newer than the running one, is not the build last rolled back and its signature verifies
// (otherwise the staged files go). The run's arguments are passed on without "--reconnect".
// True when the swap was made and the process must end; a failed swap keeps the staged build.
bool ApplyStaged(const Feed& feed, const std::vector<std::string>& args,
                 const ApplyFn& swap = apply);

}  // namespace tw::update
