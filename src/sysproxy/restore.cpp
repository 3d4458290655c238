#include "sysproxy/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "appdir/appdir.h"
#include "brand/brand.h"
#include "desktop/entries.h"
#include "desktop/instance.h"
#include "desktop/process.h"
#include "ojson/ojson.h"
#include "sysproxy/texts.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/syserr.h"

namespace tw::sysproxy {

namespace {

// The record as it reads: the object itself (a later write keeps its other members) and what
// it says; an error when it is no record.
struct Read {
  ojson::Object object;
  Record record;
};

Result<Read> parseRecord(std::string_view bytes) {
  auto obj = ojson::DecodeObject(bytes);
  if (!obj) return obj.error();
  Read r{std::move(*obj), {}};
  ojson::Fields f(r.object);
  f.read("port", r.record.port);
  TW_TRY(f.status());
  const ojson::Value* prev = ojson::Find(r.object, "prev");
  if (!ojson::Has(r.object, "port") || !prev) return Error(texts::kNotARecord);
  auto state = StateFromJson(*prev);
  if (!state) return state.error();
  r.record.prev = std::move(*state);
  return r;
}

Status writeJson(const std::string& path, const ojson::Value& v) {
  auto text = ojson::Encode(v);
  if (!text) return text.error();
  return appdir::WriteAtomic(path, *text);
}

}  // namespace

Nets Nets::System() {
  std::string name = brand::Current().RunOnceValue;
  Nets n;
  n.clearRunOnce = [name] { desktop::SetRunOnce(name, {}); };
  const std::string& exe = desktop::exePath();
  if (exe.empty()) {
    n.setRunOnce = [] {};
    n.startWatcher = [] {};
    return n;
  }
  n.setRunOnce = [name, exe] { desktop::SetRunOnce(name, {exe, kRestoreArg}); };
  n.startWatcher = [exe] {
    (void)desktop::StartDetached(exe, {kGuardArg, std::to_string(getpid())});
  };
  return n;
}

Restorer::Restorer(Settings& settings, std::string dataDir, Nets nets,
                   std::function<void(const std::string&)> log)
    : settings_(settings), dir_(std::move(dataDir)), nets_(std::move(nets)), log_(std::move(log)) {}

std::string Restorer::restoreFile() const {
  return dir_ + "/" + kRecordName;
}

void Restorer::log(const std::string& line) const {
  if (log_) log_(line);
}

// A record another user could plant, or a link in its place, would choose where the desktop's
// proxy points after a crash: only a plain file in the checked data folder is read.
Result<std::string> Restorer::readRecordFile() const {
  auto dir = appdir::OpenTrusted(dir_);
  if (!dir) return dir.error();
  UniqueFd fd(openat(dir->get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return sysError(texts::kRecord, errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return sysError(texts::kRecord, errno);
  if (!S_ISREG(st.st_mode)) return Error(texts::kNotARecord);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError(texts::kRecord, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<Record> Restorer::readRecord() const {
  auto bytes = readRecordFile();
  if (!bytes) return std::nullopt;
  auto r = parseRecord(*bytes);
  if (!r) return std::nullopt;
  return std::move(r->record);
}

// Keeps what the unreadable file held for whoever wants to look, as the store does with its
// own file, and frees the name for a record that can be read.
void Restorer::setAside(const Error& why) {
  std::string path = restoreFile();
  std::string aside = path + kBrokenSuffix;
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    int err = errno;
    log(texts::recordStuck(path, why.text(), sysErrorText(err)));
    return;
  }
  log(texts::recordSetAside(path, aside, why.text()));
}

Status Restorer::applyProxy(int64_t httpPort, int64_t socksPort) {
  std::string path = restoreFile();
  auto bytes = readRecordFile();
  bool fresh = !bytes && isNotFound(bytes.error());
  if (bytes) {
    if (auto r = parseRecord(*bytes)) {
      r->object["port"] = httpPort;
      // A record left at the former port makes a crash's restore take the new pointing for the
      // user's own: the proxy is pointed only once the record names it, and the user's settings
      // go back now, while the record still holds them.
      if (Status kept = writeJson(path, r->object); !kept) {
        restoreProxy();
        return kept.error().wrap(texts::kRecordNotKept);
      }
    } else {
      setAside(r.error());
      fresh = true;
    }
  } else if (!fresh) {
    setAside(bytes.error());
    fresh = true;
  }
  if (fresh) {
    // Settings that cannot be read cannot be written either: nothing to record, nothing to arm.
    auto prev = Current(settings_);
    if (!prev) return prev.error();
    // The program's own form is what a crashed run left (its record lost or unreadable): the
    // user had no proxy of that kind, and putting it back would point the desktop at a port
    // nothing serves.
    if (IsOwnForm(*prev)) prev->mode = "none";
    // Without the record on disk nothing could put the user's settings back after a crash, nor
    // even after a normal stop: the proxy stays as it is.
    if (Status kept = writeJson(path, ojson::Ordered{{"port", httpPort}, {"prev", ToJson(*prev)}});
        !kept)
      return kept.error().wrap(texts::kRecordNotKept);
  }
  armNets();
  Status enabled = Enable(settings_, httpPort, socksPort);
  // The caller counts a failed pointing as no proxy applied, so its stop restores nothing: the
  // user's settings go back now, whatever the failed write left.
  if (!enabled) restoreProxy();
  return enabled;
}

void Restorer::armNets() {
  if (nets_.setRunOnce) nets_.setRunOnce();
  std::call_once(watcher_, [this] {
    if (nets_.startWatcher) nets_.startWatcher();
  });
}

void Restorer::forget() {
  (void)unlink(restoreFile().c_str());
  if (nets_.clearRunOnce) nets_.clearRunOnce();
}

void Restorer::restoreProxy() {
  auto rec = readRecord();
  if (!rec) return;
  if (auto st = Restore(settings_, rec->prev); !st) {
    log(texts::kNotRestored + st.error().text());
    return;
  }
  forget();
}

bool Restorer::RestoreOrphan() {
  auto rec = readRecord();
  if (!rec) return false;
  auto pointing = NamesPort(settings_, rec->port);
  Status st = pointing ? okStatus() : Status(pointing.error());
  if (pointing && !*pointing) {
    forget();  // the user has set the proxy since; theirs stays
    return false;
  }
  if (pointing) st = Restore(settings_, rec->prev);
  if (!st) {
    // The one copy of the user's settings stays, and so does the next logon's try: the
    // one-time entry has removed itself when it was what ran.
    log(texts::kOrphanNotRestored + st.error().text());
    if (nets_.setRunOnce) nets_.setRunOnce();
    return false;
  }
  forget();
  return true;
}

void Restorer::Recover() {
  if (RestoreOrphan()) log(texts::kRecovered);
}

bool RunProxyHelper(const std::vector<std::string>& args, Restorer& restorer,
                    const std::function<bool()>& instanceRunning) {
  if (args.empty()) return false;
  if (args[0] == kGuardArg) {
    if (args.size() < 2) return true;
    // Not a process id: nothing to wait for, so the restore runs at once.
    int pid = 0;
    const std::string& text = args[1];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid < 0) pid = 0;
    desktop::WaitPidExit(pid, std::chrono::milliseconds(0));
    restorer.RestoreOrphan();
    return true;
  }
  if (args[0] == kRestoreArg) {
    if (!instanceRunning || !instanceRunning()) restorer.RestoreOrphan();
    return true;
  }
  return false;
}

bool RunProxyHelper(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != kGuardArg && args[0] != kRestoreArg)) return false;
  auto settings = SystemSettings();
  Restorer restorer(*settings, appdir::Dir(), Nets::System());
  return RunProxyHelper(args, restorer,
                        [] { return desktop::InstanceRunning(brand::Current().InstanceID); });
}

}  // namespace tw::sysproxy
