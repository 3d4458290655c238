// A stand-in for the service manager: it runs the service's command, is told of its readiness
// on a notify socket, and starts the command again when the process ends with a failure, as the
// unit's Restart=on-failure does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guardsvc/fakes.h"

namespace tw::guardsvc::test {

class FakeServiceManager {
 public:
  FakeServiceManager(std::vector<std::string> argv, std::string notifyPath);
  // Stops the service (SIGTERM) and waits for it.
  ~FakeServiceManager();
  FakeServiceManager(const FakeServiceManager&) = delete;
  FakeServiceManager& operator=(const FakeServiceManager&) = delete;

  // Waits for the next "READY=1".
  bool waitReady(std::chrono::milliseconds timeout = 30s) {
    return notify_.wait("READY=1", timeout);
  }
  int starts() const;
  pid_t pid() const;
  // The exit codes of the runs that have ended (-1 for a signal).
  std::vector<int> exits() const;

 private:
  void loop();
  pid_t start();

  const std::vector<std::string> argv_;
  NotifySocket notify_;
  mutable std::mutex mu_;
  pid_t pid_ = 0;
  int starts_ = 0;
  bool stopping_ = false;
  std::vector<int> exits_;
  std::thread thread_;
};

}  // namespace tw::guardsvc::test
