#include "app/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "app/texts.h"
#include "appdir/appdir.h"
#include "engine/log.h"
#include "util/file.h"

namespace tw::app {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kTraceDepth = 64;

// Everything the writer needs, made before any failure: a handler may only copy bytes and make
// system calls.
struct Guard {
  char path[4096] = {};
  char version[128] = {};
  long utcOffset = 0;  // seconds east of UTC when the guard was installed
  std::atomic<bool> writing{false};
};
Guard guard;

size_t put(char* out, size_t at, size_t cap, const char* text, size_t n) {
  for (size_t i = 0; i < n && at + 1 < cap; ++i) out[at++] = text[i];
  return at;
}
size_t put(char* out, size_t at, size_t cap, const char* text) {
  return put(out, at, cap, text, std::strlen(text));
}
size_t putNumber(char* out, size_t at, size_t cap, long v, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 20);
  while (n < width) digits[n++] = '0';
  while (n > 0 && at + 1 < cap) out[at++] = digits[--n];
  return at;
}

// Local "YYYY-MM-DD hh:mm:ss" from the clock and the offset noted at install, by the civil-date
// arithmetic: localtime_r takes locks a signal handler must not.
size_t putLocalTime(char* out, size_t at, size_t cap) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long t = ts.tv_sec + guard.utcOffset;
  long days = t / 86400, secs = t % 86400;
  if (secs < 0) secs += 86400, --days;
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long doe = days - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  at = putNumber(out, at, cap, year, 4);
  at = put(out, at, cap, "-");
  at = putNumber(out, at, cap, month, 2);
  at = put(out, at, cap, "-");
  at = putNumber(out, at, cap, day, 2);
  at = put(out, at, cap, " ");
  at = putNumber(out, at, cap, secs / 3600, 2);
  at = put(out, at, cap, ":");
  at = putNumber(out, at, cap, secs / 60 % 60, 2);
  at = put(out, at, cap, ":");
  return putNumber(out, at, cap, secs % 60, 2);
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Writes the crash file once per process; a second failure while writing leaves the first text.
void writeCrash(const char* failure, size_t failureLen) {
  if (guard.writing.exchange(true)) return;
  int fd = ::open(guard.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  char head[8192];
  size_t n = putLocalTime(head, 0, sizeof head);
  n = put(head, n, sizeof head, " ");
  n = put(head, n, sizeof head, guard.version);
  n = put(head, n, sizeof head, "\n");
  n = put(head, n, sizeof head, texts::kCrashPanic);
  writeAll(fd, head, n);
  writeAll(fd, failure, failureLen);
  writeAll(fd, "\n\n", 2);
  void* frames[kTraceDepth];
  int depth = backtrace(frames, kTraceDepth);
  backtrace_symbols_fd(frames, depth, fd);
  ::close(fd);
}

const char* signalText(int sig) {
  switch (sig) {
    case SIGSEGV:
      return texts::kCrashSegv;
    case SIGBUS:
      return texts::kCrashBus;
    case SIGILL:
      return texts::kCrashIll;
    case SIGFPE:
      return texts::kCrashFpe;
    default:
      return texts::kCrashAbort;
  }
}

void onFatalSignal(int sig) {
  const char* text = signalText(sig);
  writeCrash(text, std::strlen(text));
  // Ends the process as the signal would have: the default action, raised again.
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string failureText() {
  std::exception_ptr e = std::current_exception();
  if (!e) return texts::kCrashTerminate;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return texts::kCrashUnknown;
  }
}

[[noreturn]] void onTerminate() {
  const std::string text = failureText();
  writeCrash(text.data(), text.size());
  // The abort that ends the process must not be written as a second crash.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void copyInto(char* out, size_t cap, std::string_view text) {
  size_t n = std::min(text.size(), cap - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Read as it is written: a link planted in its place would send the file it names as the report,
// and a pipe there would hang the start.
std::optional<std::string> readCrashFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = readToEnd(fd.get(), static_cast<size_t>(st.st_size), path);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

}  // namespace

std::string CrashFile() {
  return appdir::Dir() + "/crash.txt";
}

void InstallCrashGuard(const std::string& path, std::string_view version) {
  copyInto(guard.path, sizeof guard.path, path);
  copyInto(guard.version, sizeof guard.version, version);
  time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  guard.utcOffset = local.tm_gmtoff;
  // The first call loads the unwinder, which allocates: done here, not in a handler.
  void* frames[1];
  backtrace(frames, 1);
  std::set_terminate(onTerminate);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

std::string CrashText(std::string_view localTime, std::string_view version,
                      std::string_view failure, std::string_view trace) {
  std::string out;
  out.append(localTime).append(" ").append(version).append("\n");
  out.append(texts::kCrashPanic).append(failure).append("\n\n").append(trace);
  return out;
}

std::string CrashTitle(std::string_view crashText) {
  std::string_view rest = crashText;
  const std::string_view panic = texts::kCrashPanic;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.starts_with(panic))
      return std::string(texts::kCrashTitle) + ": " + engine::ScrubLog(line.substr(panic.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return texts::kCrashTitle;
}

void SendPendingCrash(const std::string& path, CrashReports& reports) {
  auto text = readCrashFile(path);
  if (!text) return;
  std::error_code ec;
  std::filesystem::rename(path, std::filesystem::path(path).parent_path() / "crash-sent.txt", ec);
  const std::string title = CrashTitle(*text);
  reports.log(title);
  reports.report("startup_crash", title, *text + texts::kCrashLogHeader + reports.logText());
}

}  // namespace tw::app
