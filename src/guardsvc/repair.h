// The repair report: facts about the system, the interfaces, the TUN device and the core files,
// then (unless only diagnostics were asked for) the clean-up and a probe that brings a test
// interface up with a minimal core configuration.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brand/brand.h"
#include "core/files.h"
#include "guardsvc/peer.h"
#include "guardsvc/protocol.h"
#include "guardsvc/servicelog.h"
#include "guardsvc/tunnel.h"

namespace tw::guardsvc {

// The report's lines, each with the local time of day; every line also goes to the service log.
// Lines come from the repair's own thread and from the probe core's output task.
class Report {
 public:
  explicit Report(ServiceLog* log) : log_(log) {}
  void line(const std::string& message);
  void heading(std::string_view title);
  std::string text() const;

 private:
  ServiceLog* log_;
  mutable std::mutex mu_;
  std::string text_;
};

// One running process.
struct ProcInfo {
  uint32_t pid = 0;
  std::string name;  // the executable's file name
  std::string path;  // the full path of its executable; empty when it cannot be read
};

// The words of the text joined by single spaces.
std::string OneLine(std::string_view text);
// The text trimmed with every line indented by four spaces; "    (пусто)" for an empty text.
std::string Indent(std::string_view text);
// Whether the process name belongs to another VPN program (or to a core).
bool OtherVpn(std::string_view name);
// The probe's core configuration for the interface name: one compact line.
std::string ProbeConfig(const std::string& adapter);

// The system facts the report reads; repair_linux.cpp gives them.
std::vector<ProcInfo> ListProcesses();
// Kills the process; false when it could not be.
bool KillProcess(uint32_t pid);
// The system section's lines: the kernel and distribution, the network services, IPv6.
std::vector<std::string> SystemFacts();
// One line per interface: name, index, flags, MTU, addresses.
std::vector<std::string> InterfaceLines();
// The default routes, one a line.
std::string DefaultRouteLines();
// The TUN device section's lines: /dev/net/tun and the tun module.
std::vector<std::string> TunDeviceFacts();

struct RepairOptions {
  std::string version;  // the service's, in the report
  brand::Passport edition;
  std::shared_ptr<core::Files> coreFiles;
  ServiceLog* log = nullptr;  // the report's lines go there too; "adapter.txt" beside it
};

// The repair of tunnel mode. It runs under the tunnel's adapter lock throughout, so no start or
// sweep runs beside it, and stops a running tunnel first.
class Repair {
 public:
  Repair(RepairOptions options, Tunnel& tunnel) : o_(std::move(options)), tunnel_(tunnel) {}
  // The report in r.log; refused only by the tunnel's owner rule.
  Status run(const Claim& claim, bool dry, Response& r);

 private:
  void reportFacts(Report& report);
  void repairAdapters(Report& report);
  // Brings a test interface of the name up with the probe configuration; true when it came up.
  bool probeAdapter(const std::string& name, Report& report);
  // The name in force from now on, kept in "adapter.txt" for later runs.
  void saveAdapterChoice(const std::string& name);
  void log(std::string_view message);

  const RepairOptions o_;
  Tunnel& tunnel_;
};

}  // namespace tw::guardsvc
