#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "guardsvc/servicelog.h"
#include "util/fd.h"

namespace tw::guardsvc {

namespace {

std::string localStamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = std::time_t(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return buf;
}

// The log for appending, made when missing. The desktop program of every user reads it, so a new
// file is 0644 whatever the umask the service was started with.
UniqueFd openLog(const std::string& file) {
  constexpr int kAppend = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd(::open(file.c_str(), kAppend));
  if (fd || errno != ENOENT) return fd;
  fd = UniqueFd(::open(file.c_str(), kAppend | O_CREAT | O_EXCL, 0644));
  if (fd) {
    (void)::fchmod(fd.get(), 0644);
    return fd;
  }
  // Made meanwhile by another writer.
  return errno == EEXIST ? UniqueFd(::open(file.c_str(), kAppend)) : UniqueFd();
}

}  // namespace

ServiceLog::ServiceLog(std::string folder) : folder_(std::move(folder)) {}

void ServiceLog::write(std::string_view message) {
  std::string line = localStamp();
  line.append(" ").append(message).append("\n");
  std::lock_guard lock(mu_);
  const std::string file = path();
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && uint64_t(st.st_size) > kLogRotateAbove) {
    const std::string older = file + ".1";
    ::unlink(older.c_str());
    ::rename(file.c_str(), older.c_str());
  }
  UniqueFd fd = openLog(file);
  if (!fd && errno == ENOENT) {
    // The program folder went (removed by hand, a half-done removal): made again, as the
    // installer makes it, so that the lines go on being kept.
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    ::chmod(folder_.c_str(), 0755);
    fd = openLog(file);
  }
  if (!fd) return;
  (void)!::write(fd.get(), line.data(), line.size());
}

}  // namespace tw::guardsvc
