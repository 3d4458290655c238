// The store's file access on Linux.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "appdir/appdir.h"
#include "store/store.h"
#include "store/texts.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/syserr.h"

namespace tw::store {

namespace {

namespace fs = std::filesystem;

std::string folderOf(const std::string& path) {
  std::string folder = fs::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// An flock on the file's folder: the file itself is replaced at every save, its folder stays.
// Closing the folder lets go.
class FolderHold final : public Files::Hold {
 public:
  explicit FolderHold(UniqueFd folder) : folder_(std::move(folder)) {}

 private:
  UniqueFd folder_;
};

bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool isMissing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

// Every save puts a new file in place. The one seen is kept open, so that its inode number cannot
// come back with a later file of the same size within the clock's granularity.
class SeenFile final : public Files::Seen {
 public:
  // Of a missing file.
  explicit SeenFile(std::string path) : path_(std::move(path)), pin_(-1) {}
  SeenFile(std::string path, UniqueFd pin, const struct stat& st)
      : path_(std::move(path)), pin_(std::move(pin)), st_(st), missing_(false) {}

  bool Current() const override {
    struct stat now;
    if (stat(path_.c_str(), &now) != 0) return missing_ && isMissing(errno);
    return !missing_ && sameVersion(now, st_);
  }

 private:
  std::string path_;
  UniqueFd pin_;
  struct stat st_ {};
  bool missing_ = true;
};

// The temporary copy that WriteAtomic makes beside the file: "<name>.<random>.tmp".
bool isCopyOf(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() + 5 && entry.starts_with(name) && entry[name.size()] == '.' &&
         entry.ends_with(".tmp");
}

Files::ReadResult failed(const std::string& path, int err) {
  return {Files::Outcome::Failed, {}, sysError(texts::cannotRead(path), err)};
}

class SystemFilesImpl final : public Files {
 public:
  ReadResult Read(const std::string& path) override {
    // Non-blocking, so that a pipe put in the file's place cannot hold the start-up.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) return {Outcome::Missing, {}, std::nullopt};
      return failed(path, err);
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return failed(path, errno);
    if (S_ISDIR(st.st_mode)) return failed(path, EISDIR);
    if (!S_ISREG(st.st_mode)) return failed(path, EINVAL);
    auto bytes = readToEnd(fd.get(), static_cast<size_t>(st.st_size), path);
    if (!bytes) return {Outcome::Failed, {}, bytes.error()};
    return {Outcome::Read, std::move(bytes).value(), std::nullopt};
  }

  Status Write(const std::string& path, std::string_view bytes) override {
    return appdir::WriteAtomic(path, bytes);
  }
  Status WritePieces(const std::string& path, const appdir::Pieces& next) override {
    return appdir::WriteAtomic(path, next);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0)
      return sysError(texts::cannotRename(from), errno);
    return {};
  }

  void Pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

  std::unique_ptr<Hold> Exclusive(const std::string& path, bool create) override {
    std::string folder = folderOf(path);
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd && errno == ENOENT && create && appdir::EnsureDir(folder).ok())
      fd = UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // No folder to hold: the write that follows tells what is wrong.
    if (!fd) return nullptr;
    while (flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return nullptr;  // a file system without locks
    }
    return std::make_unique<FolderHold>(std::move(fd));
  }

  std::unique_ptr<Seen> Look(const std::string& path) override {
    UniqueFd pin(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!pin) return isMissing(errno) ? std::make_unique<SeenFile>(path) : nullptr;
    struct stat st;
    // Whatever stands there in place of a file is set aside before anything is written.
    if (fstat(pin.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return std::make_unique<SeenFile>(path, std::move(pin), st);
  }

  void RemoveLeftovers(const std::string& path) override {
    std::string name = fs::path(path).filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(folderOf(path), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (isCopyOf(it->path().filename().string(), name) &&
          it->symlink_status(kind).type() == fs::file_type::regular)
        fs::remove(it->path(), kind);
    }
  }
};

}  // namespace

std::shared_ptr<Files> SystemFiles() {
  return std::make_shared<SystemFilesImpl>();
}

}  // namespace tw::store
