// What the application gives the engine at its creation: the hooks into the rest of the program
// and the outside addresses, files and time the engine uses. Both are fixed for the engine's
// life, so every task reads them without a lock; the capabilities include this header, never
// engine.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/files.h"
#include "engine/connect_options.h"
#include "engine/pings.h"
#include "engine/reports.h"
#include "engine/routesync.h"
#include "engine/subscriptions.h"
#include "probe/probe.h"
#include "routes/catalog.h"
#include "sysproxy/restore.h"
#include "sysproxy/sysproxy.h"
#include "util/clock.h"
#include "util/context.h"

namespace tw::engine {

// What the application gives the engine once, at creation. Never changed afterwards, so every
// task reads it without a lock. Each function may be empty, meaning "not available".
struct Hooks {
  // Run before a tunnel start (the Guard service update); progress shows a stage text.
  std::function<void(const Context&, const std::function<void(std::string)>& progress)> BeforeTun;
  // The other-edition check: (message for the user, reason for the log); an empty message
  // means nothing blocks.
  std::function<std::pair<std::string, std::string>()> Rival;
  // The client name and program version sent in reports.
  std::string ClientName;
  std::string ClientVersion;
  // (Guard version, protocol number) for error reports.
  std::function<std::pair<std::string, int64_t>()> ReportGuard;
  // The tail of the Guard service's log for error reports.
  std::function<std::string()> ReportExtra;
};

// Outside addresses, files and time the engine uses; tests point them at stand-ins.
struct Options {
  std::string logPath = "";  // empty: DefaultLogPath()
  probe::Endpoints endpoints = probe::Endpoints::Defaults();
  // Every schedule, throttle and time-out of the engine runs on it; null: the real clock.
  std::shared_ptr<TimeSource> clock = nullptr;
  // The error-report collectors.
  ReportEndpoints reports = ReportEndpoints::Defaults();
  // The core folder the engine's cores (the connection's and the probe cores) run from; null:
  // the data folder's "core" with no carried core, so every core start fails.
  std::shared_ptr<core::Files> coreFiles = nullptr;
  // The loopback ports of probe cores.
  PingPorts pingPorts = {};
  // The desktop's proxy settings and the restore's safety nets; null: GNOME's settings and the
  // real watcher and next-logon entry.
  std::shared_ptr<sysproxy::Settings> proxySettings = nullptr;
  std::optional<sysproxy::Nets> proxyNets = std::nullopt;

  // Limits of the subscription requests and refreshes.
  SubscriptionOptions subscriptions = {};
  // The routing-pack catalogue: the mirrors (as BuildMirrors gives them) and the key that
  // verifies it. A newer catalogue is tested by the core only when coreFiles is given.
  std::string mirrors = std::string(BuildMirrors());
  routes::VerifyKey routesKey = routes::BuildKey();

  // Time limits of connecting and the connection check's second address.
  ConnectOptions connect = {};
};

}  // namespace tw::engine
