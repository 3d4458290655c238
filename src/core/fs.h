// File work inside the opened core folder. Names are looked up in the folder's descriptor and
// never through a link, so what a root process reads, writes and runs stays in the folder it
// checked, whatever happens to the folder's path afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/file.h"
#include "util/result.h"

namespace tw::core {

// A file created (or truncated) for writing; close() flushes it to disk.
class SyncedFile {
 public:
  SyncedFile(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  SyncedFile(const SyncedFile&) = delete;
  SyncedFile& operator=(const SyncedFile&) = delete;

  bool write(std::string_view bytes);
  // Flushes and closes; the first failure of write, flush or close.
  Status close();
  uint64_t written() const { return written_; }

 private:
  UniqueFd fd_;
  std::string name_;
  uint64_t written_ = 0;
  bool failed_ = false;
};

class Folder {
 public:
  Folder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }
  // The path it was opened by, for names shown to people and given to the core.
  const std::string& path() const { return path_; }

  // Creates or truncates the file for writing; a link in its place is refused, not followed.
  Result<std::unique_ptr<SyncedFile>> create(std::string_view name, unsigned mode) const;
  // Creates or truncates the file with the bytes, flushed to disk.
  Status write(std::string_view name, std::string_view bytes, unsigned mode) const;
  // Opens the file for reading; a link is refused.
  Result<UniqueFd> open(std::string_view name) const;
  Result<std::string> read(std::string_view name) const;
  // Size of the file, or -1 when it cannot be examined (a link counts as missing).
  int64_t size(std::string_view name) const;
  std::optional<std::chrono::system_clock::time_point> modified(std::string_view name) const;
  // Renames within the folder, replacing what the target name held.
  Status rename(std::string_view from, std::string_view to) const;
  // Removes the file; a failure (also a missing file) is ignored.
  void remove(std::string_view name) const;

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace tw::core
