/*
 * Does the core folder's file work relative to its open descriptor, so a path renamed or replaced
 * later does not redirect it. SyncedFile remembers a failed write and reports it at close, which
 * lets a caller check close alone. Failed opens, reads, writes and renames become messages that
 * name the file and give the system's reason.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs.h"
#include "core/texts.h"
#include "util/syserr.h"

namespace tw::core {

namespace {

std::string fileError(std::string_view what, std::string_view name, int err) {
  return std::string(what) + " " + std::string(name) + ": " + tw::sysErrorText(err);
}

}  // namespace

bool SyncedFile::write(std::string_view bytes) {
  // The system may accept only part of the bytes: if 4096 of 10000 are taken, the loop goes on
  // with the other 5904. Once a write has failed, later calls do nothing.
  while (!failed_ && !bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      break;
    }
    written_ += uint64_t(n);
    bytes.remove_prefix(size_t(n));
  }
  return !failed_;
}

Status SyncedFile::close() {
  if (!fd_) return Error(texts::kAlreadyClosed);
  // The errno of a failed write is not kept, so it is reported as a general I/O error.
  int err = failed_ ? EIO : 0;
  if (!err && ::fsync(fd_.get()) != 0) err = errno;
  // release() gives up ownership first, so the destructor cannot close the same number again after
  // the system has reused it.
  if (::close(fd_.release()) != 0 && !err) err = errno;
  if (err) return Error(fileError(texts::kCannotWrite, name_, err));
  return okStatus();
}

// openat applies the mode only to a new file and reduces it by the umask; fchmod then sets it on
// new and existing files alike.
Result<std::unique_ptr<SyncedFile>> Folder::create(std::string_view name, unsigned mode) const {
  const std::string n(name);
  UniqueFd fd(
      ::openat(fd_.get(), n.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Error(fileError(texts::kCannotCreate, n, errno));
  ::fchmod(fd.get(), mode);
  return std::make_unique<SyncedFile>(std::move(fd), n);
}

Status Folder::write(std::string_view name, std::string_view bytes, unsigned mode) const {
  auto f = create(name, mode);
  if (!f) return f.error();
  (*f)->write(bytes);
  // Also returns a failure of the write above, whose own result is therefore not checked.
  return (*f)->close();
}

Result<UniqueFd> Folder::open(std::string_view name) const {
  const std::string n(name);
  UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Error(fileError(texts::kCannotOpen, n, errno));
  return fd;
}

Result<std::string> Folder::read(std::string_view name) const {
  auto fd = open(name);
  if (!fd) return fd.error();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fileError(texts::kCannotRead, name, errno));
    out.append(buf, size_t(n));
  }
}

// Directories and other non-regular files give -1 too, so ensureLocked treats them like a missing
// file.
int64_t Folder::size(std::string_view name) const {
  struct stat st;
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return -1;
  return int64_t(st.st_size);
}

std::optional<std::chrono::system_clock::time_point> Folder::modified(std::string_view name) const {
  struct stat st;
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Status Folder::rename(std::string_view from, std::string_view to) const {
  if (::renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) != 0)
    return Error(fileError(texts::kCannotReplace, to, errno));
  return okStatus();
}

void Folder::remove(std::string_view name) const {
  ::unlinkat(fd_.get(), std::string(name).c_str(), 0);
}

}  // namespace tw::core
