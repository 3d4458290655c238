// The store's file access on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "appdir/appdir.h"
#include "store/store.h"
#include "util/syserr.h"

namespace tw::store {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Files::ReadResult failed(const std::string& path, int err) {
  return {Files::Outcome::Failed, {}, sysError("не удалось прочитать " + path, err)};
}

class SystemFilesImpl final : public Files {
 public:
  ReadResult Read(const std::string& path) override {
    // Non-blocking, so that a pipe put in the file's place cannot hold the start-up.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) return {Outcome::Missing, {}, std::nullopt};
      return failed(path, err);
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return failed(path, errno);
    if (S_ISDIR(st.st_mode)) return failed(path, EISDIR);
    if (!S_ISREG(st.st_mode)) return failed(path, EINVAL);
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(path, errno);
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    return {Outcome::Read, std::move(bytes), std::nullopt};
  }

  Status Write(const std::string& path, std::string_view bytes) override {
    return appdir::WriteAtomic(path, bytes);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0)
      return sysError("не удалось переименовать " + from, errno);
    return {};
  }

  void Pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<Files> SystemFiles() {
  return std::make_shared<SystemFilesImpl>();
}

}  // namespace tw::store
