// The user's settings and subscriptions, kept in "state.json" in the data folder. The store is
// opened once at start and shared by the engine and the application: every call hands out copies
// (or stored records, which never change) and saves every change at once. Other processes of the
// program may keep the same file: a change is made over the latest saved content, so no
// process's saves are lost.
//
// Locks, in this order: saveMu_, then the hold on the file against other processes
// (Files::Exclusive), then mu_. A change holds saveMu_ from the read of the file's latest content
// until its save is written, so changes and their saves go one at a time, each save writing the
// memory as its change left it: a save that ends later never writes older content. A change asked
// meanwhile waits rather than going into the memory at once, as it must be made over the file's
// latest content, which only the change holding the file can tell. mu_ guards the memory and is
// held only while it is read or changed, never while a file is read or written: the memory changes
// with both locks held, so a save reads it holding saveMu_ alone, and readers, which take mu_
// alone, are not held up by a save in progress. The error hook is called with neither held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appdir/appdir.h"
#include "brand/brand.h"
#include "model/model.h"
#include "ojson/ojson.h"
#include "routes/routes.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::store {

// The start values of a record read from a file; normalize() turns them into the defaults.
struct Settings {
  std::string Mode;
  bool KillSwitch = false;
  bool Autostart = false;
  bool AutoConnect = false;
  bool CloseToTray = true;
  std::string CheckURL;
  std::string DNSOverride;
  std::string HWID;
  std::string SelectedKey;
  std::string PingOnStart;
  bool AutoPingOnStart = true;
  std::string ReconnectPriority;
  int64_t PriorityRev = 0;
  int64_t SocksPort = 0;
  int64_t HTTPPort = 0;
  bool WasConnected = false;
  bool NoSystemDNSMix = false;
  bool ResolveExitOnPing = false;
  std::vector<std::string> Collapsed;
  bool NoNotifications = false;
  bool NoUsageStats = false;
  std::string Theme;
  bool BalancerDebug = false;
  bool BalancerNotify = false;
  int64_t SubRefreshHours = 0;
  bool TrayHintShown = false;
  bool ShowTech = false;
  std::string SplitMode;
  std::vector<std::string> SplitApps;
  std::map<std::string, std::string> SplitLabels;
  std::map<std::string, std::string> SplitIcons;
  std::map<std::string, std::string> SplitPaths;
  routes::Config Routes;
  int64_t RouteDefaultsRev = 0;
  std::string SkippedVersion;

  bool operator==(const Settings&) const = default;
};

// The JSON form: members in field order, "theme" left out when empty, empty lists and maps null.
ojson::Value ToJson(const Settings& s);
// Reads the members over the start values (names without regard to letter case, absent or null
// members kept, a mistyped member fails).
Result<Settings> SettingsFromJson(const ojson::Value& v);
// Repairs values outside their sets, runs the one-time migrations and normalises the routing
// choice; ports of 0 or below become the edition's.
void normalize(Settings& s, const brand::Passport& edition);

// What the store does with files. The real one works on the file system (WriteAtomic for
// saves); tests give their own to make reads and writes fail.
class Files {
 public:
  enum class Outcome { Read, Missing, Failed };
  struct ReadResult {
    Outcome outcome = Outcome::Missing;
    std::string bytes;
    std::optional<Error> error;  // for Failed
  };

  virtual ~Files() = default;
  virtual ReadResult Read(const std::string& path) = 0;
  // Replaces the file atomically (mode 0600).
  virtual Status Write(const std::string& path, std::string_view bytes) = 0;
  // The same with the content made piece by piece (appdir::Pieces), so that a large one is
  // never held whole; by default the pieces are joined and written.
  virtual Status WritePieces(const std::string& path, const appdir::Pieces& next);
  // Moves the file (or whatever stands there) to the new name, replacing what that holds.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual void Pause(std::chrono::milliseconds d) = 0;

  // Other processes (the watcher, a restore run) keep the same file. A save reads, changes and
  // writes it while it holds them off, and reads it again first when one of them wrote it since.
  class Hold {
   public:
    virtual ~Hold() = default;
  };
  // The version of the file that a read or a write left the store with.
  class Seen {
   public:
    virtual ~Seen() = default;
    // False once another process has written the file (or it has come or gone).
    virtual bool Current() const = 0;
  };
  // Waits until no other process holds the file and holds it until the result goes; create makes
  // the missing folder first. Null when there is nothing to hold (the default: files that no
  // other process uses).
  virtual std::unique_ptr<Hold> Exclusive(const std::string& path, bool create);
  // Null when it cannot be told (the default): the file is then taken as unchanged.
  virtual std::unique_ptr<Seen> Look(const std::string& path);
  // Removes the temporary copies that saves ended halfway (a killed process) left beside the
  // file; called while holding it.
  virtual void RemoveLeftovers(const std::string& path);
};
std::shared_ptr<Files> SystemFiles();

