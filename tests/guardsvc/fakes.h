// Doubles for the Guard service's tests: a kill switch that only counts, a client that talks the
// protocol over the service's socket, and a connection whose lines a test hands in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "guardsvc/killswitches.h"
#include "guardsvc/protocol.h"
#include "guardsvc/server.h"
#include "util/fd.h"

namespace tw::guardsvc::test {

using namespace std::chrono_literals;

// Kill switches that hold no rules: what was applied, what is still in force, and a wait for a
// close that happens on another thread.
class FakeKillSwitches final : public KillSwitches {
 public:
  Result<std::unique_ptr<KillSwitch>> Apply(const killswitch::Policy& policy) override;

  int live() const;
  int applied() const;
  std::vector<killswitch::Policy> policies() const;
  // The interfaces permitted so far, in order.
  std::vector<uint32_t> permitted() const;
  // Waits until no more than n kill switches are in force; false after the time.
  bool waitLive(int n, std::chrono::milliseconds timeout = 10s) const;
  // The next Apply fails with this text.
  void failNext(std::string text);
  // The next Apply waits inside until resume(); waitPaused() returns once it does.
  void pauseNext();
  bool waitPaused(std::chrono::milliseconds timeout = 10s) const;
  void resume();

 private:
  friend class FakeKillSwitch;
  void closed();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int live_ = 0;
  int applied_ = 0;
  std::vector<killswitch::Policy> policies_;
  std::vector<uint32_t> permitted_;
  std::optional<std::string> fail_;
  enum class Pause { None, Next, Waiting } pause_ = Pause::None;
};

// A connection to the service's socket that writes request lines and reads answer lines.
class Client {
 public:
  explicit Client(const std::string& socketPath);
  bool connected() const { return bool(fd_); }
  // Writes the bytes as they are.
  bool send(std::string_view bytes);
  // The next answer line, without its LF; nullopt when the service closed the connection (or
  // nothing came for 30 s).
  std::optional<std::string> readLine();
  // One request and its answer; a response with error "<no answer>" when none came.
  Response call(const Request& r);
  Response call(std::string_view line);
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string pending_;
};

// A connection whose request lines are given up front; it ends after the last one.
class ScriptedConnection final : public Connection {
 public:
  ScriptedConnection(Peer peer, std::vector<std::string> lines)
      : peer_(peer), lines_(std::move(lines)) {}
  const Peer& peer() const override { return peer_; }
  Read readLine(std::string& line) override;
  bool writeLine(std::string_view line) override;
  const std::vector<std::string>& answers() const { return answers_; }

 private:
  Peer peer_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  std::vector<std::string> answers_;
};

// A datagram socket where a service reports its state, as the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path);
  const std::string& path() const { return path_; }
  // Waits for a message that holds the text; false after the time.
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 30s);

 private:
  std::string path_;
  UniqueFd fd_;
};

Request op(std::string name);

}  // namespace tw::guardsvc::test
