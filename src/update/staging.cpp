/*
 * Keeps the record of the one staged build on disk and answers whether it can still be used. Stage
 * writes "ready.json", and the other functions get at it through readStaged, which turns a
 * malformed record into none. No state is held in memory, so each call sees the files as they are
 * now. The signature is stored here but not checked; ApplyStaged does that before the swap.
 */
#include "update/staging.h"

#include <array>
#include <filesystem>
#include <span>

#include "appdir/appdir.h"
#include "update/fields.h"
#include "update/version.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::update {

namespace {

namespace fs = std::filesystem;

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A name that stays inside the download folder: no folder part, and not "." or "..", which
// would name the folder or the data folder itself.
bool bareName(const std::string& file) {
  // "a/b" has the file name "b" and is refused. An empty name would pass, so parseStaged tests for
  // that itself.
  return file != "." && file != ".." && fs::path(file).filename() == file;
}

std::optional<StagedInfo> parseStaged(std::string_view bytes) {
  auto o = ojson::DecodeObject(bytes);
  if (!o.ok()) return std::nullopt;
  auto s = ojson::ReadRecord<StagedInfo>(ojson::Value(std::move(o).value()));
  if (!s.ok() || s->Version.empty() || s->File.empty() || !bareName(s->File)) return std::nullopt;
  return std::move(s).value();
}

// Relies on the bare name that parseStaged enforces: joining an absolute path would replace the
// folder, and dropStagedFiles deletes what this returns.
std::string stagedFilePath(const StagedInfo& s) {
  return (fs::path(StagedDir()) / s.File).string();
}

}  // namespace

std::span<const StagedInfoField> StagedInfoFields() {
  // Static because the returned span points into it.
  static const auto kFields = std::to_array<StagedInfoField>({
      {"version", &StagedInfo::Version},
      {"file", &StagedInfo::File},
      {"sig", &StagedInfo::Sig},
  });
  return kFields;
}

std::string StagedDir() {
  return appdir::Sub("update");
}

std::string StagedPath() {
  return (fs::path(StagedDir()) / "ready.json").string();
}

std::string BadVersionPath() {
  return (fs::path(appdir::Dir()) / "update-bad").string();
}

std::optional<StagedInfo> readStaged() {
  auto bytes = tryReadFile(StagedPath());
  if (!bytes) return std::nullopt;
  return parseStaged(*bytes);
}

Status Stage(const std::string& path, const std::string& version) {
  // Read before anything is changed, so a download without its signature leaves the former staged
  // build as it was.
  auto sig = readFile(path + ".sig");
  if (!sig.ok()) return sig.error();
  const std::string file = fs::path(path).filename().string();
  // Under the same name the new download already lies where the old one was, and dropping the old
  // would delete it.
  if (auto old = readStaged(); old && old->File != file) dropStagedFiles(*old);
  auto text = ojson::Encode(ojson::WriteRecord(StagedInfo{version, file, trim(*sig)}));
  if (!text.ok()) return text.error();
  return appdir::WriteAtomic(StagedPath(), *text);
}

std::string StagedVersion(const Feed& feed, const std::string& current) {
  auto s = readStaged();
  if (!s || !IsNewer(feed, current, s->Version)) return {};
  // With the error code exists does not throw; a failed lookup counts as no file.
  std::error_code ec;
  if (!fs::exists(stagedFilePath(*s), ec)) return {};
  return s->Version;
}

std::string StagedFile(const Feed& feed, const std::string& current, const std::string& wanted) {
  auto s = readStaged();
  // An empty wanted version matches nothing, since a record without a version is never returned.
  if (!s || s->Version != wanted || StagedVersion(feed, current) != wanted) return {};
  return stagedFilePath(*s);
}

void DropStaged() {
  // The files go first because the record is what names them. A record that cannot be parsed is
  // still removed, without touching other files.
  if (auto s = readStaged()) dropStagedFiles(*s);
  removeQuietly(StagedPath());
}

void dropStagedFiles(const StagedInfo& info) {
  const std::string file = stagedFilePath(info);
  removeQuietly(file);
  removeQuietly(file + ".sig");
}

std::string BadVersion() {
  return trim(tryReadFile(BadVersionPath()).value_or(""));
}

}  // namespace tw::update
