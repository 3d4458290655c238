/*
 * Turns the page's requests about the Guard service into status calls, elevated runs and downloads
 * from the update feed. Two paths run through it: an edition that names a setup program installs
 * by running that program, any other by running its own executable elevated with a flag, and only
 * the latter updates the service in place. Installing and removing are judged by asking the
 * service again, not by the run's success alone. One mutex serialises the self-updates, which the
 * repair, the periodic refresh and the tunnel start can all request.
 */
#include "app/guardctl.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>

#include "app/texts.h"
#include "appdir/appdir.h"
#include "desktop/process.h"
#include "engine/engine.h"
#include "host/operations.h"
#include "update/discovery.h"
#include "update/download.h"
#include "update/signatures.h"
#include "update/version.h"
#include "util/file.h"
#include "util/http.h"
#include "util/text.h"

namespace tw::app {

namespace fs = std::filesystem;

namespace {

// The first protocol that can replace its own executable.
constexpr int kSelfUpdateProto = 5;
// The first protocol with the update block; a release-edition service below it is outdated.
constexpr int kUpdateBlockProto = 9;
// The first protocol with the repair.
constexpr int kRepairProto = 6;
constexpr int kDisconnectTries = 50;
constexpr auto kDisconnectPause = std::chrono::milliseconds(200);
constexpr const char* kUninstaller = "uninstall-guard";
// The silent-install switch the setup program and the uninstaller take.
constexpr const char* kSilent = "/S";

// The error_code overload makes an unreadable path count as no file instead of throwing.
bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Milliseconds are cut to whole seconds. tm_year counts from 1900 and tm_mon from 0, so 125 and 0
// print as 2025-01.
std::string localTime(int64_t unixMillis) {
  const std::time_t t = static_cast<std::time_t>(unixMillis / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

http::Client directClient(std::chrono::milliseconds timeout) {
  http::Options o;
  o.timeout = timeout;
  o.followRedirects = true;
  return http::Client(o);
}

}  // namespace

ojson::Value ToJson(const GuardInfo& g) {
  return ojson::Ordered{{"installed", g.installed},
                        {"compatible", g.compatible},
                        {"updateBlock", g.updateBlock},
                        {"outdated", g.outdated}};
}

void EngineGuardContext::log(std::string_view line) {
  if (auto* e = engine_()) e->log().Add(line);
}
// The engine pointer is fetched once, so the test and the use see the same one.
engine::Snapshot EngineGuardContext::state() {
  auto* e = engine_();
  return e ? e->Snapshot() : engine::Snapshot{};
}
store::Settings EngineGuardContext::settings() {
  auto* e = engine_();
  return e ? e->Settings() : store::Settings{};
}
void EngineGuardContext::updateSettings(const std::function<void(store::Settings&)>& edit) {
  if (auto* e = engine_()) e->UpdateSettings(edit);
}
void EngineGuardContext::connect(const std::string& key) {
  if (auto* e = engine_()) e->Connect(key);
}
void EngineGuardContext::disconnect() {
  if (auto* e = engine_()) e->Disconnect();
}
std::string EngineGuardContext::logText() {
  auto* e = engine_();
  return e ? e->log().Text() : std::string();
}

// Members initialise in declaration order: feed_ and places_ have to come before clock_ and
// elevator_, which read from them, since the parameters are moved from by then.
GuardControl::GuardControl(guardclient::Client& client, update::Feed feed, GuardContext& app,
                           GuardPlaces places)
    : client_(client),
      feed_(std::move(feed)),
      app_(app),
      places_(std::move(places)),
      elevator_(places_.elevator),
      clock_(feed_.clock ? feed_.clock : std::make_shared<RealClock>()) {}

std::string GuardControl::selfPath() const {
  return places_.selfPath.empty() ? desktop::exePath() : places_.selfPath;
}

guardclient::Elevator& GuardControl::elevator() {
  if (!elevator_) elevator_ = guardclient::PkexecElevator();
  return *elevator_;
}

// An edition with a setup program needs exactly the version that program installs, while the other
// goes by protocol alone: 8 is outdated, 9 is current whatever the version text says.
bool GuardControl::current(const guardclient::GuardInfo& info) const {
  if (devEdition()) return info.version == places_.setupVersion;
  return info.proto >= kUpdateBlockProto;
}

guardclient::GuardStatus GuardControl::askStatus() {
  guardclient::GuardStatus s = client_.Status();
  // The client keeps its command connection between calls: a service that restarted since (an
  // install, an update) fails the first exchange on it, and only the next one opens anew.
  if (!s.answered) s = client_.Status();
  return s;
}

// A silent service gives an all-false record, so outdated is false there too; a caller that wants
// a current service has to test installed as well.
GuardInfo GuardControl::status(const Context&) {
  const guardclient::GuardStatus s = askStatus();
  if (!s.answered) return {};
  const guardclient::GuardInfo info = client_.Info();
  return {true, s.compatible, info.proto >= kUpdateBlockProto, !current(info)};
}

// One read comes before the loop, so 40 tries mean up to 41 reads and 40 pauses of 250 ms, about
// 10 seconds beside the calls themselves. A sleep that returns false ends the wait with the last
// reading.
GuardInfo GuardControl::pollStatus(const Context& ctx, int tries,
                                   const std::function<bool(const GuardInfo&)>& done) {
  GuardInfo g = status(ctx);
  for (int i = 0; i < tries && !done(g); i++) {
    if (!clock_->sleep(ctx, kPause)) break;
    g = status(ctx);
  }
  return g;
}

std::pair<GuardInfo, Status> GuardControl::installGuard(const Context& ctx) {
  if (devEdition()) {
    if (Status s = runGuardSetup(ctx); !s.ok()) return {status(ctx), s};
    const GuardInfo g =
        pollStatus(ctx, kSetupTries, [](const GuardInfo& i) { return i.installed && !i.outdated; });
    if (g.installed && !g.outdated) return {g, okStatus()};
    return {g, Error(std::string(texts::kGuardSetupSilent))};
  }
  if (Status s = guardclient::Elevate(elevator(), guardclient::kInstallFlag, selfPath()); !s.ok())
    return {status(ctx), s};
  const GuardInfo g = status(ctx);
  if (g.installed) return {g, okStatus()};
  return {g, Error(std::string(texts::kGuardServiceSilent))};
}

Status GuardControl::runGuardSetup(const Context& ctx) {
  auto file = guardSetupFile(ctx);
  if (!file.ok()) return file.error();
  app_.log(std::string(texts::kGuardSetupRunning) + *file);
  auto run = guardclient::ElevateFile(elevator(), *file, {kSilent}, kSetupLimit);
  if (!run.ok()) return run.error();
  if (run->code == 0) return okStatus();
  app_.log(fmt::format(texts::kGuardSetupExitLog, run->code));
  return Error(fmt::format(texts::kGuardSetupFailed, run->code));
}

Result<std::string> GuardControl::guardSetupFile(const Context& ctx) {
  const std::string& name = feed_.edition.GuardSetup;
  const std::string programDir =
      places_.programDir.empty() ? fs::path(selfPath()).parent_path().string() : places_.programDir;
  const std::string beside =
      (fs::path(programDir) / "guard" / places_.setupVersion / name).string();
  if (isRegularFile(beside)) return beside;

  const std::string dataDir = places_.dataDir.empty() ? appdir::Dir() : places_.dataDir;
  const fs::path folder = fs::path(dataDir) / "guard-setup";
  const std::string path = (folder / (places_.setupVersion + "-" + name)).string();
  const std::string& version = feed_.build.Version;
  // The signature is checked against the program's build version, not setupVersion, and trimmed
  // first, so a line feed at the end of a stored one does no harm.
  auto verify = [this, &version](const std::string& file, const std::string& sig) {
    return update::VerifyGuardSetup(feed_, file, version, trim(sig));
  };
  // A missing or failing signature is no error here: it only sends the code on to a new download
  // to the same path.
  if (auto sig = readFile(path + ".sig"); sig.ok() && verify(path, *sig).ok()) return path;

  app_.log(std::string(texts::kGuardSetupFetching) + places_.setupVersion);
  const http::Client direct = directClient(kSetupLimit);
  Status got = appdir::EnsureDir(folder.string());
  // Skipped when the folder could not be made; both failures share the log line below, which alone
  // carries the detail.
  if (got.ok())
    got = update::FetchVersionFile(ctx.withTimeout(kSetupLimit), direct, feed_, version, name, path,
                                   verify);
  if (!got.ok()) {
    app_.log(std::string(texts::kGuardSetupNotFetchedLog) + got.error().text());
    return Error(std::string(texts::kGuardSetupNotFetched));
  }
  // The elevation runs the file itself, so it must be executable; only its owner may change it.
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace, ec);
  return path;
}

std::pair<GuardInfo, Status> GuardControl::removeGuard(const Context& ctx) {
  // Taken before the settings change, so the test below judges the mode the user was in.
  const engine::Snapshot before = app_.state();
  // These settings stay changed even when the removal then fails or is refused.
  app_.updateSettings([](store::Settings& s) {
    s.KillSwitch = false;
    s.Mode = "proxy";
  });
  // A proxy connection with no kill switch is left as it is; otherwise the active key is connected
  // again, now with proxy mode saved.
  if (before.KillSwitchOn || (before.Mode == "tun" && before.Conn != engine::Conn::Disconnected))
    app_.connect(before.ActiveKey);

  const std::string serviceDir =
      places_.serviceDir.empty() ? feed_.edition.GuardDir : places_.serviceDir;
  const std::string uninstaller = (fs::path(serviceDir) / kUninstaller).string();
  // Without an uninstaller file even the setup edition falls back to the program's own elevated
  // remove flag.
  Status removed = devEdition() && isRegularFile(uninstaller)
                       ? runUninstaller(ctx, uninstaller)
                       : guardclient::Elevate(elevator(), guardclient::kRemoveFlag, selfPath());
  if (!removed.ok()) return {status(ctx), removed};
  // An uninstaller that said yes may still be stopping the service: give it its time.
  const GuardInfo g = devEdition() ? pollStatus(ctx, kUninstallTries,
                                                [](const GuardInfo& i) { return !i.installed; })
                                   : status(ctx);
  // On the polling path this comes after at most 80 pauses, about 20 seconds; a service still
  // answering then counts as a failed removal.
  if (g.installed) return {g, Error(std::string(texts::kGuardStillThere))};
  return {g, okStatus()};
}

Status GuardControl::runUninstaller(const Context&, const std::string& uninstaller) {
  auto run = guardclient::ElevateFile(elevator(), uninstaller, {kSilent}, kUninstallLimit);
  if (!run.ok()) return run.error();
  if (run->code == 0) return okStatus();
  return Error(fmt::format(texts::kGuardRemoveFailed, run->code));
}

void GuardControl::updateGuard(const Context& ctx, std::chrono::milliseconds limit,
                               const std::function<void(std::string)>& progress) {
  // Trying first lets onWait tell that a wait begins. The checks come after the lock, so a call
  // that waited behind a successful update reads the new version and stops at IsNewer.
  std::unique_lock hold(guardUpdate_, std::try_to_lock);
  if (!hold.owns_lock()) {
    if (places_.onWait) places_.onWait();
    hold.lock();
  }
  if (!update::Enabled(feed_) || devEdition()) return;
  if (!askStatus().answered) return;
  const guardclient::GuardInfo info = client_.Info();
  const std::string& version = feed_.build.Version;
  // A service with protocol 4 or below cannot replace itself and is left alone, as is one this
  // build is not newer than.
  if (info.proto < kSelfUpdateProto || !update::IsNewer(feed_, info.version, version)) return;
  if (progress) progress(texts::kGuardUpdating);
  app_.log(fmt::format(texts::kGuardUpdateStart, info.version, version));
  const std::string exe = selfPath();
  if (exe.empty()) return;
  const http::Client direct = directClient(limit);
  // The limit bounds the signature request only, as client timeout and as deadline; SelfUpdate
  // gets neither ctx nor limit.
  auto sig = update::Signature(ctx.withTimeout(limit), direct, feed_, version);
  if (!sig.ok()) {
    app_.log(std::string(texts::kGuardNoSignature) + sig.error().text());
    return;
  }
  if (Status s = client_.SelfUpdate(exe, version, sig.value()); !s.ok()) {
    app_.log(std::string(texts::kGuardUpdateFailed) + s.error().text());
    return;
  }
  app_.log(std::string(texts::kGuardUpdated) + version);
}

void GuardControl::refreshGuard(const Context& ctx) {
  if (app_.state().Conn != engine::Conn::Disconnected) return;
  updateGuard(ctx, kRefreshLimit, nullptr);
}

// Returns nothing, so the caller cannot tell a failed update from an unneeded one.
void GuardControl::guardBeforeTun(const Context& ctx,
                                  const std::function<void(std::string)>& progress) {
  updateGuard(ctx, kBeforeTunLimit, progress);
}

// Builds the report piece by piece, and each early return still sends what was gathered through
// withAppLog, so the page gets text in every outcome.
std::string GuardControl::repairTun(const Context& ctx) {
  const store::Settings settings = app_.settings();
  std::string report = fmt::format(texts::kRepairHead, feed_.edition.Name, feed_.build.Version,
                                   app_.coreVersion(), localTime(clock_->unixMillis()));
  const engine::Snapshot state = app_.state();
  report += fmt::format(texts::kRepairState, settings.Mode, settings.KillSwitch,
                        engine::ToText(state.Conn));
  if (state.Conn != engine::Conn::Disconnected) {
    report += texts::kRepairDisconnecting;
    app_.disconnect();
    // Waits at most 50 x 200 ms, about 10 seconds. Running out of tries is not fatal: the repair
    // goes on with the state as it is.
    for (int i = 0; i < kDisconnectTries; i++) {
      if (app_.state().Conn == engine::Conn::Disconnected) break;
      if (!clock_->sleep(ctx, kDisconnectPause)) break;
    }
  }
  const guardclient::GuardStatus s = askStatus();
  guardclient::GuardInfo info = client_.Info();
  report +=
      fmt::format(texts::kRepairGuard, s.answered, s.compatible, quote(info.version), info.proto);
  if (!s.answered) return withAppLog(report + std::string(texts::kRepairNoGuard));
  if (info.proto < kRepairProto) {
    report += texts::kRepairOldGuard;
    // A background context keeps the caller's cancellation from cutting the update short.
    // refreshGuard does nothing unless disconnected, so a connection that outlasted the wait above
    // leaves the protocol old and ends the repair at the next check.
    refreshGuard(Context::background());
    (void)askStatus();
    // The status call above retries on a new connection if the service restarted, so that this
    // reading can come from the updated one.
    info = client_.Info();
    report += fmt::format(texts::kRepairAfterUpdate, quote(info.version), info.proto);
    if (info.proto < kRepairProto) return withAppLog(report + std::string(texts::kRepairCannot));
  }
  auto repaired = client_.Repair();
  if (!repaired.ok()) {
    report += fmt::format(texts::kRepairFailed, repaired.error().text());
    report += texts::kRepairFailedEnd;
  } else {
    report += "\n" + *repaired;
  }
  (void)askStatus();
  // Logged before the tail is taken, so the report can include it; it is written after a failed
  // repair as well.
  app_.log(texts::kRepairDoneLog);
  return withAppLog(std::move(report));
}

std::string GuardControl::withAppLog(std::string report) {
  std::string log = app_.logText();
  // A log of 12288 bytes or less goes in whole. With 20000, the first 7712 bytes go, then
  // everything through the next line feed, since the cut may fall inside a line; a tail with no
  // line feed leaves nothing.
  if (log.size() > kAppLogTail) {
    log.erase(0, log.size() - kAppLogTail);
    const size_t lf = log.find('\n');
    log.erase(0, lf == std::string::npos ? log.size() : lf + 1);
  }
  report += texts::kAppLogHeader;
  report += log;
  return report;
}

namespace {

// On an error the status record is dropped: the page gets one or the other.
Result<ojson::Value> answer(const std::pair<GuardInfo, Status>& outcome) {
  if (!outcome.second.ok()) return outcome.second.error();
  return ToJson(outcome.first);
}

}  // namespace

// The handlers keep a reference to guard, so it has to outlive their use by ops.
void BindGuardOperations(host::Operations& ops, GuardControl& guard) {
  ops.bind("GuardStatus", [&guard](const Context& ctx) { return ToJson(guard.status(ctx)); });
  ops.bind("InstallGuard",
           [&guard](const Context& ctx) { return answer(guard.installGuard(ctx)); });
  ops.bind("RemoveGuard", [&guard](const Context& ctx) { return answer(guard.removeGuard(ctx)); });
  ops.bind("RepairTun", [&guard](const Context& ctx) { return guard.repairTun(ctx); });
}

}  // namespace tw::app
