// The staged build: one downloaded and verified executable kept in the download folder and named
// in "ready.json", offered as ready by the updater and installed at the next start. "update-bad"
// names the last build that was rolled back, which is never taken again.
#pragma once

#include <optional>
#include <string>

#include "update/feed.h"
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

}  // namespace tw::update
