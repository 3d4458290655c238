// The Guard service as the system knows it: the program copied to the service's folder, a
// systemd unit that runs it as root, a polkit rule that lets local active users start (never
// stop) it, and the user allowed at install on the unit's command line. Installing and removing
// run in a copy of the program started elevated through pkexec; that run reports its error on
// its own standard error, which the caller captures: a file at a fixed name in the shared
// temporary folder is one any user could plant a link at for root to follow.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brand/brand.h"
#include "util/context.h"
#include "util/result.h"

namespace tw::guardclient {

struct ServiceState {
  bool installed = false;
  bool running = false;  // running or starting
};

// The service manager as the program uses it; tests give a fake that runs the service as a
// plain process.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ServiceState state() = 0;
  // Asks for a start; every failure, also a service that already runs, is ignored.
  virtual void tryStart() = 0;
  // Stops the service and waits for its end, at most 10 s; nothing is reported.
  virtual void stopAndWait() {}
  // Reads the unit files again.
  virtual Status reload() { return okStatus(); }
  // Enables the unit to start at boot, and starts it.
  virtual Status enableAndStart() { return okStatus(); }
  // Takes the unit out of the boot order.
  virtual Status disable() { return okStatus(); }
};

// The edition's unit through systemctl.
std::shared_ptr<ServiceManager> SystemdManager(const brand::Passport& edition);

// Where an install puts its files; the defaults are the system's folders.
struct InstallPaths {
  std::string folder;   // the service's program folder
  std::string exe;      // the installed executable in it
  std::string unit;     // the systemd unit file
  std::string rule;     // the polkit rule file
  std::string dataDir;  // the service's own data folder
};
InstallPaths SystemPaths(const brand::Passport& edition);

struct InstallOptions {
  brand::Passport edition = brand::Current();
  InstallPaths paths = SystemPaths(brand::Current());
  std::shared_ptr<ServiceManager> manager;
  std::string selfPath;                // the program's own executable; /proc/self/exe when empty
  std::optional<uint32_t> allowedUid;  // the user the service lets in besides root
};

// The installed system's options for the elevated run: the user who asked pkexec is the one let
// in besides root.
InstallOptions ElevatedOptions();

// The unit that runs the installed executable as root with "--guard-service".
std::string UnitText(const brand::Passport& edition, const InstallPaths& paths,
                     std::optional<uint32_t> allowedUid);
// The polkit rule that lets local active users start the unit and do nothing else with it.
std::string StartRuleText(const brand::Passport& edition);

// Replaces whatever is installed: stops a running service, puts the program in place through a
// temporary file and a rename (the running file is never written into), writes the unit and the
// rule, reloads, enables and starts.
Status Install(const InstallOptions& o);
// Stops and removes the service; the folder goes only when nothing else is left in it. Removing
// a service that is not installed succeeds.
Status Remove(const InstallOptions& o);

inline constexpr const char* kInstallFlag = "--install-guard";
inline constexpr const char* kRemoveFlag = "--remove-guard";

struct ElevatedRun {
  bool handled = false;
  int code = 0;
};
// The elevated run, when the first argument is exactly one of the two flags: its failure goes as
// text on standard error and the code 1.
ElevatedRun RunElevated(const std::vector<std::string>& args, const InstallOptions& o,
                        std::ostream& err);

// What runs a program with administrator rights.
class Elevator {
 public:
  virtual ~Elevator() = default;
  // The program's exit code with what it wrote on standard error, or an error when it could not
  // be run elevated.
  struct Outcome {
    int code = 0;
    std::string errorText;
    bool timedOut = false;  // the program was left running at the limit
  };
  virtual Result<Outcome> run(const std::string& file, const std::vector<std::string>& args,
                              Clock::duration limit) = 0;
};

// pkexec, whose own codes are 126 for a declined prompt and 127 for no authorisation.
std::shared_ptr<Elevator> PkexecElevator();

// The elevated program's exit code; pkexec's own codes and a run past the limit as errors.
Result<Elevator::Outcome> ElevateFile(Elevator& elevator, const std::string& file,
                                      const std::vector<std::string>& args, Clock::duration limit);

// Runs the own executable elevated with the flag and waits up to 60 s; the elevated run's
// error text becomes the error.
Status Elevate(Elevator& elevator, const std::string& flag, const std::string& selfPath = {});

// The platform's parts.
struct Captured {
  int code = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};
// Runs the program with its output and error collected, at most for the limit; a program still
// running then is asked to end and left (it may run as another user that this one cannot end).
Result<Captured> RunCaptured(const std::string& path, const std::vector<std::string>& args,
                             Clock::duration limit);
Result<std::string> OwnExecutable();
// Fails unless the process has the rights to install.
Status CheckAdministrator();
// The folder with its missing parents.
Status MakeFolder(const std::string& path);
// Put in place through a temporary file beside the target, flushed and renamed over it: a
// running executable is never written into, and a failure leaves the old file whole.
Status CopyInto(const std::string& source, const std::string& target, unsigned mode);
Status WriteInto(const std::string& target, std::string_view text, unsigned mode);

}  // namespace tw::guardclient
