/*
 * Starts child programs with their input and output on pipes, and builds from them a private X
 * display and the probe program that runs on it. A reader thread per program turns its output into
 * lines, which next(), output() and transcript() read under one mutex; ended_ tells waiters that
 * no more will come. XSession starts the server, then the bus, then the window manager, each step
 * waiting for the one before, and ok() turns true only after the last. ProbeWindow then talks to
 * its program in single lines: commands out, "report " lines back.
 */
#include "host/xsession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "desktop/process.h"
#include "tw_paths.h"
#include "util/preexec.h"

namespace tw::hosttest {

namespace {

using namespace std::chrono_literals;

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(char* const* argv, char* const* envp, int in, int out, int keepFd) {
  // The kernel sends this signal when the thread that forked ends, so a Program should be created
  // on a thread that outlives it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The group's id equals the child's pid, which is why kill(-pid_) elsewhere reaches its
  // descendants too.
  setpgid(0, 0);
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  // The copies made by dup2 survive exec, but this descriptor may be close-on-exec and needs the
  // flag cleared; it keeps its number, so the number can stand in argv.
  if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
  execvpe(argv[0], argv, envp);
  // A failed exec shows only as exit code 127 from wait(); started() is true all the same.
  _exit(127);
}

}  // namespace

void SetVar(Env& env, const std::string& name, const std::string& value) {
  for (auto& [k, v] : env)
    if (k == name) {
      v = value;
      return;
    }
  env.emplace_back(name, value);
}

Program::Program(const std::vector<std::string>& argv, const Env& env, int keepFd) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  // Everything the child needs is made before the fork: the test runs threads, so the child
  // may not allocate.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = EnvironmentWith(env);
  std::vector<char*> argp = PointersOf(args), envp = PointersOf(envs);
  const pid_t pid = fork();
  if (pid == 0) execChild(argp.data(), envp.data(), in[0], out[1], keepFd);
  // Were this side to keep out[1], the reader would never see the end of the output.
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  pid_ = pid;
  in_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { readLoop(fd); });
}

Program::~Program() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    wait();
  }
  if (in_ >= 0) close(in_);
  if (reader_.joinable()) reader_.join();
}

