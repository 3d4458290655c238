/*
 * Keeps two running counts, each under its own mutex: the bytes that connections' buffers hold
 * together, and the log lines held back once a window's burst is spent.
 */
#include "guardsvc/limits.h"

#include <fmt/format.h>

namespace tw::guardsvc {

bool LineBudget::resize(size_t had, size_t want) {
  std::lock_guard lock(mu_);
  // Shrinking passes even while force has put the total over the limit. With limit 100 and 90
  // used, growing from 10 to 20 makes exactly 100 and passes; to 21 it fails.
  if (want > had && used_ - had + want > limit_) return false;
  used_ = used_ - had + want;
  return true;
}

void LineBudget::force(size_t had, size_t want) {
  std::lock_guard lock(mu_);
  used_ = used_ - had + want;
}

size_t LineBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

RateLimitedLine::RateLimitedLine(ServiceLog& log, std::string summary, int burst,
                                 std::chrono::steady_clock::duration window)
    : log_(log), summary_(std::move(summary)), burst_(burst), window_(window) {}

void RateLimitedLine::write(std::string_view line) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // No timer runs here: a held-back count waits for the next write after the window, or for flush.
  if (now - start_ >= window_) {
    flushLocked();
    start_ = now;
    written_ = 0;
  }
  if (written_ < burst_) {
    ++written_;
    log_.write(line);
  } else {
    ++held_;
  }
}

void RateLimitedLine::flush() {
  std::lock_guard lock(mu_);
  flushLocked();
}

void RateLimitedLine::flushLocked() {
  if (held_ == 0) return;
  log_.write(fmt::format(fmt::runtime(summary_), held_));
  held_ = 0;
}

}  // namespace tw::guardsvc
