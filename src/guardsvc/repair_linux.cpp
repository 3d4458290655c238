/*
 * Gathers the Linux facts that the repair report prints and sends the kill signal to processes.
 * Most facts come straight from files under /proc, /sys and /etc, and the rest from uname,
 * systemctl and the netinfo library. Each function stands alone and keeps no state, so they can be
 * called in any order. A source that cannot be read turns into a placeholder, an error text or a
 * missing entry instead of stopping the report.
 */
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>

#include "guardsvc/repair.h"
#include "guardsvc/tools.h"
#include "netinfo/netinfo.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::guardsvc {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNetworkServices[] = {"systemd-resolved", "NetworkManager",
                                            "systemd-networkd"};

// An unreadable file and an empty first line both come back as an empty string, which callers
// treat as "no value". Without a newline, find gives npos and substr takes the whole text.
std::string firstLine(const std::string& path) {
  const std::string text = tryReadFile(path).value_or("");
  return trim(text.substr(0, text.find('\n')));
}

std::string prettyName() {
  const std::string text =
      tryReadFile("/etc/os-release").value_or(tryReadFile("/usr/lib/os-release").value_or(""));
  for (const std::string& l : split(text, "\n")) {
    if (!startsWith(l, "PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=". One pair of surrounding double quotes is then removed,
    // and the size check keeps a lone quote from being taken for a pair.
    std::string v = trim(l.substr(12));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return "неизвестно";
}

// Names appear in table order, not bit order: 0x1043 (up, broadcast, running, multicast) gives
// "up|broadcast|multicast|running". Bits outside the table are dropped, so "0" can also mean that
// only unlisted flags are set.
std::string flagNames(uint32_t flags) {
  const std::pair<uint32_t, const char*> names[] = {{IFF_UP, "up"},
                                                    {IFF_BROADCAST, "broadcast"},
                                                    {IFF_LOOPBACK, "loopback"},
                                                    {IFF_POINTOPOINT, "pointtopoint"},
                                                    {IFF_MULTICAST, "multicast"},
                                                    {IFF_RUNNING, "running"}};
  std::vector<std::string> set;
  for (const auto& [bit, name] : names)
    if (flags & bit) set.push_back(name);
  return set.empty() ? "0" : join(set, "|");
}

}  // namespace

std::vector<ProcInfo> ListProcesses() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    int64_t id = 0;
    // /proc also holds entries such as "meminfo"; only positive numeric names are processes.
    // Skipping 0 matters for KillProcess too, since kill with pid 0 signals the caller's whole
    // process group.
    if (!parseInt64(pid, &id) || id <= 0) continue;
    ProcInfo p;
    p.pid = static_cast<uint32_t>(id);
    // The kernel cuts comm to 15 characters, so it is only the fallback for when the exe link
    // cannot be read, as with kernel threads. Otherwise the link's target supplies both path and
    // name.
    p.name = firstLine(e.path().string() + "/comm");
    std::error_code linkErr;
    const fs::path exe = fs::read_symlink(e.path() / "exe", linkErr);
    if (!linkErr) {
      p.path = exe.string();
      p.name = exe.filename().string();
    }
    // A process that exits during the walk can leave both reads empty and is left out.
    if (!p.name.empty()) out.push_back(std::move(p));
  }
  return out;
}

bool KillProcess(uint32_t pid) {
  // True means the signal was accepted for delivery; the process may still exist for a moment
  // afterwards.
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

std::vector<std::string> SystemFacts() {
  std::vector<std::string> out;
  utsname u{};
  if (::uname(&u) == 0) {
    out.push_back(std::string("Linux: ") + u.sysname + " " + u.release + " " + u.version + " " +
                  u.machine + ", " + prettyName());
  }
  for (const char* service : kNetworkServices)
    out.push_back(std::string("служба ") + service + ": " +
                  RunTool(std::chrono::seconds(6), "/usr/bin/systemctl", {"is-active", service}));
  const std::string v6 = firstLine("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  // The file is absent when the kernel has no IPv6 support, so an empty read is reported as that
  // and not as "disabled".
  if (v6.empty()) {
    out.push_back("IPv6: нет в ядре");
  } else {
    out.push_back("IPv6 (disable_ipv6): " + v6 +
                  (v6 == "0" ? " — IPv6 включён" : " — IPv6 выключен"));
  }
  return out;
}

std::vector<std::string> InterfaceLines() {
  auto links = netinfo::Links();
  // A failed listing becomes the single line of the section, so the caller needs no separate error
  // path.
  if (!links.ok()) return {"не удалось получить список: " + links.error().text()};
  std::vector<std::string> out;
  for (const netinfo::Link& l : *links) {
    const std::string mtu = firstLine("/sys/class/net/" + l.name + "/mtu");
    out.push_back(l.name + " [" + std::to_string(l.index) + "] " + flagNames(l.flags) +
                  " mtu=" + (mtu.empty() ? "0" : mtu) + " " + join(l.addresses, " "));
  }
  return out;
}

std::string DefaultRouteLines() {
  auto routes = netinfo::DefaultRoutes();
  if (!routes.ok()) return routes.error().text();
  std::vector<std::string> lines;
  for (const netinfo::Route& r : *routes) {
    char name[IF_NAMESIZE] = {};
    // if_indextoname gives null when the interface has gone since the routes were read; the route
    // is still listed, with "?" as its device.
    const char* dev = ::if_indextoname(r.index, name) ? name : "?";
    lines.push_back(std::string(r.family == AF_INET6 ? "::/0" : "0.0.0.0/0") + " через " +
                    (r.gateway.empty() ? "-" : r.gateway) + " dev " + dev + " metric " +
                    std::to_string(r.metric));
  }
  return join(lines, "\n");
}

std::vector<std::string> TunDeviceFacts() {
  std::vector<std::string> out;
  struct stat st {};
  // The path must be a character device; a plain file or folder of that name counts as missing.
  out.push_back(::stat("/dev/net/tun", &st) == 0 && S_ISCHR(st.st_mode) ? "/dev/net/tun: есть"
                                                                        : "/dev/net/tun: НЕТ");
  // The driver registers its device in /proc/misc whether it is a module or built in; only a
  // loaded module has an init state in /sys/module (a built-in one has no folder there at all
  // when it takes no parameters).
  std::error_code ec;
  bool registered = false;
  // A line reads like "200 tun". The space in the suffix keeps out devices whose longer name
  // merely ends in "tun".
  for (const std::string& line : split(tryReadFile("/proc/misc").value_or(""), "\n"))
    registered = registered || endsWith(trim(line), " tun");
  // The order matters: a loaded module is also registered in /proc/misc, so testing that first
  // would report it as built in.
  if (fs::exists("/sys/module/tun/initstate", ec)) {
    out.push_back("модуль tun: загружен");
  } else if (registered || fs::exists("/sys/module/tun", ec)) {
    out.push_back("модуль tun: встроен в ядро");
  } else {
    out.push_back("модуль tun: не загружен");
  }
  return out;
}

}  // namespace tw::guardsvc
