#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  explicit SystemTunResolver(ServiceLog* log) : log_(log) {}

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
    managed_.clear();
    saved_.clear();
  }

 private:
  void note(std::string_view what, const std::string& result) {
    if (log_) log_->write("DNS туннеля, " + std::string(what) + ": " + result);
  }

  ServiceLog* log_;
  std::string link_;     // the link systemd-resolved was told of
  std::string saved_;    // resolv.conf before the tunnel
  std::string managed_;  // what we wrote
};

}  // namespace

std::unique_ptr<TunResolver> SystemResolver(ServiceLog* log) {
  return std::make_unique<SystemTunResolver>(log);
}

}  // namespace tw::guardsvc
