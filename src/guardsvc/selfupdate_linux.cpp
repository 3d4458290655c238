/*
 * Reads the replacement executable into memory and installs it by renaming files. Both functions
 * work on open descriptors and turn failures into errors with the service's texts. The new file is
 * complete and flushed before the first rename touches the installed one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "guardsvc/selfupdate.h"
#include "guardsvc/texts.h"
#include "util/fd.h"
#include "util/syserr.h"

namespace tw::guardsvc {

namespace {

Error rejected() {
  return Error(texts::kUpdateRejected, kUpdateRejectedCode);
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // write does not set errno when it returns 0, so that case is reported as EIO.
    if (n <= 0) return sysError(texts::kWritingNew, n < 0 ? errno : EIO);
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

Status writeNew(const std::string& path, std::string_view bytes) {
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if something reappears at the path after the unlink, so the bytes
  // go only into a newly created file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (!fd) return sysError(texts::kWritingNew, errno);
  TW_TRY(writeAll(fd.get(), bytes));
  // The mode given to open is reduced by the umask (0077 would leave 0700), so it is set again
  // here. The fsync puts the contents on disk before the file gets the executable's name.
  if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0)
    return sysError(texts::kWritingNew, errno);
  return {};
}

}  // namespace

Result<std::string> ReadUpdateFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return rejected();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 ||
      uint64_t(st.st_size) < kMinUpdateSize || uint64_t(st.st_size) > kMaxUpdateSize)
    return rejected();
  // The spare byte reveals growth: a file of exactly 100663296 bytes that grows meanwhile yields
  // 100663297 and fails the check below.
  std::string bytes(size_t(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rejected();
    if (n == 0) break;
    got += size_t(n);
  }
  // A file that grew or shrank past the limits while it was read is refused all the same.
  if (got < kMinUpdateSize || got > kMaxUpdateSize) return rejected();
  // Drops the zero bytes that were not overwritten, normally just the spare one.
  bytes.resize(got);
  return bytes;
}

Status SwapExecutable(const std::string& image, std::string_view bytes) {
  const std::string fresh = image + ".new", old = image + ".old";
  if (Status st = writeNew(fresh, bytes); !st.ok()) {
    ::unlink(fresh.c_str());
    return st;
  }
  ::unlink(old.c_str());
  // Renaming leaves a running executable's inode intact, whereas Linux refuses to open it for
  // writing (ETXTBSY).
  if (::rename(image.c_str(), old.c_str()) != 0) {
    // errno is saved because the clean-up call may overwrite it.
    const int err = errno;
    ::unlink(fresh.c_str());
    return sysError(texts::kMovingOld, err);
  }
  if (::rename(fresh.c_str(), image.c_str()) != 0) {
    const int err = errno;
    ::rename(old.c_str(), image.c_str());
    return sysError(texts::kMovingNew, err);
  }
  return {};
}

}  // namespace tw::guardsvc
