// The run's role, picked from the command line before any window exists, and the flags the
// desktop application reads from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tw::app {

// What the desktop application takes from its command line.
struct LaunchFlags {
  bool autostarted = false;      // "--autostart": the window starts hidden
  bool reconnect = false;        // "--reconnect"
  bool postUpdate = false;       // "--post-update": the first run of a fresh build
  bool handOver = false;         // part of an update hand-over: no staged install in this run
  std::string updateGuardToken;  // after "--update-guard="
  std::string pendingImport;     // the last import link's subscription address
};
LaunchFlags ReadLaunchFlags(const std::vector<std::string>& args);

// The roles, each given the arguments without the program path. The first three may consume
// the run; the service and the elevated run end it with their code.
class Roles {
 public:
  virtual ~Roles() = default;
  // The update's supervisor: its exit code when the run was "--supervise-update", else nullopt.
  virtual std::optional<int> supervisor(const std::vector<std::string>& args) = 0;
  virtual bool proxyHelper(const std::vector<std::string>& args) = 0;
  virtual int guardService(const std::vector<std::string>& args) = 0;
  struct Elevated {
    bool handled = false;
    int code = 0;
  };
  virtual Elevated elevated(const std::vector<std::string>& args) = 0;
  virtual bool instanceRunning() = 0;
  virtual bool applyStaged(const std::vector<std::string>& args) = 0;
  // The crash guard, from the desktop application's start on.
  virtual void guardCrashes() = 0;
  virtual int desktop(const LaunchFlags& flags) = 0;
};

// Offers the arguments to each role in the fixed order and answers the process's exit code.
int RunEntry(const std::vector<std::string>& args, Roles& roles);

}  // namespace tw::app
