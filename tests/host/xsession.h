// What the window's ui tests run on: an X server of their own (Xvfb on a display it picks
// itself, so tests running side by side never share one) with openbox managing its windows,
// the window's test program with its line protocol, and the X tools (xdotool, xclip) run
// against that display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.h"

namespace tw::hosttest {

using Env = std::vector<std::pair<std::string, std::string>>;
// Sets the variable in env, replacing its value when it is there.
void SetVar(Env& env, const std::string& name, const std::string& value);

// A started program: its own process group, killed when the test process dies and when
// destroyed, standard input writable and standard output read line by line.
class Program {
 public:
  // keepFd: a descriptor of this process the program inherits (and only that one).
  Program(const std::vector<std::string>& argv, const Env& env, int keepFd = -1);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(std::string_view line);
  void closeInput();
  // Everything the program wrote, once its output has ended.
  std::string output();
  // The first line not taken yet that begins with prefix, which it takes; nothing when the
  // output ends first or after the bound (which only keeps a broken test from hanging).
  std::optional<std::string> next(std::string_view prefix,
                                  std::chrono::seconds bound = std::chrono::seconds(120));
  // Waits for the program to end; its exit code, or 128 and the signal's number.
  int wait();
  // The same for a program asked to end: nothing when its output outlasts the bound, the program
  // then killed, so that a stop that hangs shows as a failure instead of holding up the caller.
  std::optional<int> waitWithin(std::chrono::seconds bound);
  void kill(int sig);
  std::string transcript() const;

 private:
  void readLoop(int fd);
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
  bool ended_ = false;
  std::optional<int> status_;
};

class XSession {
 public:
  XSession(int width, int height);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  // The environment a program on this display runs with: the display, a session bus, software
  // GL, WebKit without its sandbox (the tests run as root) and folders of the session's own.
  Env env() const;
  // Runs an X tool on the display to its end; its standard output.
  std::string run(const std::vector<std::string>& argv) const;
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<Program> server_;
  std::unique_ptr<Program> wm_;
  std::unique_ptr<Program> bus_;
  std::string busAddress_;
  std::string display_;
  std::string error_;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

// The window's test program on a session, up to its page loaded and its window found (a window
// started hidden is looked for once it shows: find()). env: variables that replace the
// session's; launcher: the command line the program is started through.
class ProbeWindow {
 public:
  explicit ProbeWindow(const XSession& x, std::vector<std::string> args = {}, const Env& env = {},
                       std::vector<std::string> launcher = {});
  bool find();
  bool ok() const { return ok_; }
  Program& program() { return *program_; }
  const std::string& window() const { return window_; }  // the X window's id
  Geometry geometry() const;
  // Runs a scenario of the test page and gives its report line without "report ".
  std::string scenario(std::string_view name, std::string_view arg = {});

 private:
  const XSession& x_;
  std::unique_ptr<Program> program_;
  std::string window_;
  bool ok_ = false;
};

}  // namespace tw::hosttest
