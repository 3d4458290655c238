/*
 * Unpacks the carried core and geo databases into the core folder and refreshes the databases from
 * mirrors. Prepare takes the unpack lock, opens the folder, brings its files up to date and hands
 * back open descriptors with the core's environment. New contents are written under a temporary
 * name and then renamed into place. Unpacking and refreshing hold separate locks, so a slow
 * download does not hold up a start.
 */
#include "core/files.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "appdir/appdir.h"
#include "core/fs.h"
#include "core/texts.h"
#include "util/gzip.h"
#include "util/hash.h"
#include "util/text.h"

namespace tw::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGeoPublisher = "Loyalsoldier";

std::string carriedName(std::string_view file) {
  return "bin/" + std::string(file) + ".gz";
}

// The size recorded in a gzip stream's trailer (modulo 2^32), without decompressing it.
std::optional<uint64_t> gzipSize(std::string_view gz) {
  // The gzip header takes 10 bytes and the trailer 8, so shorter data cannot hold both.
  if (gz.size() < 18) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
  // The trailer is little-endian: bytes 00 00 10 00 give 16 << 16 = 1048576. Widening before the
  // shift keeps a high last byte from overflowing int.
  return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
}

// Local time in the RFC 3339 form, to the second, with the offset from UTC.
std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf);
  if (endsWith(s, "+0000")) return s.substr(0, s.size() - 5) + "Z";
  // strftime's %z gives "+0300"; a colon two characters from the end makes it "+03:00".
  s.insert(s.size() - 2, ":");
  return s;
}

}  // namespace

