/*
 * Runs a system tool under a time limit and makes its output readable. RunTool checks the path,
 * spawns the tool through env, and has a task collect the output while the caller waits on a
 * one-slot channel; the exit or the limit, whichever comes first, decides the answer. After an
 * exit, LastLine picks the line to quote and calls DecodeConsole, which falls back to the code
 * pages through iconv.
 */
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/child.h"
#include "guardsvc/texts.h"
#include "guardsvc/tools.h"
#include "util/channel.h"
#include "util/syserr.h"
#include "util/tasks.h"
#include "util/text.h"

namespace tw::guardsvc {

namespace {

// The program that clears the environment before it runs the tool: every core and tool is
// started from the one spawner thread, whose start passes the service's environment on.
constexpr const char* kEnv = "/usr/bin/env";
constexpr const char* kToolPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  // A copy would close the same descriptor twice.
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv's own failure value is the descriptor -1.
  bool ok() const { return cd_ != iconv_t(-1); }  // NOLINT(performance-no-int-to-ptr)

  std::optional<std::string> convert(std::string_view in) const {
    // One input byte of these code pages gives one character, at most four bytes in UTF-8, so the
    // buffer cannot run out.
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) == size_t(-1)) return std::nullopt;
    out.resize(out.size() - dstLeft);
    return out;
  }

 private:
  iconv_t cd_;
};

std::optional<std::string> decodeAs(const char* codePage, std::string_view bytes) {
  const Iconv cv(codePage);
  if (!cv.ok()) return std::nullopt;
  return cv.convert(bytes);
}

size_t boxDrawing(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    const char32_t c = decodeRune(text, i, &size);
    if (c >= 0x2500 && c <= 0x259F) ++n;
    // A size of zero still moves on one byte, or the loop would never end.
    i += size ? size : 1;
  }
  return n;
}

}  // namespace

std::string DecodeConsole(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  auto oem = decodeAs("CP866", bytes);
  if (!oem) return std::string(bytes);
  // Four such characters switch to 1251, three do not; if 1251 fails, the 866 text stands.
  if (boxDrawing(*oem) > 3) return decodeAs("CP1251", bytes).value_or(*oem);
  return *oem;
}

std::string RunTool(Clock::duration limit, const std::string& path,
                    const std::vector<std::string>& args) {
  if (path.empty() || path[0] != '/') return texts::kToolNotAbsolute;
  // Checked here because the program spawned is env: a missing tool would otherwise show up as
  // env's exit code, not as a start failure.
  if (::access(path.c_str(), X_OK) != 0) return sysErrorText(errno);
  core::SpawnSpec spec;
  spec.exe = kEnv;
  spec.args = {"-i", kToolPath, path};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.dir = "/";
  auto child = core::Child::spawn(spec);
  if (!child.ok()) return child.error().text();

  struct Outcome {
    std::string output;
    core::ExitStatus status;
  };
  Channel<Outcome> done(1);
  // Declared after the child and the channel, so destroyed before them; its task refers to both.
  TaskGroup tasks;
  tasks.spawn([&](const Context&) {
    Outcome o;
    o.status = (*child)->pump([&](std::string_view piece) { o.output.append(piece); });
    done.trySend(std::move(o));
  });
  auto outcome = done.receive(Context::background().withTimeout(limit));
  if (!outcome) {
    (*child)->kill();
    return texts::kTimeout;
  }
  const std::string status = outcome->status.success() ? texts::kExitOk : outcome->status.text();
  return status + ": " + LastLine(outcome->output);
}

}  // namespace tw::guardsvc