void Program::readLoop(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    // One read may bring several lines or part of one: "ab\ncd" stores "ab" and leaves "cd"
    // pending for the next read.
    for (size_t at; (at = pending.find('\n')) != std::string::npos;) {
      lines_.push_back(pending.substr(0, at));
      taken_.push_back(false);
      pending.erase(0, at + 1);
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  if (!pending.empty()) {
    lines_.push_back(pending);
    taken_.push_back(false);
  }
  // Set after the unfinished last line is stored, under the same lock, so whoever sees it has
  // every line.
  ended_ = true;
  cv_.notify_all();
}

void Program::send(std::string_view line) {
  std::string l(line);
  l.push_back('\n');
  (void)!write(in_, l.data(), l.size());
}

std::optional<std::string> Program::next(std::string_view prefix, std::chrono::seconds bound) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, bound, [&] {
    // Scans from the start each time, since skipped lines stay available: with "log a" and "ready"
    // stored, next("ready") takes the second and next("log") can still take the first.
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (!taken_[i] && lines_[i].compare(0, prefix.size(), prefix) == 0) {
        found = lines_[i];
        taken_[i] = true;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

int Program::wait() {
  // A process can be reaped once, so the status is kept for later calls; death by SIGKILL gives
  // 128 + 9 = 137.
  if (status_) return *status_;
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::kill(-pid_, SIGKILL);  // whatever it left in its group
  return *status_;
}

std::optional<int> Program::waitWithin(std::chrono::seconds bound) {
  if (status_) return status_;
  desktop::WaitPidExit(pid_, bound);
  // Looked at without reaping it: wait() reaps it and keeps its status.
  siginfo_t info{};
  // si_pid stays 0 while the program still runs; WNOWAIT leaves an ended one for wait() to reap.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == 0) {
    ::kill(-pid_, SIGKILL);
    wait();
    return std::nullopt;
  }
  return wait();
}

void Program::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::string Program::output() {
  std::unique_lock lock(mu_);
  // Has no time bound and needs started() to be true: without a reader thread ended_ is never set.
  cv_.wait(lock, [&] { return ended_; });
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

void Program::kill(int sig) {
  ::kill(pid_, sig);
}

std::string Program::transcript() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

XSession::XSession(int width, int height) {
  int fd[2];
  if (pipe2(fd, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  server_ = std::make_unique<Program>(
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fd[1]), "-screen", "0", screen,
                               "-nolisten", "tcp", "-noreset"},
      Env{}, fd[1]);
  // With this copy closed, the read below returns 0 if the server dies before it writes its
  // number.
  close(fd[1]);
  // Xvfb writes the display's number once it accepts clients.
  std::string number;
  char c;
  pollfd p{fd[0], POLLIN, 0};
  while (poll(&p, 1, 60000) > 0 && read(fd[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fd[0]);
  if (number.empty()) {
    error_ = "Xvfb не запустился";
    return;
  }
  const std::string display = ":" + number;

  // A session bus of the session's own: without one, GLib and the accessibility bridge start
  // a bus through the X server that detaches and outlives the test.
  bus_ = std::make_unique<Program>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address"}, Env{});
  auto address = bus_->next("unix:", std::chrono::seconds(60));
  if (!address) {
    error_ = "dbus-daemon не запустился";
    return;
  }
  busAddress_ = *address;

  // openbox runs its start-up command once it manages the screen; the command writes a line
  // into a FIFO this side waits on.
  const std::string fifo = dir_.file("wm-ready");
  mkfifo(fifo.c_str(), 0600);
  // Opening for reading and writing does not block until a writer appears, as a read-only open of
  // a FIFO would.
  const int ready = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  wm_ = std::make_unique<Program>(
      std::vector<std::string>{"openbox", "--startup", "sh -c 'echo up > " + fifo + "'"},
      Env{{"DISPLAY", display}, {"HOME", dir_.path()}, {"DBUS_SESSION_BUS_ADDRESS", busAddress_}});
  pollfd r{ready, POLLIN, 0};
  const bool up = poll(&r, 1, 60000) > 0;
  close(ready);
  if (!up) {
    error_ = "openbox не запустился";
    return;
  }
  // Set last because ok() reads it: an early return leaves it empty.
  display_ = display;
}

XSession::~XSession() {
  bus_.reset();
  wm_.reset();
  server_.reset();
}

Env XSession::env() const {
  const std::string home = dir_.path();
  mkdir((home + "/run").c_str(), 0700);
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
          {"HOME", home},
          {"XDG_RUNTIME_DIR", home + "/run"},
          {"XDG_DATA_HOME", home + "/data"},
          {"XDG_CACHE_HOME", home + "/cache"},
          {"XDG_CONFIG_HOME", home + "/config"},
          {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"},
          {"NO_AT_BRIDGE", "1"},
          {"GTK_A11Y", "none"},
          {"GSETTINGS_BACKEND", "memory"}};
}

std::string XSession::run(const std::vector<std::string>& argv) const {
  Program p(argv, env());
  if (!p.started()) return {};
  p.closeInput();
  std::string out = p.output();
  p.wait();
  return out;
}

ProbeWindow::ProbeWindow(const XSession& x, std::vector<std::string> args, const Env& env,
                         std::vector<std::string> launcher)
    : x_(x) {
  std::vector<std::string> argv = std::move(launcher);
  argv.insert(argv.end(), {TW_HOST_PROBE, "--data", x.dir().file("webview")});
  argv.insert(argv.end(), args.begin(), args.end());
  const bool hidden = std::find(args.begin(), args.end(), "--hidden") != args.end();
  Env all = x.env();
  for (const auto& [name, value] : env) SetVar(all, name, value);
  program_ = std::make_unique<Program>(argv, all);
  if (!program_->started() || !program_->next("ready")) return;
  // A hidden window is not searched for, since the search waits for a visible one.
  ok_ = hidden || find();
}

bool ProbeWindow::find() {
  std::istringstream ids(
      x_.run({"xdotool", "search", "--sync", "--onlyvisible", "--class", "tw_host_probe"}));
  ids >> window_;
  return !window_.empty();
}

Geometry ProbeWindow::geometry() const {
  // Lines such as "X=83" are split at the sign; a key that is missing leaves its field 0.
  std::istringstream shell(x_.run({"xdotool", "getwindowgeometry", "--shell", window_}));
  Geometry g;
  for (std::string line; std::getline(shell, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int v = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = v;
    if (key == "Y") g.y = v;
    if (key == "WIDTH") g.width = v;
    if (key == "HEIGHT") g.height = v;
  }
  return g;
}

std::string ProbeWindow::scenario(std::string_view name, std::string_view arg) {
  std::string cmd = "page " + std::string(name);
  if (!arg.empty()) cmd += " " + std::string(arg);
  program_->send(cmd);
  // Takes the oldest report not yet taken; a scenario that reports twice leaves the second for a
  // later next().
  auto line = program_->next("report ");
  return line ? line->substr(7) : "(нет отчёта; вывод программы:\n" + program_->transcript() + ")";
}

}  // namespace tw::hosttest
