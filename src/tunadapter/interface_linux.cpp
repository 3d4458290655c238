#include "tunadapter/interface.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tunadapter/batch.h"
#include "tunadapter/texts.h"
#include "util/file.h"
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

bool isIp6(const std::string& prefix) {
  return prefix.find(':') != std::string::npos;
}

std::string withLength(const std::string& prefix) {
  if (prefix.find('/') != std::string::npos) return prefix;
  return prefix + (isIp6(prefix) ? "/128" : "/32");
}

// The family switch of the ip tool for the rules: "-4" or "-6".
Status rules(const char* family) {
  TW_TRY(ip({family, "rule", "add", "pref", std::to_string(kPrefMainSpecific), "lookup", "main",
             "suppress_prefixlength", "0"}));
  return ip({family, "rule", "add", "pref", std::to_string(kPrefTunnel), "not", "fwmark",
             std::to_string(kMark), "lookup", std::to_string(kTable)});
}

Status setMtu(const std::string& name, int mtu) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq r{};
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  r.ifr_mtu = mtu;
  if (!s || ::ioctl(s.get(), SIOCSIFMTU, &r) != 0) return Error(sysErrorText(errno));
  return {};
}

// Whether the kernel runs IPv6 on the interface: not where it has no IPv6 at all or the user
// turned it off. There no IPv6 can pass the tunnel either, so its addresses and routes are left
// out instead of failing the tunnel.
bool ip6On(const std::string& name) {
  auto off = tryReadFile("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6");
  return off && off->starts_with("0");
}

Options withoutIp6(Options o) {
  for (auto* list : {&o.addresses, &o.routes, &o.dns}) std::erase_if(*list, isIp6);
  return o;
}

Status route(const Options& o) {
  const std::string table = std::to_string(kTable);
  for (const std::string& r : o.routes)
    TW_TRY(ip({"route", "replace", withLength(r), "dev", o.name, "table", table}));
  for (const std::string& d : o.dns)
    TW_TRY(ip({"route", "replace", withLength(d), "dev", o.name, "table", table}));
  RemoveRules();
  TW_TRY(rules("-4"));
  // IPv6 gets rules only when something of it is led into the interface: a machine without
  // IPv6 has no rules of it to make.
  const auto v6 = [](const std::vector<std::string>& l) {
    return std::any_of(l.begin(), l.end(), isIp6);
  };
  if (v6(o.routes) || v6(o.dns)) TW_TRY(rules("-6"));
  return {};
}

}  // namespace

void RemoveRules() {
  for (const char* family : {"-4", "-6"})
    for (int pref : {kPrefMainSpecific, kPrefTunnel})
      for (int i = 0; i < 8 && ip({family, "rule", "del", "pref", std::to_string(pref)}, true).ok();
           ++i) {
      }
}

Result<std::unique_ptr<Interface>> Interface::Open(const Options& asked) {
  std::unique_ptr<Interface> me(new Interface());
  me->fd_ = UniqueFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!me->fd_) return Error(sysErrorText(errno)).wrap(texts::kOpenTun);
  ifreq r{};
  // The virtio header lets the adapter hand the kernel many segments of a connection as one.
  r.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(r.ifr_name, asked.name.c_str(), IFNAMSIZ - 1);
  int header = int(kVirtioHeader);
  if (::ioctl(me->fd_.get(), TUNSETIFF, &r) != 0 ||
      ::ioctl(me->fd_.get(), TUNSETVNETHDRSZ, &header) != 0)
    return Error(asked.name + ": " + sysErrorText(errno)).wrap(texts::kOpenTun);
  const Options o = ip6On(asked.name) ? asked : withoutIp6(asked);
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
