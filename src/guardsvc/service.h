// The service's run: the Unix socket at the edition's path with every peer checked, one handler
// per connection, readiness to the service manager, the start line in the service log, and the
// stop path. "--guard-service" runs it in the foreground; systemd or a test starts the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "guardsvc/limits.h"
#include "guardsvc/server.h"
#include "util/context.h"

namespace tw::guardsvc {

struct ServiceOptions {
  std::string socketPath;               // the edition's PipeName
  std::string logFolder;                // where "guard.log" and "adapter.txt" are: the executable's
  std::vector<uint32_t> allowUids;      // peers let in besides root
  std::optional<uint32_t> allowGid;     // members of this group are let in too
  size_t maxConnections = 32;           // further connections are closed unanswered
  size_t maxPerUser = 8;                // of them, one uid's at most
  size_t pendingLimit = kPendingLimit;  // all unfinished lines together
  std::chrono::milliseconds lineTimeout = kLineTimeout;  // for the rest of a begun line
  std::shared_ptr<ServiceLog> log;  // the log of logFolder, made by Execute when null
  ServerOptions server;             // its log is the service log of logFolder
};

// Serves until the context is cancelled; 0 after a stop, 1 when the socket cannot be listened on
// (nothing else has started then).
int Execute(ServiceOptions options, const Context& ctx);

// The installed service: the edition's socket, program folder, nftables kill switch, core
// folder under the data folder, and the build's update channel; peers allowed by the arguments
// "--allow-uid=N" and "--allow-gid=N" that the service's unit passes.
ServiceOptions InstalledOptions(std::string version, const core::Bundle& bundle,
                                const std::vector<std::string>& args);

// Runs Execute until SIGTERM or SIGINT; the process's exit code.
int RunService(ServiceOptions options);

}  // namespace tw::guardsvc
