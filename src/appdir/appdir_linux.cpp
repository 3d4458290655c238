#include "appdir/appdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "appdir/texts.h"
#include "util/random.h"
#include "util/syserr.h"

namespace tw::appdir {

namespace fs = std::filesystem;

namespace {

// The users who may own a folder on the way to the data folder: this process's own and root.
bool trustedOwner(uid_t uid) {
  return uid == 0 || uid == geteuid();
}

bool trustedAncestor(const struct stat& st) {
  bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  bool sticky = (st.st_mode & S_ISVTX) != 0;
  return trustedOwner(st.st_uid) && (!othersWrite || sticky);
}

// The disk is set to work on what a long write has written so far while the rest is made, so
// that the flush at its end waits for the last part only. The flush alone says whether the
// bytes are kept: the early start is a request the system may drop.
class Writeback {
 public:
  explicit Writeback(int fd) : fd_(fd) {}
  void wrote(size_t bytes) {
    written_ += bytes;
    if (written_ - started_ < kEvery) return;
    (void)sync_file_range(fd_, static_cast<off_t>(started_),
                          static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }

 private:
  static constexpr size_t kEvery = size_t{1} << 20;
  int fd_;
  size_t written_ = 0;
  size_t started_ = 0;
};

// Where an open descriptor is, for messages only.
std::string whereIs(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string(texts::kAboveIt);
}

// A link owned by another user could be pointed elsewhere between two looks at the path; the
// opened folder itself counts too where it may be a link.
Status noForeignLinks(const std::string& path, std::string_view named) {
  for (fs::path p = fs::path(path); !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return sysError(texts::folder(p.string()), errno);
    if (S_ISLNK(st.st_mode) && !trustedOwner(st.st_uid))
      return Error(texts::linkOnPathOf(named, p.string()));
    if (p == p.root_path()) break;
  }
  return okStatus();
}

// Walks up from the opened folder itself, not along its path: these are the folders in which
// someone could move it or one of its parents away.
Status trustedAbove(int folder, const std::string& path, std::string_view named) {
  UniqueFd cur(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  struct stat here;
  if (!cur || fstat(cur.get(), &here) != 0) return sysError(named, errno);
  for (;;) {
    UniqueFd up(openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!up || fstat(up.get(), &st) != 0) return sysError(texts::folderAbove(path), errno);
    if (st.st_dev == here.st_dev && st.st_ino == here.st_ino) return okStatus();  // the root
    if (!trustedAncestor(st)) return Error(texts::replaceableAboveOf(named, whereIs(up.get())));
    cur = std::move(up);
    here = st;
  }
}

}  // namespace

Status EnsureDir(const std::string& path) {
  if (path.empty()) return okStatus();
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return okStatus();
    return sysError(texts::folder(path), ENOTDIR);
  }
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && parent != fs::path(path)) TW_TRY(EnsureDir(parent.string()));
  if (mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return okStatus();
    return sysError(texts::cannotMakeFolder(path), errno);
  }
  // The umask may have taken the owner's own rights away, and the folders below need them.
  if (fchmodat(AT_FDCWD, path.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0)
    return sysError(texts::cannotMakeFolder(path), errno);
  return okStatus();
}

Result<UniqueFd> OpenTrusted(const std::string& path) {
  return OpenTrusted(path, texts::dataFolder(path));
}

Result<UniqueFd> OpenTrusted(const std::string& path, std::string_view named) {
  const bool root = geteuid() == 0;
  // For root the folder itself must be one, not a link to one.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? O_NOFOLLOW : 0)));
  if (!fd) {
    if (root && errno == ELOOP) return Error(texts::folderIsLink(named));
    return sysError(named, errno);
  }
  TW_TRY(noForeignLinks(path, named));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return sysError(named, errno);
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error(texts::folderForeign(named));
  TW_TRY(trustedAbove(fd.get(), path, named));
  return fd;
}

Status WriteAtomic(const std::string& path, std::string_view bytes) {
  return WriteAtomic(path, [bytes, given = false]() mutable -> std::optional<std::string_view> {
    if (given) return std::nullopt;
    given = true;
    return bytes;
  });
}

Status WriteAtomic(const std::string& path, const Pieces& next) {
  fs::path target(path);
  std::string folder = target.parent_path().string();
  if (folder.empty()) folder = ".";
  TW_TRY(EnsureDir(folder));

  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = (fs::path(folder) / (target.filename().string() + "." +
                               std::to_string(randomBelow(1000000000000ull)) + ".tmp"))
              .string();
    fd.reset(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return sysError(texts::cannotMakeTemporary(folder), errno);

  int writeErr = 0;
  Writeback writeback(fd.get());
  for (std::optional<std::string_view> piece; writeErr == 0 && (piece = next());) {
    const std::string_view bytes = *piece;
    for (size_t done = 0; writeErr == 0 && done < bytes.size();) {
      ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno != EINTR) writeErr = errno;
        continue;
      }
      done += static_cast<size_t>(n);
      writeback.wrote(static_cast<size_t>(n));
    }
  }
  if (writeErr == 0 && fsync(fd.get()) != 0) writeErr = errno;
  int closeErr = close(fd.release()) != 0 ? errno : 0;
  if (writeErr != 0 || closeErr != 0) {
    unlink(tmp.c_str());
    return sysError(texts::cannotWrite(path), writeErr != 0 ? writeErr : closeErr);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return sysError(texts::cannotReplace(path), err);
  }
  return okStatus();
}

}  // namespace tw::appdir
