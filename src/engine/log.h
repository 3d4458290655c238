// The engine log: the last lines in memory for the interface and error reports, and an
// append-only file in the data folder's "logs" that is rotated only at start.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace tw::engine {

class Log {
 public:
  static constexpr size_t kMaxLines = 600;
  static constexpr int64_t kRotateAbove = 2 * 1024 * 1024;
  static constexpr int64_t kFileCap = 4 * 1024 * 1024;

  // Opens (and, when over 2 MiB, first rotates to ".1") the file at path; an empty path or a
  // file that cannot be opened leaves the log in memory only.
  explicit Log(const std::string& path);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends "hh:mm:ss.mmm text" to the ring and, while the file is under its cap, to the file.
  void Add(std::string_view text);
  // The lines in memory, oldest first, joined by line feeds.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// The engine's own file: "<data folder>/logs/tarnwick.log".
std::string DefaultLogPath();

// Local time of day in the log's form, 09:05:07.042.
std::string TimeOfDayStamp();

}  // namespace tw::engine
