#include "tunadapter/interface.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tunadapter/texts.h"
#include "util/syserr.h"

extern char** environ;

namespace tw::tunadapter {

namespace {

const char* ipTool() {
  return ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
}

// Runs the ip tool with the arguments (no shell); its output goes to the core's output, unless
// it is quiet (a removal of what may not be there).
Status ip(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<std::string> argv = {ipTool()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (quiet) {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int e = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return Error(std::string(raw[0]) + ": " + sysErrorText(e));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line = "ip";
    for (const auto& a : args) line += " " + a;
    return Error(line);
  }
  return {};
}

std::string withLength(const std::string& prefix) {
  return prefix.find('/') == std::string::npos ? prefix + "/32" : prefix;
}

Status setMtu(const std::string& name, int mtu) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq r{};
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  r.ifr_mtu = mtu;
  if (!s || ::ioctl(s.get(), SIOCSIFMTU, &r) != 0) return Error(sysErrorText(errno));
  return {};
}

Status route(const Options& o) {
  const std::string table = std::to_string(kTable);
  for (const std::string& r : o.routes)
    TW_TRY(ip({"route", "replace", withLength(r), "dev", o.name, "table", table}));
  for (const std::string& d : o.dns)
    TW_TRY(ip({"route", "replace", withLength(d), "dev", o.name, "table", table}));
  RemoveRules();
  TW_TRY(ip({"rule", "add", "pref", std::to_string(kPrefMainSpecific), "lookup", "main",
             "suppress_prefixlength", "0"}));
  return ip({"rule", "add", "pref", std::to_string(kPrefTunnel), "not", "fwmark",
             std::to_string(kMark), "lookup", table});
}

}  // namespace

void RemoveRules() {
  for (int pref : {kPrefMainSpecific, kPrefTunnel})
    for (int i = 0; i < 8 && ip({"rule", "del", "pref", std::to_string(pref)}, true).ok(); ++i) {
    }
}

Result<std::unique_ptr<Interface>> Interface::Open(const Options& o) {
  std::unique_ptr<Interface> me(new Interface());
  me->fd_ = UniqueFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!me->fd_) return Error(sysErrorText(errno)).wrap(texts::kOpenTun);
  ifreq r{};
  r.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(r.ifr_name, o.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(me->fd_.get(), TUNSETIFF, &r) != 0)
    return Error(o.name + ": " + sysErrorText(errno)).wrap(texts::kOpenTun);
  if (Status st = setMtu(o.name, o.mtu); !st.ok()) return st.error().wrap(texts::kSetMtu);
  for (const std::string& a : o.addresses)
    if (Status st = ip({"addr", "replace", withLength(a), "dev", o.name}); !st.ok())
      return st.error().wrap(texts::kRouting);
  if (Status st = ip({"link", "set", o.name, "up"}); !st.ok())
    return st.error().wrap(texts::kRouting);
  me->rules_ = true;
  if (Status st = route(o); !st.ok()) return st.error().wrap(texts::kRouting);
  return me;
}

Interface::~Interface() {
  if (rules_) RemoveRules();
}

}  // namespace tw::tunadapter
