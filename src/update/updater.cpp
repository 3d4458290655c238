/*
 * Runs the update cycle: a timed or requested check finds an offer, a download fetches and stages
 * it, and the swap installs it before the program quits. A check stores the offer in info_, and
 * installing or skipping does nothing until one is there. The shared state is changed under one
 * lock, while network, file and callback work is done outside it, so each step claims its turn
 * first through busy_, applying_ or the status "downloading". An install asked during a background
 * download does not start a second one but sets applyNow_, which prefetch reads when it finishes.
 * State changes go out as "update" events.
 */
#include "update/updater.h"

#include <algorithm>
#include <utility>

#include "update/download.h"
#include "update/signatures.h"
#include "update/staging.h"
#include "update/texts.h"
#include "update/version.h"

namespace tw::update {

namespace {

using namespace std::chrono_literals;

// The wait before the loop's first check; kCheckEvery is then counted from the end of one check to
// the start of the next.
constexpr auto kFirstCheck = 8s;
constexpr auto kCheckEvery = 300s;
// The limit spans all clients of one check, while kCheckRequest is each client's own timeout: two
// clients with one 20 s request each just fit into 40 s.
constexpr auto kCheckLimit = 40s;
constexpr auto kCheckRequest = 20s;
// Tighter than the check because an install waits for it: if the first client uses up its 10 s,
// the second has 5 s left.
constexpr auto kRefreshLimit = 15s;
constexpr auto kRefreshRequest = 10s;
constexpr auto kDownloadLimit = 20min;
constexpr auto kDownloadRequest = 30s;
constexpr auto kReleasesLimit = 30s;
constexpr auto kReleasesRequest = 20s;
constexpr int kReleasesCount = 30;
constexpr auto kBackOff = 30min;

// Compares whole arguments, so a flag that carries a value after "=" is not found by its name
// alone.
bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Tries the clients in order and keeps the first success, else the last failure.
template <class F>
auto firstSuccess(const std::vector<std::unique_ptr<http::Client>>& clients, F&& attempt)
    -> decltype(attempt(*clients.front())) {
  using R = decltype(attempt(*clients.front()));
  // An optional, so that the result type needs no default constructor; each emplace destroys the
  // failure before it.
  std::optional<R> last;
  for (const auto& client : clients) {
    last.emplace(attempt(*client));
    if (last->ok()) break;
  }
  // Needs at least one client, otherwise last is empty. clients() ensures that by adding the
  // direct client in every case.
  return std::move(*last);
}

}  // namespace

ojson::Value ToJson(const UpdateState& s) {
  return ojson::Ordered{{"status", s.Status},
                        {"version", s.Version},
                        {"changelog", s.Changelog},
                        {"forced", s.Forced},
                        {"size", s.Size},
                        {"done", s.Done},
                        {"total", s.Total},
                        {"error", s.Error},
                        {"enabled", s.Enabled},
                        {"skipped", s.Skipped},
                        {"background", s.Background}};
}

// The one lock, with the holder noted for lockedHere.
class Updater::Lock {
 public:
  // Takes a const Updater so that const methods such as State can lock too. The owner is written
  // only after the mutex is held.
  explicit Lock(const Updater& u) : u_(u) {
    u_.mu_.lock();
    u_.owner_ = std::this_thread::get_id();
  }
  ~Lock() {
    // Cleared before the unlock; afterwards it could wipe the id that the next holder has just
    // written.
    u_.owner_ = std::thread::id();
    u_.mu_.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  const Updater& u_;
};

// The flags are read from opt_.args because options has been moved from by then; opt_ must
// therefore stay declared before them in the class.
Updater::Updater(UpdaterOptions options)
    : opt_(std::move(options)),
      rollbackRun_(has(opt_.args, kRollbackFlag)),
      retryRun_(has(opt_.args, kRetryFlag)) {
  st_.Enabled = Enabled(opt_.feed);
}

Updater::~Updater() {
  // Tasks capture this, so they have to end before the members go. Cancelling first cuts short the
  // work that runs under the group's context, which wait would otherwise sit out.
  tasks_.cancel();
  tasks_.wait();
}

UpdateState Updater::State() const {
  Lock l(*this);
  return st_;
}

// Applies the change under the lock, but sends a copy after releasing it, so a slow receiver does
// not hold up other threads and may itself ask for State(). The change must not take the lock
// again.
UpdateState Updater::set(const Change& change) {
  UpdateState copy;
  {
    Lock l(*this);
    change(st_);
    copy = st_;
  }
  send(copy);
  return copy;
}

void Updater::send(const UpdateState& s) {
  if (opt_.emit) opt_.emit("update", ToJson(s));
}

void Updater::log(const std::string& line) {
  if (opt_.log) opt_.log(line);
}

std::vector<std::unique_ptr<http::Client>> Updater::clients(std::chrono::milliseconds limit) {
  http::Options o;
  o.timeout = limit;
  o.followRedirects = true;
  std::vector<std::unique_ptr<http::Client>> out;
  Connection c = opt_.connection ? opt_.connection() : Connection{};
  // With a tunnel up, its SOCKS port is tried first and the direct way second; otherwise the
  // direct client is the only one.
  if (c.state == "connected" && c.socksPort > 0) {
    http::Options socks = o;
    socks.socksPort = c.socksPort;
    out.push_back(std::make_unique<http::Client>(socks));
  }
  out.push_back(std::make_unique<http::Client>(o));
  return out;
}

std::string Updater::downloadError() {
  Connection c = opt_.connection ? opt_.connection() : Connection{};
  return c.state == "connected" ? texts::kDownloadFailedConnected
                                : texts::kDownloadFailedDisconnected;
}

void Updater::loop(const Context& ctx) {
  if (!Enabled(opt_.feed)) return;
  TimeSource& clock = opt_.feed.time();
  if (!clock.sleep(ctx, kFirstCheck)) return;
  do {
    (void)check(ctx, false);
  } while (clock.sleep(ctx, kCheckEvery));
}

UpdateState Updater::CheckNow() {
  // Runs in the caller's thread and blocks it until the result is there; the group's context lets
  // the destructor's cancel reach it.
  return check(tasks_.context(), true);
}

UpdateState Updater::check(const Context& parent, bool user) {
  {
    Lock l(*this);
    // A second check, or one during a download or install, returns the present state at once
    // instead of waiting.
    if (busy_ || applying_ || st_.Status == "downloading") return st_;
    busy_ = true;
  }
  // Declared after the early return above, so a refused call cannot clear the flag of the check
  // that is really running. It resets busy_ on each later return.
  struct NotBusy {
    Updater& u;
    ~NotBusy() {
      Lock l(u);
      u.busy_ = false;
    }
  } notBusy{*this};

  // Only a requested check shows "checking" and its failure; a timed one that fails leaves the
  // state alone and just writes to the log.
  if (user)
    set([](UpdateState& s) {
      s.Status = "checking";
      s.Error.clear();
    });
  const Context ctx = parent.withTimeout(kCheckLimit);
  const std::string& running = opt_.feed.build.Version;
  auto found = firstSuccess(clients(kCheckRequest), [&](const http::Client& c) {
    return Check(ctx, c, opt_.feed, running);
  });
  if (!found.ok()) {
    log(texts::kLogCheck + found.error().text());
    if (!user) return State();
    return set([](UpdateState& s) {
      s.Status = "error";
      s.Error = texts::kCheckFailed;
    });
  }
  if (!*found)
    return set([](UpdateState& s) {
      // No newer build: everything goes back to defaults, old errors and progress included, and
      // only Enabled is carried over.
      UpdateState idle;
      idle.Enabled = s.Enabled;
      s = idle;
    });

  const Info offer = **found;
  // A mandatory offer never counts as skipped, even if its version was stored as such earlier.
  const bool skipped =
      !offer.Forced && opt_.skippedVersion && opt_.skippedVersion() == offer.Version;
  const bool ready = StagedVersion(opt_.feed, running) == offer.Version;
  UpdateState s = set([&](UpdateState& st) {
    // Stored in the same locked step as the state, so nobody sees the new version in st_ with the
    // former offer in info_.
    info_ = offer;
    UpdateState fresh;
    fresh.Status = ready ? "ready" : "available";
    fresh.Version = offer.Version;
    fresh.Changelog = offer.Changelog;
    fresh.Forced = offer.Forced;
    fresh.Size = offer.Size;
    fresh.Enabled = st.Enabled;
    fresh.Skipped = skipped;
    st = fresh;
  });
  if (ready) return s;
  log(texts::kLogFound + offer.Version);
  if (offer.Forced) {
    // Spawned as a task, so that the check can return its state without waiting for the install.
    if (mayForce(offer.Version)) tasks_.spawn([this](const Context&) { install(true); });
    return s;
  }
  bool due;
  {
    Lock l(*this);
    due = opt_.feed.time().now() >= autoAfter_;
  }
  // The build last rolled back is not fetched in the background; a user can still ask for it
  // through Install.
  if (due && offer.Version != BadVersion()) tasks_.spawn([this](const Context&) { prefetch(); });
  return s;
}

// A mandatory build that was rolled back is forced once more per run, and not at all in the run
// restored after such a second try fails: a build that never comes up is not reinstalled over
// and over.
bool Updater::mayForce(const std::string& version) {
  // Example: after a first rollback forcedBad_ is false, so one forced install is allowed and
  // install passes on "--update-retry". If that fails too, the restored run carries both flags and
  // the answer is false.
  if (version != BadVersion()) return true;
  if (rollbackRun_ && retryRun_) return false;
  Lock l(*this);
  return !std::exchange(forcedBad_, true);
}

std::optional<UpdateState> Updater::beginDownload(Info& offer, bool background) {
  // Test and claim happen under one lock, so of two callers only one gets to download. The offer
  // is copied out, and a later change of info_ does not touch the download under way.
  Lock l(*this);
  if (!info_ || applying_ || st_.Status == "downloading") return std::nullopt;
  // Drops a request left from earlier, so that only an install asked during this download is acted
  // on.
  if (background) applyNow_ = false;
  offer = *info_;
  st_.Status = "downloading";
  st_.Background = background;
  st_.Error.clear();
  st_.Done = 0;
  st_.Total = offer.Size;
  return st_;
}

void Updater::prefetch() {
  Info offer;
  auto started = beginDownload(offer, true);
  if (!started) return;
  send(*started);
  // Held until the file is staged (or installed): Cleanup must not sweep it away meanwhile.
  FolderLock folder = FolderLock::Shared();
  auto path = download(offer);
  Status staged = path.ok() ? Stage(*path, offer.Version) : Status(path.error());
  log(staged.ok() ? texts::logStaged(offer.Version)
                  : texts::kLogBackground + staged.error().text());
  // Worked out before the lock is taken, because downloadError calls the connection callback.
  const std::string failed = staged.ok() ? std::string() : downloadError();
  // An install asked until now found "downloading" and handed itself over to this download, so
  // its word is read in the same step as the state leaves "downloading".
  bool applyNow;
  std::optional<UpdateState> shown;
  {
    Lock l(*this);
    // Only a failed download delays the next automatic try: after a failure at 12:00, checks
    // before 12:30 do not start another. A failed Stage sets no delay.
    if (!path.ok()) autoAfter_ = opt_.feed.time().now() + kBackOff;
    applyNow = std::exchange(applyNow_, false);
    // When an install follows, the status stays "downloading" until applyPath takes over, so no
    // other download can begin in between. Otherwise a failure shows as "error" if an install was
    // waiting and as "available" if not, and success as "ready".
    if (!staged.ok() || !applyNow) {
      st_.Status = !staged.ok() ? (applyNow ? "error" : "available") : "ready";
      st_.Background = false;
      if (!staged.ok() && applyNow) st_.Error = failed;
      shown = st_;
    }
  }
  if (shown) send(*shown);
  if (staged.ok() && applyNow) applyPath(*path, offer, {});
}

void Updater::Install() {
  tasks_.spawn([this](const Context&) { install(false); });
}

bool Updater::stagedVerifies(const std::string& path, const std::string& version) {
  // Without a readable staging record there is no signature to check against, so the answer is
  // false and install fetches the build again.
  auto staged = readStaged();
  return staged && Verify(opt_.feed, path, version, staged->Sig).ok();
}

void Updater::install(bool forced) {
  // Done before the lock and the choice of file, so a newer build published since the last check
  // is installed instead of the known one.
  refreshInfo();
  Info offer;
  std::string staged;
  std::optional<UpdateState> handedOver;
  {
    Lock l(*this);
    if (!info_ || applying_) return;
    if (st_.Status == "downloading") {
      // The download under way goes on into the install.
      applyNow_ = true;
      st_.Background = false;
      handedOver = st_;
    } else {
      offer = *info_;
      staged = StagedFile(opt_.feed, opt_.feed.build.Version, offer.Version);
    }
  }
  if (handedOver) return send(*handedOver);
  // A forced second try of the build last rolled back tells the run restored after it.
  std::vector<std::string> passOn;
  // Only a forced run passes the flag on; a user who installs the same build by hand does not use
  // up the forced retry.
  if (forced && offer.Version == BadVersion()) passOn.emplace_back(kRetryFlag);
  if (!staged.empty()) {
    // The staged file may have changed since it was verified; only a file that verifies now
    // is installed, any other goes and the build is fetched afresh.
    if (stagedVerifies(staged, offer.Version)) return applyPath(staged, offer, passOn);
    DropStaged();
  }
  // The lock was free while the staged file was verified, so beginDownload tests the state again
  // and may refuse.
  auto started = beginDownload(offer, false);
  if (!started) return;
  send(*started);
  FolderLock folder = FolderLock::Shared();
  auto path = download(offer);
  if (!path.ok()) {
    log(texts::kLogDownload + path.error().text());
    std::string shown = downloadError();
    set([&](UpdateState& s) {
      s.Status = "error";
      s.Error = shown;
    });
    return;
  }
  applyPath(*path, offer, passOn);
}

Result<std::string> Updater::download(const Info& offer) {
  // One limit for all clients together: what the first spends on a failed try is missing for the
  // second.
  const Context ctx = tasks_.context().withTimeout(kDownloadLimit);
  auto progress = [this](int64_t done, int64_t total) {
    set([&](UpdateState& s) {
      s.Done = done;
      s.Total = total;
    });
  };
  return firstSuccess(clients(kDownloadRequest), [&](const http::Client& c) {
    return Download(ctx, c, opt_.feed, offer, StagedDir(), progress);
  });
}

void Updater::applyPath(const std::string& file, const Info& offer,
                        std::vector<std::string> passOn) {
  {
    Lock l(*this);
    // Once set, applying_ keeps checks, downloads and other installs out. It is cleared only when
    // the swap fails; after a success it stays set until the process ends.
    if (applying_) return;
    applying_ = true;
  }
  set([](UpdateState& s) {
    s.Status = "installing";
    s.Background = false;
    s.Error.clear();
  });
  // Kept outside the lambda because the swap can still fail after prepare has obtained a token,
  // and the block must then be ended here. The lambda holds references to locals, so it may run
  // only during the swap call.
  std::string token;
  Prepare prepare = [&]() -> Result<Prepared> {
    Connection c = opt_.connection ? opt_.connection() : Connection{};
    // Still connecting: the new build should connect, but no block is begun. Any state other than
    // this, "connected" and "reconnecting" starts it unconnected and without a token.
    if (c.state == "connecting") return Prepared{true, ""};
    if (c.state != "connected" && c.state != "reconnecting") return Prepared{};
    if (opt_.block) {
      auto granted = opt_.block->Begin(opt_.corePath, c.mode == "tun");
      // An error here ends the swap before any file has been moved.
      if (!granted.ok()) return granted.error();
      token = *granted;
    }
    if (token.empty()) log(texts::kLogNoBlock);
    return Prepared{true, token};
  };
  Status st = opt_.swap(file, offer.Version, passOn, prepare);
  if (!st.ok()) {
    endUpdateBlock(token);
    log(texts::kLogInstall + st.error().text());
    set([&](UpdateState& s) {
      s.Status = "error";
      s.Error = texts::kInstallFailed + st.error().text();
      // Cleared in the same step that shows the error, so whoever sees the error can install again
      // at once.
      applying_ = false;
    });
    return;
  }
  DropStaged();
  log(texts::logInstalled(offer.Version));
  // Last, since the supervisor waits for this process to end, by default for up to 20 s.
  if (opt_.quit) opt_.quit();
}

void Updater::refreshInfo() {
  std::string current;
  {
    Lock l(*this);
    if (!info_ || st_.Status == "downloading" || applying_) return;
    current = info_->Version;
  }
  const Context ctx = tasks_.context().withTimeout(kRefreshLimit);
  auto found = firstSuccess(clients(kRefreshRequest), [&](const http::Client& c) {
    return Check(ctx, c, opt_.feed, opt_.feed.build.Version);
  });
  // A failed request, no offer or one that is not newer keeps the known offer, so the install goes
  // on with that.
  if (!found.ok() || !*found || !IsNewer(opt_.feed, current, (*found)->Version)) return;
  const Info newer = **found;
  set([&](UpdateState& s) {
    info_ = newer;
    s.Version = newer.Version;
    s.Changelog = newer.Changelog;
    s.Forced = newer.Forced;
    s.Size = newer.Size;
  });
  log(texts::logNewer(current, newer.Version));
}

void Updater::Skip() {
  std::string version;
  {
    Lock l(*this);
    if (!info_ || info_->Forced) return;
    // Copied so that storeSkipped runs without the lock. Later checks compare for this exact
    // version, so a newer one is offered again.
    version = info_->Version;
  }
  if (opt_.storeSkipped) opt_.storeSkipped(version);
  set([](UpdateState& s) { s.Skipped = true; });
}

Result<std::vector<ReleaseNote>> Updater::Releases() {
  const Context ctx = tasks_.context().withTimeout(kReleasesLimit);
  return firstSuccess(clients(kReleasesRequest), [&](const http::Client& c) {
    return FetchReleases(ctx, c, opt_.feed, kReleasesCount);
  });
}

void Updater::endUpdateBlock(const std::string& token) {
  // An empty token means that no block was granted, as when the swap failed before prepare ran.
  // After a successful swap, ending the block is the new build's task.
  if (token.empty() || !opt_.block) return;
  if (Status st = opt_.block->End(token); !st.ok()) log(texts::kLogBlockEnd + st.error().text());
}

}  // namespace tw::update
