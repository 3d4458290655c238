// What one allowed peer may take of the service: the memory of the request lines not yet
// finished, all connections together, and the service log's room for lines that any peer can
// cause (a refused stranger, a flood of connections).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "guardsvc/servicelog.h"

namespace tw::guardsvc {

// The unfinished lines of every connection together, with the line each has in hand, hold at
// most this much.
inline constexpr size_t kPendingLimit = size_t(64) << 20;
// A line once begun must go on within this time of its last bytes and end within six times it
// of its first; a connection idle between lines may stay.
inline constexpr std::chrono::milliseconds kLineTimeout = std::chrono::seconds(10);

// Bytes shared out to the connections' buffers.
class LineBudget {
 public:
  explicit LineBudget(size_t limit) : limit_(limit) {}
  // Moves a connection's share from `had` to `want`; false (and the share unchanged) when
  // growing it would pass the limit.
  bool resize(size_t had, size_t want);
  // Moves a share whatever the limit: for memory that is held already.
  void force(size_t had, size_t want);
  size_t used() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  size_t used_ = 0;
};

// One kind of log line, written at most `burst` times per window; the lines held back are
// counted and the count written once the window is over (or at flush), so a flood leaves the
// rest of the log, the start line first, where it is.
class RateLimitedLine {
 public:
  // summary: the line for the held-back count, with one "{}" for it.
  RateLimitedLine(ServiceLog& log, std::string summary, int burst = 20,
                  std::chrono::steady_clock::duration window = std::chrono::minutes(1));
  void write(std::string_view line);
  // Writes the count held back, if any.
  void flush();

 private:
  void flushLocked();
  ServiceLog& log_;
  const std::string summary_;
  const int burst_;
  const std::chrono::steady_clock::duration window_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point start_{};
  int written_ = 0;
  uint64_t held_ = 0;
};

}  // namespace tw::guardsvc
