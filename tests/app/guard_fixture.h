// The application's test doubles: a Guard service stand-in on a Unix socket of the test's own,
// spoken to by the program's real Guard client, an elevator that runs nothing and answers as the
// case says, and the wait for a reconnect seen in the engine's events.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/doubles.h"
#include "guardclient/install.h"
#include "guardsvc/protocol.h"
#include "support/netio.h"
#include "util/fd.h"
#include "util/tasks.h"

namespace tw::app::testing {

// Waits, among the events recorded since the recording was last cleared, for a "connecting"
// followed by a "connected": a save's own "state" still shows the connection it found.
inline bool WaitReconnected(engine::testing::Events& events) {
  return events.waitFor([](const std::vector<engine::testing::Event>& all) {
    bool connecting = false;
    for (const auto& e : all) {
      if (e.name != "state") continue;
      if (e.json.find(R"("conn":"connecting")") != std::string::npos) connecting = true;
      if (connecting && e.json.find(R"("conn":"connected")") != std::string::npos) return true;
    }
    return false;
  });
}

// Answers ping, update and repair as a service of the set protocol and version would; an update
// makes it report the version it was handed.
class GuardStandIn {
 public:
  GuardStandIn(std::string path, int proto, std::string version)
      : path_(std::move(path)), proto_(proto), version_(std::move(version)) {
    ::unlink(path_.c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 16) != 0)
      listener_.reset();
    tasks_.spawn([this](const Context& ctx) { accept(ctx); });
  }
  ~GuardStandIn() { stop(); }
  GuardStandIn(const GuardStandIn&) = delete;
  GuardStandIn& operator=(const GuardStandIn&) = delete;

  // Stops answering, as a removed service does.
  void stop() {
    tasks_.cancel();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    }
    tasks_.wait();
    ::unlink(path_.c_str());
  }

  void setRepair(std::string log, std::string error = {}) {
    std::lock_guard lock(mu_);
    repairLog_ = std::move(log);
    repairError_ = std::move(error);
  }
  // An update is answered only once the test opens the gate.
  void holdUpdates() {
    std::lock_guard lock(mu_);
    updatesHeld_ = true;
  }
  void releaseUpdates() {
    {
      std::lock_guard lock(mu_);
      updatesHeld_ = false;
    }
    cv_.notify_all();
  }
  bool waitUpdateAsked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count("update") > 0; });
  }
  // The requests in the order they came.
  std::vector<guardsvc::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int asked(const std::string& op) const {
    std::lock_guard lock(mu_);
    return count(op);
  }
  std::string version() const {
    std::lock_guard lock(mu_);
    return version_;
  }

 private:
  int count(const std::string& op) const {
    int n = 0;
    for (const auto& r : requests_) n += r.op == op;
    return n;
  }

  void accept(const Context& ctx) {
    while (!ctx.done() && listener_) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      tasks_.spawn([this, fd](const Context& c) { serve(UniqueFd(fd), c); });
    }
  }

  guardsvc::Response answer(const guardsvc::Request& r, const Context& ctx) {
    std::unique_lock lock(mu_);
    requests_.push_back(r);
    cv_.notify_all();
    guardsvc::Response out;
    out.ok = true;
    if (r.op == "update") {
      cv_.wait(lock, [&] { return !updatesHeld_ || ctx.done(); });
      version_ = r.version;
    } else if (r.op == "repair") {
      out.log = repairLog_;
      if (!repairError_.empty()) {
        out.ok = false;
        out.error = repairError_;
      }
    }
    out.proto = proto_;
    out.version = version_;
    return out;
  }

  void serve(UniqueFd fd, const Context& ctx) {
    auto wake = ctx.onCancel([this] { cv_.notify_all(); });
    testsupport::forEachLine(fd.get(), [&](const std::string& line) {
      const auto req = guardsvc::DecodeRequest(line);
      const std::string out =
          guardsvc::EncodeResponse(answer(req.value_or(guardsvc::Request{}), ctx)) + "\n";
      return ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL) >= 0;
    });
  }

  const std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  UniqueFd listener_;
  std::vector<int> open_;
  const int proto_;
  std::string version_;
  std::string repairLog_, repairError_;
  bool updatesHeld_ = false;
  std::vector<guardsvc::Request> requests_;
  TaskGroup tasks_;
};

// Runs nothing: records the run and answers with the case's outcome, after the case's action.
class FakeElevator final : public guardclient::Elevator {
 public:
  struct Run {
    std::string file;
    std::vector<std::string> args;
  };
  std::function<Result<Outcome>(const Run&)> answer = [](const Run&) { return Outcome{}; };

  Result<Outcome> run(const std::string& file, const std::vector<std::string>& args,
                      Clock::duration) override {
    Run r{file, args};
    {
      std::lock_guard lock(mu_);
      runs_.push_back(r);
    }
    return answer(r);
  }
  std::vector<Run> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Run> runs_;
};

}  // namespace tw::app::testing
