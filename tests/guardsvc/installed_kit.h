// The service exactly as installed: the program itself run with "--guard-service", for tests of
// what the installed layout gives: its socket, program folder and data folder are where the
// installed service keeps them, each a folder of the test's bound there in a mount namespace, and
// it runs in a network namespace of its own, empty, so nothing of the machine's network is
// touched. The calling thread (and every thread it starts after) sees the same /opt, so it reads
// the service's log where the program reads it. For root only; a thread that made one keeps its
// mounts, so each test program makes at most one at a time.
#pragma once

#include <memory>
#include <string>

#include "guardsvc/manager.h"
#include "support/support.h"

namespace tw::guardsvc::test {

class InstalledService {
 public:
  // umask: the one the service runs with.
  explicit InstalledService(const testsupport::TempDir& dir, const std::string& umask = "022");
  // Empty when it listens, else why not.
  const std::string& failure() const { return failure_; }
  // The socket as the test reaches it.
  std::string socketPath() const;
  // The service's log, as the program finds it.
  static std::string logPath();
  std::string log() const;
  FakeServiceManager& manager() { return *manager_; }
  // Stops it as the service manager does (SIGTERM) and waits for it.
  void stop() { manager_.reset(); }

 private:
  const testsupport::TempDir& dir_;
  std::string failure_;
  std::unique_ptr<FakeServiceManager> manager_;
};

}  // namespace tw::guardsvc::test
