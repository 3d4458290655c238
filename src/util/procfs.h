// What /proc tells about processes: their folders, and which of them holds a socket.
#pragma once

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Whether the process holds a socket of one of the inodes (the numbers of /proc/net/tcp and of
// the "socket:[N]" links); nothing when its descriptors may not be read. A process gone holds
// nothing.
std::optional<bool> HoldsSocket(int pid, const std::vector<std::string>& inodes);

}  // namespace tw
