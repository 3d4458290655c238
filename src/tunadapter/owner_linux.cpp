#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "tunadapter/owner.h"
#include "util/procfs.h"

namespace tw::tunadapter {

namespace {

// The last process id the kernel gave out, the last field of /proc/loadavg: when it is the one
// of the last look for matching processes, no process was made since and the look holds. A look
// reads every process's executable link, too much for every connection.
std::string lastPidMade() {
  UniqueFd fd(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
  std::array<char, 256> buf{};
  const ssize_t n = fd ? ::read(fd.get(), buf.data(), buf.size()) : -1;
  if (n <= 0) return {};
  std::string_view text(buf.data(), size_t(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text.substr(text.rfind(' ') + 1));
}

std::string readLink(const std::string& path) {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), size_t(n)) : std::string();
}

// The numeric entries of /proc: its processes.
std::vector<pid_t> processes() {
  std::vector<pid_t> out;
  UniqueDir d(::opendir("/proc"));
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) {
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) out.push_back(pid);
  }
  return out;
}

// An address as the socket diagnostics take it: four words in network order.
void putAddress(uint32_t (&words)[4], const Endpoint& e) {
  if (e.v6)
    std::memcpy(words, e.ip6.data(), sizeof words);
  else
    words[0] = htonl(e.ip);
}

}  // namespace

bool MatchesProgram(const std::vector<std::string>& matchers, std::string_view exe) {
  // A program whose file was replaced while it runs keeps the old file's path with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
  if (exe.empty()) return false;
  const std::string_view file = exe.substr(exe.rfind('/') + 1);
  for (const std::string& m : matchers) {
    if (m.empty()) continue;
    if (m.back() == '/') {
      if (m.front() == '/' && exe.starts_with(m)) return true;
    } else if (m.front() == '/') {
      if (exe == m) return true;
    } else if (file == m) {
      return true;
    }
  }
  return false;
}

Owners::Owners(std::vector<std::string> matchers)
    : matchers_(std::move(matchers)),
      diag_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

uint64_t Owners::inodeOf(uint8_t protocol, const Endpoint& local, const Endpoint& remote) {
  if (!diag_) return 0;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
  ask.req.sdiag_protocol = protocol == kProtoTcp ? IPPROTO_TCP : IPPROTO_UDP;
  ask.req.idiag_states = ~0U;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The kernel looks a TCP socket up by its own end first, a UDP one as a datagram arriving from
  // the far end would be.
  const bool tcp = protocol == kProtoTcp;
  const Endpoint& first = tcp ? local : remote;
  const Endpoint& second = tcp ? remote : local;
  putAddress(ask.req.id.idiag_src, first);
  ask.req.id.idiag_sport = htons(first.port);
  putAddress(ask.req.id.idiag_dst, second);
  ask.req.id.idiag_dport = htons(second.port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != ssize_t(sizeof ask))
    return 0;
  alignas(nlmsghdr) std::array<char, 8192> buf{};
  ssize_t n = 0;
  do {
    n = ::recv(diag_.get(), buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  const auto* head = reinterpret_cast<const nlmsghdr*>(buf.data());
  if (!NLMSG_OK(head, size_t(n)) || head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return 0;
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(head))->idiag_inode;
}

const std::vector<pid_t>& Owners::programs() {
  std::string made = lastPidMade();
  if (looked_ && !made.empty() && made == lastPid_) return programs_;
  looked_ = true;
  lastPid_ = std::move(made);
  programs_.clear();
  for (pid_t pid : processes())
    if (MatchesProgram(matchers_, readLink("/proc/" + std::to_string(pid) + "/exe")))
      programs_.push_back(pid);
  return programs_;
}

bool Owners::owns(uint8_t protocol, const Endpoint& local, const Endpoint& remote) {
  if (matchers_.empty()) return false;
  const uint64_t inode = inodeOf(protocol, local, remote);
  if (inode == 0) return false;
  const std::vector<std::string> inodes{std::to_string(inode)};
  for (pid_t pid : programs())
    if (HoldsSocket(pid, inodes).value_or(false)) return true;
  return false;
}

}  // namespace tw::tunadapter
