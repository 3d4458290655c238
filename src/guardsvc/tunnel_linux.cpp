#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "appdir/appdir.h"
#include "guardsvc/tools.h"
#include "guardsvc/tunnel.h"
#include "netinfo/netinfo.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/syserr.h"
#include "util/text.h"

namespace tw::guardsvc {
namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kResolvectl = "/usr/bin/resolvectl";
constexpr auto kToolLimit = std::chrono::seconds(10);
constexpr const char* kManagedMark = "# set by the VPN service while its tunnel is up\n";
// The text resolv.conf had before the tunnel, beside the service log while the tunnel is up.
constexpr const char* kSavedFile = "resolv.conf.before-tunnel";
constexpr off_t kSavedLimit = 1 << 20;  // far more than any resolv.conf

// Written in place: the file may be a link into /run or a mount of its own, and either must stay.
Status overwrite(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return sysError("запись " + path, errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("запись " + path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool resolvedRuns(const std::string& resolvConf) {
  struct stat st {};
  return ::stat("/run/systemd/resolve", &st) == 0 && netinfo::namesLocalStub(resolvConf);
}

class SystemTunResolver final : public TunResolver {
 public:
  explicit SystemTunResolver(ServiceLog* log)
      : log_(log), savedPath_(log ? log->folder() + "/" + kSavedFile : "") {
    recover();
  }

  void point(const std::string& ifname, const std::vector<std::string>& servers) override {
    restore();
    if (servers.empty()) return;
    const std::string current = tryReadFile(kResolvConf).value_or("");
    if (resolvedRuns(current)) {
      std::vector<std::string> args{"dns", ifname};
      args.insert(args.end(), servers.begin(), servers.end());
      note("resolvectl dns", RunTool(kToolLimit, kResolvectl, args));
      note("resolvectl domain", RunTool(kToolLimit, kResolvectl, {"domain", ifname, "~."}));
      note("resolvectl default-route",
           RunTool(kToolLimit, kResolvectl, {"default-route", ifname, "yes"}));
      link_ = ifname;
      return;
    }
    std::string managed = kManagedMark;
    for (const std::string& s : servers) managed += "nameserver " + s + "\n";
    // The machine's own resolver options (timeouts, attempts) stay in force.
    for (const std::string& l : split(current, "\n"))
      if (startsWith(trim(l), "options")) managed += trim(l) + "\n";
    // Kept first, so that a service that dies with the tunnel up puts it back when it starts
    // again instead of leaving the machine without a resolver.
    if (!savedPath_.empty())
      if (Status st = appdir::WriteAtomic(savedPath_, current); !st.ok())
        note(kSavedFile, st.error().text());
    if (Status st = overwrite(kResolvConf, managed); !st.ok()) {
      note("resolv.conf", st.error().text());
      return;
    }
    saved_ = current;
    managed_ = managed;
  }

  void restore() override {
    if (!link_.empty()) {
      // The link usually went with the core; a revert of a link that is gone does no harm.
      (void)RunTool(kToolLimit, kResolvectl, {"revert", link_});
      link_.clear();
    }
    if (managed_.empty()) return;
    // Someone else's later change wins over ours.
    if (tryReadFile(kResolvConf).value_or("") == managed_) {
      if (Status st = overwrite(kResolvConf, saved_); !st.ok())
        note("resolv.conf", st.error().text());
    }
    if (!savedPath_.empty()) ::unlink(savedPath_.c_str());
    managed_.clear();
    saved_.clear();
  }

 private:
  // The resolv.conf an earlier run of the service left pointing into its tunnel, put back.
  void recover() {
    if (savedPath_.empty()) return;
    auto saved = readSaved();
    if (!saved) return;
    if (startsWith(tryReadFile(kResolvConf).value_or(""), kManagedMark)) {
      Status st = overwrite(kResolvConf, *saved);
      note("resolv.conf после прошлого запуска службы",
           st.ok() ? std::string("восстановлен") : st.error().text());
    }
    ::unlink(savedPath_.c_str());
  }

  // The text kept before the tunnel: only a plain file of this service's own, never what a link
  // in its place points to.
  std::optional<std::string> readSaved() const {
    UniqueFd fd(::open(savedPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size > kSavedLimit) {
      ::unlink(savedPath_.c_str());
      return std::nullopt;
    }
    std::string text(size_t(st.st_size), '\0');
    const ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    text.resize(size_t(n));
    return text;
  }

  void note(std::string_view what, const std::string& result) {
    if (log_) log_->write("DNS туннеля, " + std::string(what) + ": " + result);
  }

  ServiceLog* log_;
  const std::string savedPath_;  // empty without a service log
  std::string link_;             // the link systemd-resolved was told of
  std::string saved_;            // resolv.conf before the tunnel
  std::string managed_;          // what we wrote
};

}  // namespace

std::unique_ptr<TunResolver> SystemResolver(ServiceLog* log) {
  return std::make_unique<SystemTunResolver>(log);
}

}  // namespace tw::guardsvc
