// Whole-file reads with the reason of a failure kept, so callers can tell a missing file from one
// they may not read; an owned file descriptor.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace tw {

// A file descriptor closed when its owner goes; -1 holds none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

// The file's bytes; the error carries the errno code (see sysError) and Russian words.
Result<std::string> readFile(const std::string& path);
// The file's bytes, or nullopt for any failure.
std::optional<std::string> tryReadFile(const std::string& path);
// True for the error of a file or folder that does not exist.
bool isNotFound(const Error& e);

}  // namespace tw
