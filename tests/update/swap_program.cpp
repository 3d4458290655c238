// The client's stand-in in the swap tests. A test copies it into a temporary folder and appends
// a trailer "TWSWAP <version> <mode>" to each copy, so one program plays every build: the build
// that swaps (--test-swap), the supervisor, and a new build that confirms, never confirms, exits
// at once, or tries Cleanup and then exits. Every run tells the test what it does, one line at a
// time, over the Unix socket named by TW_SWAP_REPORT.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/process.h"
#include "update/swap.h"
#include "util/text.h"

namespace {

struct Build {
  std::string version;
  std::string mode;
};

Build readTrailer() {
  std::ifstream in("/proc/self/exe", std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  const std::streamoff n = std::min<std::streamoff>(size, 256);
  std::string tail(static_cast<size_t>(n), '\0');
  in.seekg(size - n);
  in.read(tail.data(), n);
  auto at = tail.rfind("TWSWAP ");
  if (at == std::string::npos) return {};
  auto parts = tw::split(tw::trim(tail.substr(at + 7)), " ");
  return {parts.size() > 0 ? parts[0] : "", parts.size() > 1 ? parts[1] : ""};
}

void report(const std::string& line) {
  const char* path = std::getenv("TW_SWAP_REPORT");
  if (!path) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string text = line + "\n";
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
  }
  if (fd >= 0) ::close(fd);
}

std::chrono::milliseconds envMillis(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  int64_t n = 0;
  return v && tw::parseInt64(v, &n) ? std::chrono::milliseconds(n) : fallback;
}

tw::update::SupervisorOptions supervisorOptions() {
  tw::update::SupervisorOptions opt;
  opt.limit = envMillis("TW_SWAP_LIMIT_MS", opt.limit);
  const char* killAt = std::getenv("TW_SWAP_KILL_AT");
  std::string stopAt = killAt ? killAt : "";
  opt.step = [stopAt](std::string_view step) {
    if (step != stopAt) return;
    report("killed " + std::string(step));
    ::raise(SIGKILL);
  };
  return opt;
}

// Waits to be killed, a minute at most, so that a failed test leaves nothing running for long.
[[noreturn]] void hang() {
  ::alarm(60);
  for (;;) ::pause();
}

int runNewBuild(const Build& b) {
  if (b.mode == "confirm") {
    tw::update::ConfirmHealthy(b.version);
    report("confirmed " + b.version);
    return 0;
  }
  if (b.mode == "confirm-newline") {
    tw::update::ConfirmHealthy(b.version + "\n");
    report("confirmed " + b.version);
    hang();
  }
  if (b.mode == "exit") return 3;
  if (b.mode == "cleanup") {
    bool gone = tw::update::cleanupSwapFiles(tw::desktop::exePath());
    report(std::string("cleaned ") + (gone ? "1" : "0"));
    return 3;
  }
  hang();
}

int runSwap(const std::vector<std::string>& args) {
  // --test-swap NEW VERSION [--prepared] PASSED-ON...
  std::vector<std::string> passOn(args.begin() + 3, args.end());
  tw::update::Prepare prepare;
  if (!passOn.empty() && passOn[0] == "--prepared") {
    passOn.erase(passOn.begin());
    prepare = [] { return tw::Result<tw::update::Prepared>(tw::update::Prepared{true, "tok"}); };
  }
  tw::Status st = tw::update::apply(args[1], args[2], passOn, prepare);
  report(st.ok() ? "swapped" : "swap failed: " + st.error().text());
  return st.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Build build = readTrailer();
  report("start " + build.version + " " + std::to_string(::getpid()) + " " + tw::join(args, " "));
  if (std::optional<tw::Status> run = tw::update::RunSupervisor(args, supervisorOptions())) {
    report(run->ok() ? "supervised " + build.version
                     : "supervisor refused: " + run->error().text());
    return run->ok() ? 0 : 1;
  }
  if (args.size() >= 3 && args[0] == "--test-swap") return runSwap(args);
  if (!args.empty() && args[0] == tw::update::kPostUpdateFlag) return runNewBuild(build);
  return 0;
}
