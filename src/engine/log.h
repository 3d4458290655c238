// The engine log: the last lines in memory for the interface and error reports, and an
// append-only file in the data folder's "logs" that is rotated only at start.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tw::engine {

// The file under the log, only ever appended to.
class LogFile {
 public:
  virtual ~LogFile() = default;
  // Its size when it was opened.
  virtual int64_t size() const = 0;
  // Writes the bytes at the end; how many went in (0 or less for none).
  virtual int64_t append(std::string_view bytes) = 0;
};

// Rotates the file at path to ".1" when it is over Log::kRotateAbove, then opens it for
// appending (0644); nullptr when it cannot be opened.
std::unique_ptr<LogFile> OpenLogFile(const std::string& path);

class Log {
 public:
  static constexpr size_t kMaxLines = 600;
  static constexpr int64_t kRotateAbove = 2 * 1024 * 1024;
  static constexpr int64_t kFileCap = 4 * 1024 * 1024;

  // Opens (and, when over 2 MiB, first rotates to ".1") the file at path; an empty path or a
  // file that cannot be opened leaves the log in memory only.
  explicit Log(const std::string& path);
  // Over the given file; nullptr keeps the log in memory only.
  explicit Log(std::unique_ptr<LogFile> file);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends "hh:mm:ss.mmm text" to the ring and, while the file is under its cap, to the file.
  void Add(std::string_view text);
  // The lines in memory, oldest first, joined by line feeds.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::unique_ptr<LogFile> file_;
  int64_t size_ = 0;
};

// The engine's own file: "<data folder>/logs/tarnwick.log".
std::string DefaultLogPath();

// Local time of day in the log's form, 09:05:07.042.
std::string TimeOfDayStamp();

// Log text made fit to leave the machine: share links and the program's own links, the paths and
// queries and user parts of web addresses, UUIDs, e-mail addresses, long token-like runs (but for
// paths, which keep all but their long names, and a crash trace's symbols), the last parts of IPv4
// and IPv6 addresses and the user's folder name ("\Users\<name>", "/home/<name>") are masked.
// Every text the engine sends out that may quote the log, a core's output or a path goes through
// it.
std::string ScrubLog(std::string_view text);

}  // namespace tw::engine