// Called with every failure to save (and with a file that could not be read at open), outside
// the store's lock; the engine writes it to its log.
using ErrorHook = std::function<void(const Error&)>;

struct Options {
  std::string path;                          // empty: "state.json" in the data folder
  const brand::Passport* edition = nullptr;  // null: the edition in force
  std::shared_ptr<Files> files;              // null: SystemFiles()
  ErrorHook onError;
};

struct Contents;  // what the file holds (contents.h)

class Store {
 public:
  // Never fails: a missing file gives the defaults; a file that does not decode or cannot be
  // read is set aside as "state.json.broken"; one that cannot even be set aside is never
  // written over in this run.
  static std::unique_ptr<Store> Open();
  static std::unique_ptr<Store> Open(Options options);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  store::Settings Settings() const;
  // Runs the change on the stored settings (under the locks: keep it short and do not call the
  // store from it), normalises, saves and returns a copy. The outcome of the save goes to
  // `saved` when given, and a failure to the error hook; a change that could not be saved stays
  // in memory and is written with the next change.
  store::Settings UpdateSettings(const std::function<void(store::Settings&)>& change,
                                 Status* saved = nullptr);

  std::vector<model::Subscription> Subscriptions() const;
  // The stored records themselves, without copying their servers. A record is never changed once
  // stored: a change puts a new one in its place, so what was handed out keeps what it held.
  using Record = std::shared_ptr<const model::Subscription>;
  std::vector<Record> Records() const;
  // The record that Subscription(url) copies; null when there is none.
  Record RecordOf(std::string_view url) const;
  // The first subscription whose address equals the text exactly. Addresses are held as the
  // file gives them back, bytes that are not UTF-8 as U+FFFD: a text with such bytes finds the
  // subscription stored under it, here and in the calls below.
  std::optional<model::Subscription> Subscription(std::string_view url) const;
  // Replaces the subscription with the same address in place (keeping its first-added time) or
  // appends it; saves. Its texts are kept as the file will give them back. stored, when given, is
  // called once the memory holds the record, before the save: readers see the record from then
  // on while it is written. It runs under the save lock, so it may read the store but not change
  // it.
  Status Upsert(model::Subscription sub, int64_t nowMillis,
                const std::function<void()>& stored = nullptr);
  // Removes every subscription with the address; saves even when none matched.
  Status Remove(std::string_view url);
  // Swaps the first subscription with the address with the one delta places away; nothing
  // happens, and nothing is saved, when either position is missing.
  Status Move(std::string_view url, int64_t delta);
  // Writes the content again when the last save failed (at shutdown, say).
  Status Flush();

  void SetErrorHook(ErrorHook hook);
  const std::string& Path() const { return path_; }

 private:
  Store(std::string path, const brand::Passport& edition, std::shared_ptr<Files> files,
        ErrorHook hook);
  // A change whose save failed, to be made again over what another process saved meanwhile.
  struct Pending;
  // Changes the memory and tells whether anything changed (and is to be saved).
  using Change = std::function<bool()>;

  void load();
  std::optional<Contents> readIn(std::vector<Error>& notes);
  void adopt(Contents&& in);
  struct Kept;
  const Kept* findLocked(std::string_view url) const;
  void upsertLocked(model::Subscription sub, int64_t nowMillis);
  void removeLocked(std::string_view url);
  bool moveLocked(std::string_view url, int64_t delta);
  void replay(const Pending& change);
  void setAside(const Error& reason);
  void catchUp(std::vector<Error>& notes);
  Status commit(const Change& change, const std::function<Pending()>& unsaved,
                const std::function<void()>& stored = nullptr);
  Status save();
  // Takes the file's version as it is now.
  void look();
  void report(const Status& st) const;

  // What each guards is told below; their order at the top.
  std::mutex saveMu_;
  mutable std::mutex mu_;
  const std::string path_;
  const brand::Passport& edition_;
  const std::shared_ptr<Files> files_;
  ErrorHook hook_;  // under mu_
  // A subscription as the store shares it. Its text is made anew at every save, one record at a
  // time, and not kept: the texts of every record would hold as much memory again as the records.
  struct Kept {
    Record sub;
  };

  // The memory: changed under both locks, read under either.
  store::Settings settings_;
  std::vector<Kept> subs_;
  // The file's side, under saveMu_.
  bool dirty_ = false;                 // the memory holds changes the file lacks
  std::optional<Error> withheld_;      // the file could not be read nor set aside
  std::unique_ptr<Files::Seen> seen_;  // the version of the file the memory last matched
  std::vector<Pending> pending_;       // changes made since, in order, that the file lacks
  // Lets go of the versions seen before; last, so that it is joined before anything else goes.
  TaskGroup releases_;
};

}  // namespace tw::store
