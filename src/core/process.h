// One run of the proxy core as a child process: started from the core folder with one
// configuration file, its merged output kept as a ring of recent lines (and handed line by line
// to a callback), readiness on its local port, why it ended, and its stop.
//
// Every core is started from one long-lived spawner thread, in a process group of its own,
// with a death signal tied to this program: cores end when the program ends, however it ends,
// whichever thread asked for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/child.h"
#include "core/files.h"
#include "util/context.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::core {

// A one-shot flag that can be waited for.
class Latch {
 public:
  void set();
  bool isSet() const;
  // True when the flag is set within the time (or is already set).
  bool waitFor(Clock::duration d) const;
  // True when set; false when the context ends or the time runs out first.
  bool wait(const Context& ctx, Clock::duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// The most recent lines, oldest first.
class Ring {
 public:
  explicit Ring(size_t max) : max_(max) {}
  void add(std::string line);
  std::vector<std::string> lines() const;
  // The last n lines (fewer when fewer are held) joined by sep.
  std::string last(size_t n, std::string_view sep) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  size_t max_;
};

// Splits a byte stream into lines: a line feed ends a line, a carriage return before it is
// dropped. A line that grows past maxLine bytes ends the splitting: nothing more is delivered.
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine = size_t(1) << 20) : max_(maxLine) {}
  // False once an over-long line has ended the splitting.
  bool feed(std::string_view bytes, const std::function<void(std::string)>& onLine);
  // Delivers a last line without a line feed.
  void finish(const std::function<void(std::string)>& onLine);
  bool overflowed() const { return overflowed_; }

 private:
  std::string buf_;
  size_t max_;
  bool overflowed_ = false;
};

class Process {
 public:
  // keep: the number of output lines the ring holds (callers keep 40).
  explicit Process(Files& files, size_t keep = 40,
                   std::function<void(const std::string&)> onLine = {});
  // Stops a running core.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Unpacks the core files when needed and starts the core with "run -c <configPath>" in the
  // core folder, kept to the confinement from before its exec on. "ядро уже запущено" until
  // Stop after a previous Start.
  Status Start(const std::string& configPath, const Confinement& confine = {});
  // The done latch of the last Start: set once the core has exited and its exit is recorded.
  // Null before the first Start.
  std::shared_ptr<const Latch> Done() const;
  // True as soon as the core accepts TCP connections on 127.0.0.1:port; false when the time
  // runs out, the context ends or the core exits first.
  bool AwaitReady(const Context& ctx, int port, Clock::duration timeout) const;
  // Why the core ended ("(exit status 23) a | b | c", "(signal: killed) ...",
  // "(ядро завершилось)"), or its last lines while it runs.
  std::string FailureReason() const;
  // Why the core is not ready for a message that quotes it: FailureReason, or, for a core that
  // runs and has said nothing, that it has not opened its port, never an empty text.
  std::string NotReadyReason() const;
  // Kills the core (its whole process group) and waits up to 3 s for its end. After Stop the
  // record may be started again; the ring keeps the earlier lines.
  void Stop();

  std::vector<std::string> Tail() const { return ring_.lines(); }
  // The process id of the running core, or 0.
  int Pid() const;

 private:
  struct Run;
  Files& files_;
  Ring ring_;
  std::function<void(const std::string&)> onLine_;
  mutable std::mutex mu_;
  std::shared_ptr<Run> run_;  // the started command; null before Start and after Stop
  std::shared_ptr<Latch> done_;
  std::optional<std::string> exitError_;  // set when the core has exited; "" for code 0
  TaskGroup tasks_;                       // the output task of each run
};

// A TCP connection to 127.0.0.1:port succeeds within 300 ms.
bool PortOpen(int port);

enum class PortOwner {
  Core,     // the process or one below it holds the listener
  Other,    // another program listens there
  Unknown,  // no listener found, or the descriptors of a process below pid may not be read
};
// Who holds the socket that a connection to 127.0.0.1:port reaches, from the process pid's
// side.
PortOwner ListenerOwner(int port, int pid);
// A socket listening on 127.0.0.1:port; none when the port cannot be listened on.
UniqueFd ListenLoopback(int port);
// The first port from start to start + 199 that can be listened on at 127.0.0.1; start when
// none can.
int FreePort(int start);

struct TestConfigResult {
  std::string output;  // the core's whole output when it rejected the configuration
  bool rejected = false;
};
// The core's configuration test ("run -test -c <configPath>"), ended by the context. Never
// fails: a core that cannot run counts as not rejecting.
TestConfigResult TestConfig(const Context& ctx, Files& files, const std::string& configPath);

}  // namespace tw::core
