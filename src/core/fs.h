// File writing that reaches the disk before it reports success.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tw::core {

// A file created (or truncated) for writing; close() flushes it to disk.
class SyncedFile {
 public:
  static Result<std::unique_ptr<SyncedFile>> create(const std::string& path, unsigned mode);
  ~SyncedFile();
  SyncedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  SyncedFile(const SyncedFile&) = delete;
  SyncedFile& operator=(const SyncedFile&) = delete;

  bool write(std::string_view bytes);
  // Flushes and closes; the first failure of write, flush or close.
  Status close();
  uint64_t written() const { return written_; }

 private:
  int fd_;
  std::string path_;
  uint64_t written_ = 0;
  bool failed_ = false;
};

// Creates or truncates the file with the bytes, flushed to disk.
Status writeSynced(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace tw::core
