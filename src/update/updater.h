// The self-update's controller: checks for a newer build on a timetable and on request,
// downloads an offer in the background and stages it, installs on request (at once when the
// offer is mandatory) with the Guard service's update block while the VPN is up, and reports
// each change of its state as the "update" event.
//
// It stands beside the engine: what it needs of the rest of the program (the connection, the
// settings, the log, the event sink, the Guard service's update block, the quit step) comes in
// as plain functions and one small interface, which the application fills in.
//
// One lock guards every field; no network or file work runs under it but the look for a staged
// file, and no event leaves under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ojson/ojson.h"
#include "update/discovery.h"
#include "update/feed.h"
#include "update/manifest.h"
#include "update/swap.h"
#include "util/context.h"
#include "util/http.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::update {

// What the interface shows of the self-update.
struct UpdateState {
  std::string Status = "idle";  // idle checking available downloading ready installing error
  std::string Version;
  std::string Changelog;
  bool Forced = false;
  int64_t Size = 0;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Error;
  bool Enabled = false;
  bool Skipped = false;
  bool Background = false;
  bool operator==(const UpdateState&) const = default;
};
ojson::Value ToJson(const UpdateState& s);

// The connection as the updater needs it: its state ("connecting", "connected",
// "reconnecting", ...), its mode ("tun" in tunnel mode) and the core's SOCKS port.
struct Connection {
  std::string state;
  std::string mode;
  int socksPort = 0;
};

// The Guard service's update block: a kill switch that lets only the core and the program
// through while the executable is swapped, ended by its token or after its lease.
class UpdateBlock {
 public:
  virtual ~UpdateBlock() = default;
  // The token of a granted block; empty, without an error, when the service offers none.
  virtual Result<std::string> Begin(const std::string& corePath, bool tun) = 0;
  virtual Status End(const std::string& token) = 0;
};

using Emit = std::function<void(std::string_view name, const ojson::Value& payload)>;

struct UpdaterOptions {
  Feed feed;  // the channel, the running version and the clock of the timetable
  Emit emit;
  std::function<void(const std::string& line)> log;
  std::function<Connection()> connection;
  std::function<std::string()> skippedVersion;
  std::function<void(const std::string& version)> storeSkipped;
  std::function<void()> quit;
  std::shared_ptr<UpdateBlock> block;  // none: every install goes on without a block
  std::string corePath;                // the core executable the block lets through
  std::vector<std::string> args;       // the run's arguments after the program's name
  ApplyFn swap = apply;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  ~Updater();  // cancels and waits for its downloads and installs
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  UpdateState State() const;
  // The periodic checks until the context ends: 8 s after the start, then 300 s after the end
  // of each check; nothing in a build without an update channel.
  void loop(const Context& ctx);
  // One check, in the background (the loop's) or asked for by the user; returns the state it
  // ends in, at once when another check, a download or an install runs.
  UpdateState check(const Context& ctx, bool user);
  // A check asked for by the user; returns when it is done (40 s at most).
  UpdateState CheckNow();
  // Installs the offer in a task of its own.
  void Install();
  // Skips the offer, unless it is mandatory.
  void Skip();
  Result<std::vector<ReleaseNote>> Releases();
  // Ends the update block of the token early; an empty token does nothing.
  void endUpdateBlock(const std::string& token);

  // Waits for the downloads and installs started so far (tests; the application ends them by
  // destroying the updater).
  void waitTasks() { tasks_.wait(); }
  // Whether the calling thread holds the lock (for the tests' event sink).
  bool lockedHere() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  class Lock;
  using Change = std::function<void(UpdateState&)>;

  void prefetch();
  void install(bool forced);
  void applyPath(const std::string& file, const Info& offer, std::vector<std::string> passOn);
  void refreshInfo();
  Result<std::string> download(const Info& offer);
  // Under the lock: when an offer is there, no swap runs and no download: takes the offer and
  // marks the state downloading.
  std::optional<UpdateState> beginDownload(Info& offer, bool background);
  bool stagedVerifies(const std::string& path, const std::string& version);
  // Whether a mandatory offer of the version may be installed now.
  bool mayForce(const std::string& version);
  std::string downloadError();
  std::vector<std::unique_ptr<http::Client>> clients(std::chrono::milliseconds limit);
  UpdateState set(const Change& change);
  void send(const UpdateState& s);
  void log(const std::string& line);

  const UpdaterOptions opt_;
  const bool rollbackRun_;
  const bool retryRun_;

  mutable std::mutex mu_;
  mutable std::atomic<std::thread::id> owner_{};
  UpdateState st_;
  std::optional<Info> info_;
  bool busy_ = false;
  bool applying_ = false;
  bool applyNow_ = false;
  bool forcedBad_ = false;  // this run has forced the build last rolled back once
  Clock::time_point autoAfter_{};

  TaskGroup tasks_;  // last: its tasks end before the fields they use go
};

}  // namespace tw::update
