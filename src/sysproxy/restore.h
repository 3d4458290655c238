// The crash-safe restore of the user's proxy settings. Before the program first points the
// proxy at its core it writes the user's settings to "proxy-restore.json" in the data folder;
// a normal stop writes them back. Three safety nets cover a crash: a detached watcher process
// ("--proxy-guard <pid>") that waits for the program's end, a one-time autostart entry
// ("--restore-proxy") for the next logon, and a restore at every start. After a crash the
// settings are put back only while they still point at the recorded port, so what the user set
// in the meantime stays; the record and the autostart entry stay until that restore succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sysproxy/sysproxy.h"
#include "util/result.h"

namespace tw::sysproxy {

inline constexpr const char* kRecordName = "proxy-restore.json";
inline constexpr const char* kBrokenSuffix = ".broken";
inline constexpr const char* kGuardArg = "--proxy-guard";
inline constexpr const char* kRestoreArg = "--restore-proxy";

// The record: the HTTP port the proxy was pointed at last, and the settings from before.
struct Record {
  int64_t port = 0;
  State prev;
};

// The safety nets that live outside the program's process.
struct Nets {
  std::function<void()> setRunOnce;    // the next-logon entry: "<exe> --restore-proxy"
  std::function<void()> clearRunOnce;  // removes it
  std::function<void()> startWatcher;  // "<exe> --proxy-guard <own pid>", detached
  // The desktop's one-time autostart entry and a detached copy of the running executable;
  // nothing when the executable's path is unknown.
  static Nets System();
};

class Restorer {
 public:
  // dataDir holds the record; log receives the lines for the engine log. Callers serialise
  // the calls (the engine makes them under its tunnel lock).
  Restorer(Settings& settings, std::string dataDir, Nets nets,
           std::function<void(const std::string&)> log = {});

  std::string restoreFile() const;
  // Records the settings (once per record), arms the safety nets, points the proxy at the
  // ports. A record that cannot be read is set aside and a new one made from the current
  // settings, so the normal stop still has something to put back; current settings in the
  // program's own form are recorded as mode "none". A record that cannot be written (a full
  // disk) is an error and the proxy is not pointed. When the pointing fails, the recorded
  // settings are written back at once (and the record goes once they are).
  Status applyProxy(int64_t httpPort, int64_t socksPort);
  // Writes the recorded settings back without looking at the current ones; on success the
  // record and the autostart entry go, on failure both stay for the next start.
  void restoreProxy();
  // After a crash: puts the recorded settings back while any entry of the proxy still names
  // 127.0.0.1 at the recorded port; true when it did. The record and the entry go once the proxy no
  // longer points there or the restore succeeded, and stay (the entry set again) otherwise.
  bool RestoreOrphan();
  // RestoreOrphan, with its log line.
  void Recover();

  // The record, or nullopt when it is missing or not a record.
  std::optional<Record> readRecord() const;
  // The record's bytes, read from the checked data folder without following a link.
  Result<std::string> readRecordFile() const;

 private:
  void log(const std::string& line) const;
  void forget();
  void armNets();
  void setAside(const Error& why);

  Settings& settings_;
  std::string dir_;
  Nets nets_;
  std::function<void(const std::string&)> log_;
  std::once_flag watcher_;  // the watcher is started once per restorer, however often applied
};

// The program's entry offers its arguments (after the program name) here first: true when the
// run was "--proxy-guard [pid]" or "--restore-proxy" and is over. "--restore-proxy" does
// nothing while an instance of the program runs (it restores its own proxy).
bool RunProxyHelper(const std::vector<std::string>& args);
// The same on given parts, for tests.
bool RunProxyHelper(const std::vector<std::string>& args, Restorer& restorer,
                    const std::function<bool()>& instanceRunning);

}  // namespace tw::sysproxy
