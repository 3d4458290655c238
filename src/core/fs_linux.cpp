#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/fs.h"
#include "util/syserr.h"

namespace tw::core {

namespace {
std::string fileError(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + std::filesystem::path(path).filename().string() + ": " +
         tw::sysErrorText(err);
}
}  // namespace

Result<std::unique_ptr<SyncedFile>> SyncedFile::create(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error(fileError("не удалось создать", path, errno));
  ::fchmod(fd, mode);
  return std::make_unique<SyncedFile>(fd, path);
}

SyncedFile::~SyncedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SyncedFile::write(std::string_view bytes) {
  while (!failed_ && !bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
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
  if (fd_ < 0) return Error("файл уже закрыт");
  int err = failed_ ? EIO : 0;
  if (!err && ::fsync(fd_) != 0) err = errno;
  if (::close(fd_) != 0 && !err) err = errno;
  fd_ = -1;
  if (err) return Error(fileError("не удалось записать", path_, err));
  return okStatus();
}

Status writeSynced(const std::string& path, std::string_view bytes, unsigned mode) {
  auto f = SyncedFile::create(path, mode);
  if (!f) return f.error();
  (*f)->write(bytes);
  return (*f)->close();
}

}  // namespace tw::core
