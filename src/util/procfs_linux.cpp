/*
 * Walks a process's descriptor links in /proc and compares the inode number inside each socket
 * link with the given ones, stopping at the first match.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "util/procfs.h"

namespace tw {

std::optional<bool> HoldsSocket(int pid, const std::vector<std::string>& inodes) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  UniqueDir d(::opendir(fds.c_str()));
  if (!d) {
    if (errno == EACCES || errno == EPERM) return std::nullopt;
    return false;
  }
  constexpr std::string_view kSocket = "socket:[";
  while (const dirent* e = ::readdir(d.get())) {
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(d.get()), e->d_name, target, sizeof target - 1);
    // Entries that are no links, such as "." and "..", give -1 and are skipped here.
    if (n <= ssize_t(kSocket.size())) continue;
    const std::string_view link(target, size_t(n));
    if (!link.starts_with(kSocket) || link.back() != ']') continue;
    // For "socket:[123]", 12 characters less the 8 of the prefix and the bracket leave "123".
    const std::string_view inode = link.substr(kSocket.size(), link.size() - kSocket.size() - 1);
    for (const std::string& i : inodes)
      if (i == inode) return true;
  }
  return false;
}

}  // namespace tw
