#include "engine/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "appdir/appdir.h"

namespace tw::engine {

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

Log::Log(const std::string& path) : Log(path.empty() ? nullptr : OpenLogFile(path)) {}

Log::Log(std::unique_ptr<LogFile> file) : file_(std::move(file)) {
  if (file_) size_ = file_->size();
}

void Log::Add(std::string_view text) {
  std::string line = TimeOfDayStamp();
  line += ' ';
  line += text;
  std::lock_guard lock(mu_);
  if (file_ && size_ < kFileCap) {
    int64_t n = file_->append(line + "\r\n");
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
