// The download folder's lock as flock on the folder itself: it binds threads and processes
// alike, and goes with the descriptor when its holder ends.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "update/staging.h"

namespace tw::update {

namespace {

UniqueFd openFolder() {
  return UniqueFd(::open(StagedDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

FolderLock FolderLock::Shared() {
  UniqueFd fd = openFolder();
  while (fd && ::flock(fd.get(), LOCK_SH) != 0)
    if (errno != EINTR) fd.reset();
  return FolderLock(std::move(fd));
}

std::optional<FolderLock> FolderLock::TryExclusive() {
  UniqueFd fd = openFolder();
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return FolderLock(std::move(fd));
}

}  // namespace tw::update
