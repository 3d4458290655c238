#include "update/swap.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <set>
#include <span>

#include "appdir/appdir.h"
#include "desktop/process.h"
#include "update/fields.h"
#include "update/signatures.h"
#include "update/staging.h"
#include "update/swap_os.h"
#include "update/texts.h"
#include "update/version.h"
#include "util/file.h"
#include "util/syserr.h"
#include "util/text.h"

namespace tw::update {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kCleanupTries = 10;
constexpr auto kCleanupRetry = 3s;
constexpr auto kKilledEnd = 10s;

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string dataFile(std::string_view name) {
  return (fs::path(appdir::Dir()) / name).string();
}

std::vector<std::string> withFlag(std::string_view flag, const std::vector<std::string>& rest) {
  std::vector<std::string> out{std::string(flag)};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The ".new" copy is deleted on every way out of the swap.
struct RemovedOnExit {
  std::string path;
  ~RemovedOnExit() { removeQuietly(path); }
};

bool confirmed(const std::string& version) {
  auto mark = tryReadFile(okMarker());
  return mark && *mark == version;
}

// Starts the new build and watches it; the rollback reason, or empty when it came up.
std::string superviseNew(const std::string& exe, const std::string& version,
                         const std::vector<std::string>& passOn, const SupervisorOptions& opt) {
  auto proc = desktop::StartDetached(exe, withFlag(kPostUpdateFlag, passOn));
  if (!proc.ok()) return texts::kNewDidNotStart + proc.error().text();
  if (opt.step) opt.step("started");
  const auto deadline = SteadyClock::now() + opt.limit;
  for (;;) {
    if (confirmed(version)) return {};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) {
      proc->kill();
      proc->wait(kKilledEnd);
      (void)os::reapStatus(proc->pid());
      if (opt.step) opt.step("stopped");
      return texts::kNewDidNotAnswer;
    }
    if (proc->wait(std::min(opt.poll, left))) {
      if (confirmed(version)) return {};
      return texts::newEndedAtOnce(os::reapStatus(proc->pid()));
    }
  }
}

// Puts the supervisor's own build back in place of the new one. The restored copy is made
// beside the executable first and renamed over it, so the name always holds one build or the
// other. Where no copy can be made (a full disk), the previous build's own file "<exe>.old",
// which the supervisor runs from, is renamed back instead: left as it is, the next start's
// cleanup would delete the one good build. The failure is recorded either way.
void rollback(const std::string& exe, const Result<UniqueFd>& image, const std::string& version,
              const std::string& reason, const std::vector<std::string>& passOn,
              const SupervisorOptions& opt) {
  auto step = [&](std::string_view name) {
    if (opt.step) opt.step(name);
  };
  const std::string fresh = exe + ".new";
  const std::string failed = exe + ".failed";
  const std::string old = exe + ".old";
  const bool copied = image.ok() && os::copyFrom(image->get(), "/proc/self/exe", fresh).ok();
  if (copied) step("copied");
  removeQuietly(failed);
  (void)os::keepAs(exe, failed);
  step("kept");
  bool restored = copied && ::rename(fresh.c_str(), exe.c_str()) == 0;
  if (!restored) {
    removeQuietly(fresh);
    restored = ::rename(old.c_str(), exe.c_str()) == 0;
  }
  if (restored) step("restored");
  if (auto text = ojson::Encode(ToJson(Failure{version, reason})); text.ok())
    (void)appdir::WriteAtomic(failedMarker(), *text);
  (void)appdir::WriteAtomic(BadVersionPath(), version);
  step("recorded");
  if (restored) (void)desktop::StartDetached(exe, withFlag(kRollbackFlag, passOn));
}

// Deletes every entry of the download folder but the staged build, while no download holds it.
void sweepDownloads() {
  auto lock = FolderLock::TryExclusive();
  if (!lock) return;
  std::set<std::string> keep{"ready.json"};
  if (auto staged = readStaged()) {
    keep.insert(staged->File);
    keep.insert(staged->File + ".sig");
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(StagedDir(), ec)) {
    if (keep.count(entry.path().filename().string())) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

bool isHandOver(const std::string& arg) {
  return arg == kPostUpdateFlag || arg == kRollbackFlag || startsWith(arg, kGuardTokenFlag);
}

}  // namespace

std::string okMarker() {
  return dataFile("update-ok");
}

std::string failedMarker() {
  return dataFile("update-failed.json");
}

std::span<const FailureField> FailureFields() {
  static const auto kFields = std::to_array<FailureField>({
      {"version", &Failure::version},
      {"reason", &Failure::reason},
  });
  return kFields;
}

ojson::Value ToJson(const Failure& f) {
  return ojson::WriteRecord(f);
}

Status copyFile(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return sysError(from, errno);
  return os::copyFrom(in.get(), from, to);
}

Status apply(const std::string& newBuild, const std::string& version,
             const std::vector<std::string>& passOn, const Prepare& prepare) {
  const std::string& exe = desktop::exePath();
  if (exe.empty()) return Error(texts::kNoOwnPath);
  return replaceExecutable(exe, newBuild, version, passOn, prepare);
}

Status ApplyGuarded(const std::string& newBuild, const std::string& version,
                    const Prepare& prepare) {
  return apply(newBuild, version, {}, prepare);
}

Status replaceExecutable(const std::string& exe, const std::string& newBuild,
                         const std::string& version, std::vector<std::string> passOn,
                         const Prepare& prepare) {
  const std::string old = exe + ".old";
  RemovedOnExit fresh{exe + ".new"};
  if (Status st = copyFile(newBuild, fresh.path); !st.ok())
    return st.error().wrap(texts::cannotWriteAppFolder(fs::path(exe).parent_path().string()));
  if (prepare) {
    auto prepared = prepare();
    if (!prepared.ok()) return prepared.error();
    if (prepared->reconnect) passOn.emplace_back(kReconnectFlag);
    if (!prepared->token.empty()) passOn.push_back(std::string(kGuardTokenFlag) + prepared->token);
  }
  removeQuietly(old);
  // A second name keeps the running build while the new one is renamed over the executable's
  // name; only where links cannot be made is the executable moved aside first.
  const bool linked = os::keepAs(exe, old).ok();
  if (!linked && ::rename(exe.c_str(), old.c_str()) != 0)
    return sysError(texts::kCannotMoveAside, errno);
  if (::rename(fresh.path.c_str(), exe.c_str()) != 0) {
    int err = errno;
    if (linked)
      removeQuietly(old);
    else
      (void)::rename(old.c_str(), exe.c_str());
    return sysError(texts::kCannotPlaceNew, err);
  }
  removeQuietly(okMarker());
  removeQuietly(failedMarker());
  std::vector<std::string> args{std::string(kSuperviseFlag), std::to_string(::getpid()), exe,
                                version};
  args.insert(args.end(), passOn.begin(), passOn.end());
  auto supervisor = desktop::StartDetached(old, args);
  if (!supervisor.ok()) {
    (void)::rename(old.c_str(), exe.c_str());
    return supervisor.error().wrap(texts::kCannotStartSupervisor);
  }
  removeQuietly(newBuild);
  return {};
}

namespace {

// The supervisor acts only as the swap started it: from "<exe>.old", the previous build the swap
// kept beside the executable. Any other run would write its own image over whatever path it was
// given and mark any version as bad.
Status madeBySwap(const std::vector<std::string>& args) {
  if (args[1].empty() || args[2].empty() || args[3].empty())
    return Error(texts::kSupervisorValuesMissing);
  const std::string& exe = args[2];
  const std::string& running = desktop::exePath();
  if (!fs::path(exe).is_absolute() || running != exe + ".old")
    return Error(texts::notOwnSwap(exe, running));
  return {};
}

}  // namespace

std::optional<Status> RunSupervisor(const std::vector<std::string>& args,
                                    const SupervisorOptions& options) {
  // Without its three values the flag makes no supervisor run: the program starts as usual.
  if (args.size() < 4 || args[0] != kSuperviseFlag) return std::nullopt;
  if (Status own = madeBySwap(args); !own.ok()) return own;
  int64_t pid = 0;
  if (!parseInt64(args[1], &pid) || pid > INT_MAX) pid = 0;
  const std::string& exe = args[2];
  const std::string& version = args[3];
  const std::vector<std::string> passOn(args.begin() + 4, args.end());
  // Taken before the new build starts: its Cleanup must find the previous build held.
  const Result<UniqueFd> image = os::openOwnImage();
  desktop::WaitPidExit(static_cast<int>(pid), options.pidWait);
  if (options.step) options.step("waited");
  os::adoptDetachedChildren();
  std::string reason = superviseNew(exe, version, passOn, options);
  if (!reason.empty()) rollback(exe, image, version, reason, passOn, options);
  return okStatus();
}

void ConfirmHealthy(const std::string& version) {
  (void)appdir::WriteAtomic(okMarker(), version);
}

std::optional<Failure> TakeFailure() {
  auto bytes = tryReadFile(failedMarker());
  if (!bytes) return std::nullopt;
  removeQuietly(failedMarker());
  auto o = ojson::DecodeObject(*bytes);
  if (!o.ok()) return std::nullopt;
  auto f = ojson::ReadRecord<Failure>(ojson::Value(std::move(o).value()));
  if (!f.ok()) return std::nullopt;
  return std::move(f).value();
}

bool cleanupSwapFiles(const std::string& exe) {
  os::Removal old = os::removeUnlessLocked(exe + ".old");
  // A supervisor that still holds the previous build may be writing the other two.
  if (old == os::Removal::Busy) return false;
  removeQuietly(exe + ".new");
  removeQuietly(exe + ".failed");
  return old == os::Removal::Gone;
}

void cleanupFiles(const Context& ctx, TimeSource& clock, const std::string& exe) {
  for (int i = 1; !cleanupSwapFiles(exe) && i < kCleanupTries; i++)
    if (!clock.sleep(ctx, kCleanupRetry)) return;
  sweepDownloads();
}

void Cleanup(TaskGroup& tasks, TimeSource& clock) {
  const std::string& exe = desktop::exePath();
  if (exe.empty()) return;
  tasks.spawn([exe, &clock](const Context& ctx) { cleanupFiles(ctx, clock, exe); });
}

bool ApplyStaged(const Feed& feed, const std::vector<std::string>& args, const ApplyFn& swap) {
  for (const std::string& a : args)
    if (isHandOver(a)) return false;
  // What is staged is run from the data folder: one that another user can write, or could swap
  // for another, could change the build between its check and its start. Start-up then tells the
  // user why the folder is refused.
  if (!appdir::CheckedDir()) return false;
  std::vector<std::string> passOn;
  for (const std::string& a : args)
    if (a != kReconnectFlag) passOn.push_back(a);
  auto staged = readStaged();
  if (!staged) return false;
  const std::string file = (fs::path(StagedDir()) / staged->File).string();
  const bool usable = IsNewer(feed, feed.build.Version, staged->Version) &&
                      staged->Version != BadVersion() &&
                      Verify(feed, file, staged->Version, staged->Sig).ok();
  if (!usable) {
    DropStaged();
    return false;
  }
  if (!swap(file, staged->Version, passOn, nullptr).ok()) return false;
  DropStaged();
  return true;
}

}  // namespace tw::update