std::optional<std::string_view> MemoryBundle::file(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> DefaultGeoMirrors() {
  const std::string path = "/gh/" + std::string(kGeoPublisher) + "/v2ray-rules-dat@release/";
  return {
      "https://cdn.jsdelivr.net" + path,
      "https://fastly.jsdelivr.net" + path,
      "https://github.com/" + std::string(kGeoPublisher) +
          "/v2ray-rules-dat/releases/latest/download/",
  };
}

Files::Files(std::string dir, const Bundle& bundle, std::vector<std::string> geoMirrors)
    : dir_(std::move(dir)), bundle_(bundle), mirrors_(std::move(geoMirrors)) {}

// Tries to create the folder on every call and drops the error; open() then reports a folder that
// cannot be opened.
const std::string& Files::Dir() const {
  (void)appdir::EnsureDir(dir_);
  return dir_;
}

Result<Folder> Files::open() const {
  // A root process runs what lies here: a folder another user can change could hand it a
  // planted core.
  auto fd = appdir::OpenTrusted(Dir());
  if (!fd) return fd.error();
  return Folder(std::move(*fd), dir_);
}

std::string Files::path(std::string_view name) const {
  return (fs::path(Dir()) / std::string(name)).string();
}

std::string Files::ExePath() const {
  return path(kExeName);
}

std::vector<std::string> Files::Executables() const {
  std::vector<std::string> all = {ExePath()};
  for (std::string& path : bundle_.becomes()) all.push_back(std::move(path));
  return all;
}

std::string Files::BundledVersion() const {
  auto v = bundle_.file(kCarriedVersion);
  return v ? trim(*v) : std::string();
}

namespace {

// Unpacks one carried file under a temporary name and renames it over the target, so a
// failure never leaves a half-written target behind.
Status unpack(const Bundle& bundle, std::string_view carried, const Folder& folder,
              std::string_view target, unsigned mode) {
  auto gz = bundle.file(carried);
  if (!gz) return Error(texts::notCarried(carried));
  // Decompressed whole in memory first, so carried data that fails to decompress leaves the folder
  // untouched.
  auto data = gzip::decompress(*gz);
  if (!data) return data.error();
  const std::string tmp = std::string(target) + ".new";
  // The write is flushed to disk before the rename below, so the target name never moves to
  // contents still waiting to be written.
  if (auto st = folder.write(tmp, *data, mode); !st) {
    folder.remove(tmp);
    return st.error();
  }
  if (auto st = folder.rename(tmp, target); !st) {
    folder.remove(tmp);
    return st.error();
  }
  return okStatus();
}

}  // namespace

Status Files::EnsureExtracted() {
  auto ready = Prepare();
  if (!ready) return ready.error();
  return okStatus();
}

Result<ReadyCore> Files::Prepare() {
  // Held until the core is open, so no other Prepare or ReExtract can change the files between the
  // check and the open.
  std::lock_guard lock(unpackMu_);
  auto folder = open();
  if (!folder) return folder.error();
  TW_TRY(ensureLocked(*folder));
  // Must come after ensureLocked: unpacking renames a new file over this name, and a descriptor
  // taken earlier would still refer to the old one.
  auto exe = folder->open(kExeName);
  if (!exe) return exe.error().wrap(texts::kStartingCore);
  std::vector<std::pair<std::string, std::string>> env = {{"XRAY_LOCATION_ASSET", dir_}};
  for (const std::string& name : bundle_.passedOn())
    if (const char* value = std::getenv(name.c_str())) env.emplace_back(name, value);
  return ReadyCore{std::move(*folder), std::move(*exe), std::move(env)};
}

// The caller must hold unpackMu_, since two unpackings at once would write the same ".new" file.
Status Files::ensureLocked(const Folder& folder) {
  const std::string version = BundledVersion();
  if (version.empty()) return Error(texts::kNoBundledCore);

  auto stamp = folder.read(kVersionFile);
  // A missing or unreadable stamp becomes an empty string, which cannot equal the non-empty
  // version and so forces unpacking.
  const std::string unpacked = stamp ? trim(*stamp) : std::string();
  auto carriedExe = bundle_.file(kCarriedExe);
  uint64_t minExe = kMinExeSize;
  // A carried core recorded as 300000 bytes lowers the limit from 1048576 to 300000; a larger one
  // than the limit leaves it alone.
  if (carriedExe)
    if (auto n = gzipSize(*carriedExe)) minExe = std::min(minExe, *n);
  const int64_t exeSize = folder.size(kExeName);
  // The test for a negative size must precede the cast: -1 as uint64_t would be huge and pass as
  // long enough.
  if (unpacked != version || exeSize < 0 || uint64_t(exeSize) < minExe) {
    if (auto st = unpack(bundle_, kCarriedExe, folder, kExeName, 0700); !st)
      return st.error().wrap(texts::kUnpackingCore);
    // Written only after the core is in place. If a version change is interrupted before this, the
    // old stamp remains and the next call unpacks again.
    TW_TRY(folder.write(kVersionFile, version, 0600));
  }

  for (std::string_view geo : {kGeoIP, kGeoSite}) {
    const std::string carried = carriedName(geo);
    uint64_t minGeo = kMinGeoSize;
    if (auto gz = bundle_.file(carried))
      if (auto n = gzipSize(*gz)) minGeo = std::min(minGeo, *n);
    const int64_t size = folder.size(geo);
    // The version stamp plays no part here, so databases refreshed from a mirror survive a change
    // of the carried version.
    if (size >= 0 && uint64_t(size) >= minGeo) continue;
    if (auto st = unpack(bundle_, carried, folder, geo, 0600); !st)
      return st.error().wrap(texts::unpacking(geo));
  }
  return okStatus();
}

Status Files::ReExtract() {
  {
    // The inner scope frees the mutex before EnsureExtracted, which locks it again through Prepare
    // and would otherwise deadlock.
    std::lock_guard lock(unpackMu_);
    // Without the stamp ensureLocked sees a differing version. A failure to open is not reported
    // here, because EnsureExtracted opens the folder again and returns the error.
    if (auto folder = open()) folder->remove(kVersionFile);
  }
  return EnsureExtracted();
}

std::vector<std::string> Files::Integrity() const {
  const std::string name(kExeName);
  auto gz = bundle_.file(kCarriedExe);
  if (!gz) return {texts::integrityNotCarried(name, kCarriedExe)};
  auto carried = gzip::decompress(*gz);
  if (!carried) return {texts::integrityNotCarried(name, carried.error().text())};
  auto folder = open();
  if (!folder) return {texts::integrityNotOnDisk(name, folder.error().text())};
  auto disk = folder->read(kExeName);
  if (!disk) return {texts::integrityNotOnDisk(name, disk.error().text())};
  const std::string want = sha256Hex(*carried);
  const std::string got = sha256Hex(*disk);
  const std::string size = std::to_string(disk->size());
  if (want == got) return {texts::integrityMatches(name, size, got)};
  return {texts::integrityDiffers(name, size, got, want)};
}

bool Files::GeoStale() const {
  auto folder = open();
  if (!folder) return true;
  auto mtime = folder->modified(kGeoStamp);
  // 604800 seconds are 7 days. The age comes from the stamp file's modification time, not from the
  // time text written in it.
  return !mtime || std::chrono::system_clock::now() - *mtime > std::chrono::seconds(604800);
}

void Files::RefreshGeo(const Context& ctx, const http::Client& client,
                       const std::function<void(const std::string&)>& report) {
  std::unique_lock lock(geoMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Checked under the lock, so a caller that arrives just after a finished refresh does not
  // download again.
  if (!GeoStale()) return;
  auto folder = open();
  bool all = true;
  for (std::string_view geo : {kGeoIP, kGeoSite}) {
    if (folder && downloadGeo(ctx, client, *folder, geo)) continue;
    all = false;
    report(texts::geoNotRefreshed(geo));
  }
  // One failed file leaves the stamp as it was, so the next refresh fetches both again, including
  // the one that succeeded.
  if (!all) return;
  (void)folder->write(kGeoStamp, rfc3339Now(), 0600);
  report(texts::kGeoRefreshed);
}

bool Files::downloadGeo(const Context& ctx, const http::Client& client, const Folder& folder,
                        std::string_view name) {
  const std::string target(name);
  const std::string dl = target + ".dl";
  bool fetched = false;
  for (const auto& base : mirrors_) {
    if (ctx.done()) return false;
    // create truncates, so nothing from a failed mirror is left in front of the next one's bytes.
    auto out = folder.create(dl, 0600);
    if (!out) return false;  // the folder refuses files: no address can help
    bool writeFailed = false;
    http::Request req;
    req.url = base + target;
    req.partialBody = true;
    req.onBody = [&](std::string_view piece) {
      if (!(*out)->write(piece)) writeFailed = true;
      return !writeFailed;
    };
    auto resp = client.send(ctx, req);
    // Closed whatever the request's outcome, as a full disk may only show up when the data is
    // flushed.
    const bool closed = (*out)->close().ok();
    // A short page served with status 200 is still refused, because fewer than 100000 bytes do not
    // count as a database.
    if (resp && resp->status == 200 && !resp->bodyError && !writeFailed && closed &&
        (*out)->written() >= kMinGeoSize) {
      fetched = true;
      break;
    }
    folder.remove(dl);
  }
  if (!fetched) return false;

  const std::string old = target + ".old";
  // The present file is set aside so that it can be put back if the second rename fails. Failure
  // of the first is ignored, since there may be no present file yet.
  folder.remove(old);
  (void)folder.rename(target, old);
  if (!folder.rename(dl, target)) {
    (void)folder.rename(old, target);
    folder.remove(dl);
    return false;
  }
  folder.remove(old);
  return true;
}

}  // namespace tw::core
