#include "update/download.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "appdir/appdir.h"
#include "update/signatures.h"
#include "update/texts.h"
#include "util/fd.h"
#include "util/syserr.h"
#include "util/tasks.h"
#include "util/text.h"
#include "util/weburl.h"

namespace tw::update {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kTick = 1s;
constexpr auto kNoProgress = 6s;
constexpr auto kNoFirstByte = 4s;
constexpr auto kRateAfter = 6s;
constexpr double kMinRate = 262144;  // bytes a second
constexpr auto kProgressEvery = 150ms;
constexpr auto kSignatureLimit = 5s;
// What a file of unknown size leaves free on its disk: room for the program's own records.
constexpr int64_t kKeepFree = int64_t(16) << 20;

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Replaces dest with the verified file at from.
Status rename(const std::string& from, const std::string& dest) {
  if (::rename(from.c_str(), dest.c_str()) != 0) return sysError(texts::cannotRename(from), errno);
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysError(texts::cannotWrite(path), errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

int64_t contentLength(const http::Response& head) {
  int64_t n = 0;
  std::string v = head.header("Content-Length");
  return !v.empty() && parseInt64(v, &n) && n >= 0 ? n : -1;
}

// The bytes the folder of path can still take; nullopt when the system does not say.
std::optional<int64_t> freeSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(fs::path(path).parent_path().c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

// A file of a known size is started only when it fits, so a full disk is said as such and
// nothing of the file is written first.
Status roomFor(const std::string& dest, int64_t size) {
  auto free = freeSpace(dest);
  if (size > 0 && free && *free < size)
    return Error(texts::noSpace(fs::path(dest).parent_path().string(), size, *free));
  return {};
}

// A file nobody gave a size for is held against the disk as it grows: it stops while the disk
// still has room for the program's own records, long before an endless answer reaches the
// ceiling.
Status roomToGrow(const std::string& dest, int64_t grown, int64_t piece) {
  auto free = freeSpace(dest);
  if (free && *free - piece < kKeepFree)
    return Error(texts::noSpaceGrowing(fs::path(dest).parent_path().string(), grown, *free));
  return {};
}

// The most a body may bring: the expected size when known (a longer body can only fail the size
// check), else the feed's ceiling.
Error overLimit(int64_t count, int64_t expectedSize, int64_t limit) {
  return expectedSize > 0 ? Error(texts::incomplete(count, expectedSize))
                          : Error(texts::tooLarge(limit));
}

// One body into dest, counted into counter as it arrives, and cut off at once past its limit:
// an endless answer must not fill the disk.
Status fetchBody(const Context& ctx, const http::Client& client, const Feed& feed,
                 const std::string& url, const std::string& dest, int64_t expectedSize,
                 const Progress& progress, std::atomic<int64_t>& counter) {
  TimeSource& clock = feed.time();
  const int64_t limit = expectedSize > 0 ? expectedSize : feed.downloadCeiling;
  UniqueFd fd;
  std::optional<Error> failure;
  int64_t total = 0;
  int64_t count = 0;
  Clock::time_point lastReport = clock.now();
  auto onHead = [&](const http::Response& head) {
    int64_t length = contentLength(head);
    total = length >= 0 ? length : expectedSize;
    if (length > limit && expectedSize <= 0) {
      failure = Error(texts::tooLarge(limit));
      return false;
    }
    if (Status room = roomFor(dest, total); !room.ok()) {
      failure = room.error();
      return false;
    }
    // Executable: what is downloaded here is a program.
    fd = UniqueFd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
    if (!fd) failure = sysError(texts::cannotWrite(dest), errno);
    return !failure;
  };
  auto onBody = [&](std::string_view piece) {
    const int64_t next = count + static_cast<int64_t>(piece.size());
    counter.store(next);
    if (next > limit) {
      failure = overLimit(next, expectedSize, limit);
      return false;
    }
    if (total <= 0) {
      if (Status room = roomToGrow(dest, next, static_cast<int64_t>(piece.size())); !room.ok()) {
        failure = room.error();
        return false;
      }
    }
    if (Status st = writeAll(fd.get(), piece, dest); !st.ok()) {
      failure = st.error();
      return false;
    }
    count = next;
    if (progress && clock.now() - lastReport > kProgressEvery) {
      progress(count, total);
      lastReport = clock.now();
    }
    return true;
  };
  auto resp = getStream(ctx, client, feed, url, onHead, onBody);
  if (!resp.ok()) return resp.error();
  if (failure) return *failure;
  if (::close(fd.release()) != 0) return sysError(texts::cannotWrite(dest), errno);
  if (expectedSize > 0 && count != expectedSize)
    return Error(texts::incomplete(count, expectedSize));
  if (progress) progress(count, total);
  return {};
}

void stallWatchdog(const Context& ctx, TimeSource& clock, const std::atomic<int64_t>& counter,
                   std::atomic<bool>& stalled) {
  const Clock::time_point start = clock.now();
  Clock::time_point lastChange = start;
  int64_t last = 0;
  for (Clock::time_point tick = start + kTick;; tick += kTick) {
    if (!clock.sleepUntil(ctx, tick)) return;
    Clock::time_point now = clock.now();
    int64_t count = counter.load();
    if (count != last) lastChange = now;
    last = count;
    if (tooSlow(now - start, now - lastChange, count)) {
      stalled = true;
      ctx.cancel();
      return;
    }
  }
}

// A signature text of at most 4096 bytes, trimmed; empty when the request fails or the answer
// is empty, with the request's error kept.
std::string mirrorSignature(const Context& ctx, const http::Client& client, const Feed& feed,
                            const std::string& url) {
  auto resp = get(ctx.withTimeout(kSignatureLimit), client, feed, url, kMaxSignature);
  return resp.ok() ? trim(resp->body) : std::string();
}

}  // namespace

bool tooSlow(Clock::duration sinceStart, Clock::duration sinceChange, int64_t count) {
  bool stalled = sinceChange > kNoProgress || (count == 0 && sinceStart > kNoFirstByte);
  double seconds = std::chrono::duration<double>(sinceStart).count();
  bool slow = sinceStart > kRateAfter && static_cast<double>(count) / seconds < kMinRate;
  return stalled || slow;
}

std::string DownloadName(const std::string& version) {
  return "Tarnwick-" + version;
}

Status fetchTo(const Context& ctx, const http::Client& client, const Feed& feed,
               const std::string& url, const std::string& dest, int64_t expectedSize,
               const Progress& progress, bool watch) {
  // The group's context is the attempt's own: the watchdog cancels it to end the transfer, and
  // leaving here cancels the watchdog.
  TaskGroup attempt(ctx);
  std::atomic<int64_t> counter{0};
  std::atomic<bool> stalled{false};
  if (watch)
    attempt.spawn([&](const Context& c) { stallWatchdog(c, feed.time(), counter, stalled); });
  Status st =
      fetchBody(attempt.context(), client, feed, url, dest, expectedSize, progress, counter);
  attempt.cancel();
  attempt.wait();
  if (stalled) return Error(texts::kTooSlow);
  return st;
}

Result<std::string> Download(const Context& ctx, const http::Client& client, const Feed& feed,
                             const Info& info, const std::string& folder,
                             const Progress& progress) {
  TW_TRY(appdir::EnsureDir(folder));
  std::string signature = info.sig;
  if (signature.empty()) {
    auto resp = get(ctx, client, feed, info.sigURL, kMaxSignature);
    if (!resp.ok()) return resp.error().wrap(texts::kSignatureRequest);
    signature = resp->body;
  }
  const std::string target = (fs::path(folder) / DownloadName(info.Version)).string();
  const std::string part = target + ".part";
  Status last = Error(texts::kNoMirrors);
  for (size_t i = 0; i < info.exeURLs.size(); i++) {
    bool watch = i + 1 < info.exeURLs.size();
    last = fetchTo(ctx, client, feed, info.exeURLs[i], part, info.Size, progress, watch);
    if (last.ok()) break;
    removeQuietly(part);
    if (ctx.done()) return ctx.err();
  }
  if (!last.ok()) return last.error();
  if (Status st = Verify(feed, part, info.Version, signature); !st.ok()) {
    removeQuietly(part);
    return st.error();
  }
  if (Status st = rename(part, target); !st.ok()) {
    removeQuietly(part);
    return st.error();
  }
  TW_TRY(appdir::WriteAtomic(target + ".sig", trim(signature)));
  return target;
}

Status FetchVersionFile(const Context& ctx, const http::Client& client, const Feed& feed,
                        const std::string& version, const std::string& name,
                        const std::string& dest, const FileCheck& check) {
  if (!Enabled(feed)) return Error(texts::kNoChannelInBuild);
  if (!check) return Error(texts::noVerification(name));
  TW_TRY(appdir::EnsureDir(fs::path(dest).parent_path().string()));
  const std::vector<std::string> mirrors = Mirrors(feed);
  if (mirrors.empty()) return Error(texts::kNoMirrors);
  const std::string part = dest + ".part";
  Error last(texts::kNoMirrors);
  for (size_t i = 0; i < mirrors.size(); i++) {
    const std::string base = mirrors[i] + "/v" + version + "/" + name;
    std::string signature = mirrorSignature(ctx, client, feed, base + ".sig");
    if (signature.empty()) {
      last = Error(texts::noSignatureOn(name, hostOf(mirrors[i])));
      continue;
    }
    Status st = fetchTo(ctx, client, feed, base, part, 0, {}, i + 1 < mirrors.size());
    if (st.ok()) st = check(part, signature);
    if (st.ok()) st = rename(part, dest);
    if (st.ok()) return appdir::WriteAtomic(dest + ".sig", signature);
    removeQuietly(part);
    if (ctx.done()) return ctx.err();
    last = st.error();
  }
  return last;
}

}  // namespace tw::update
