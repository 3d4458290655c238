// The staged build: one downloaded and verified executable kept in the download folder and named
// in "ready.json", offered as ready by the updater and installed at the next start. "update-bad"
// names the last build that was rolled back, which is never taken again.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "update/feed.h"
#include "util/fd.h"
#include "util/result.h"

namespace tw::update {

struct StagedInfo {
  std::string Version;
  std::string File;  // a bare file name inside the download folder
  std::string Sig;   // the trimmed Base64 signature text
  bool operator==(const StagedInfo&) const = default;
};

// The folder "update" of the data folder, created when missing.
std::string StagedDir();
std::string StagedPath();      // "ready.json" in it
std::string BadVersionPath();  // "update-bad" in the data folder

// The record, or none when it is missing, unreadable, without version or file, or its file
// is not a bare name.
std::optional<StagedInfo> readStaged();
// Records the verified download at path (with its "<path>.sig") as the staged build; the former
// staged build's files go unless it is the same file.
Status Stage(const std::string& path, const std::string& version);
// The staged version when it is newer than the current one and its file is there; else empty.
std::string StagedVersion(const Feed& feed, const std::string& current);
// The staged file's path when it is the wanted version and still usable; else empty.
std::string StagedFile(const Feed& feed, const std::string& current, const std::string& wanted);
// Deletes the staged files and the record.
void DropStaged();
void dropStagedFiles(const StagedInfo& info);
// The version last rolled back, trimmed; empty when none was.
std::string BadVersion();

// The download folder's lock. Linux deletes a file that is still being written, so a download
// holds the folder shared from its start until its file is staged or installed, and Cleanup
// sweeps the folder only while it holds it alone.
class FolderLock {
 public:
  // Waits for a sweep under way; not held when the folder cannot be opened.
  static FolderLock Shared();
  // None while a download holds the folder or it cannot be opened.
  static std::optional<FolderLock> TryExclusive();
  bool held() const { return static_cast<bool>(fd_); }

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tw::update
