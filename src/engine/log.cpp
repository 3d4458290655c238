#include "engine/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "appdir/appdir.h"

namespace tw::engine {

namespace {

void rotateIfLarge(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size <= Log::kRotateAbove) return;
  std::string old = path + ".1";
  unlink(old.c_str());
  rename(path.c_str(), old.c_str());
}

}  // namespace

std::string TimeOfDayStamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buf;
}

std::string DefaultLogPath() {
  return appdir::Sub("logs") + "/tarnwick.log";
}

Log::Log(const std::string& path) {
  if (path.empty()) return;
  rotateIfLarge(path);
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  struct stat st;
  size_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
}

Log::~Log() {
  if (fd_ >= 0) close(fd_);
}

void Log::Add(std::string_view text) {
  std::string line = TimeOfDayStamp();
  line += ' ';
  line += text;
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && size_ < kFileCap) {
    std::string out = line + "\r\n";
    ssize_t n = write(fd_, out.data(), out.size());
    if (n > 0) size_ += n;
  }
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::string Log::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

}  // namespace tw::engine
