// The program's crash memory: an unhandled failure leaves "crash.txt" in the data folder, and the
// next start turns it into an error report and moves it aside so it is reported once.
#pragma once

#include <string>
#include <string_view>

namespace tw::app {

// "<data folder>/crash.txt".
std::string CrashFile();

// From here on a failure that ends the process (an exception nobody caught, or a fatal signal)
// first writes the crash file at path, then ends the process as it would have without it. The
// texts are made now: the writing runs where only async-signal-safe calls are allowed.
void InstallCrashGuard(const std::string& path, std::string_view version);

// The crash file's text: "<time> <version>\nпаника: <failure>\n\n<trace>".
std::string CrashText(std::string_view localTime, std::string_view version,
                      std::string_view failure, std::string_view trace);

// The title of a crash report: "Программа упала", with the first "паника: " line's rest after ": ",
// masked, since a failure text can quote a link or an address.
std::string CrashTitle(std::string_view crashText);

// Where a pending crash goes: the engine's log and its error reports.
class CrashReports {
 public:
  virtual ~CrashReports() = default;
  virtual void log(std::string_view line) = 0;
  virtual std::string logText() = 0;
  virtual void report(std::string_view kind, std::string_view title, std::string_view log) = 0;
};

// Reports the crash file of the previous run, if any, after moving it to "crash-sent.txt" in the
// same folder; every file failure is silent.
void SendPendingCrash(const std::string& path, CrashReports& reports);

}  // namespace tw::app
