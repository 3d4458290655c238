// The core folder: the proxy core and its geo databases that the program carries gzip-compressed
// inside itself, unpacked before a core starts, checked against the carried copies, and the geo
// databases refreshed from mirrors through a connection.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "util/context.h"
#include "util/http.h"
#include "util/result.h"

namespace tw::core {

// File names inside the core folder.
inline constexpr std::string_view kExeName = "xray";
inline constexpr std::string_view kGeoIP = "geoip.dat";
inline constexpr std::string_view kGeoSite = "geosite.dat";
inline constexpr std::string_view kVersionFile = "core.version";
inline constexpr std::string_view kGeoStamp = "geo.updated";

// Carried names: "bin/<file>.gz" for each file above, and the version text "bin/.version".
inline constexpr std::string_view kCarriedExe = "bin/xray.gz";
inline constexpr std::string_view kCarriedVersion = "bin/.version";

// Below these sizes an unpacked file counts as missing. A carried file that is itself smaller
// (the compatibility core and its small geo files) lowers its own limit to its size.
inline constexpr uint64_t kMinExeSize = 1048576;
inline constexpr uint64_t kMinGeoSize = 100000;

// Read-only carried files by carried name.
class Bundle {
 public:
  virtual ~Bundle() = default;
  virtual std::optional<std::string_view> file(std::string_view name) const = 0;
  // Variables of this program's environment that its cores get too; the carried bundle names
  // none. Tests name the settings of their own stand-ins here.
  virtual std::vector<std::string> passedOn() const { return {}; }
  // Executables, by full path, that the carried core becomes once started (the compatibility
  // core's launcher becomes v2ray); what is let through for the core must name them too.
  virtual std::vector<std::string> becomes() const { return {}; }
};

// A bundle kept in memory; add() stores the bytes as given (gzip for the ".gz" names).
class MemoryBundle : public Bundle {
 public:
  void add(std::string name, std::string bytes) { files_[std::move(name)] = std::move(bytes); }
  std::optional<std::string_view> file(std::string_view name) const override;
  void passOn(std::string variable) { passedOn_.push_back(std::move(variable)); }
  std::vector<std::string> passedOn() const override { return passedOn_; }
  void addBecomes(std::string path) { becomes_.push_back(std::move(path)); }
  std::vector<std::string> becomes() const override { return becomes_; }

 private:
  std::map<std::string, std::string, std::less<>> files_;
  std::vector<std::string> passedOn_;
  std::vector<std::string> becomes_;
};

// The files built into the program (library tw_core_bundle).
const Bundle& EmbeddedBundle();

// Where the geo databases are downloaded from: each base address followed by the file name,
// tried in order.
std::vector<std::string> DefaultGeoMirrors();

// The core folder opened (and, for a root process, checked) with the carried files in place,
// and the core opened for running: a start works from these descriptors and never looks the
// paths up again.
struct ReadyCore {
  Folder folder;
  UniqueFd exe;
  // The core's whole environment: its geo folder and what the bundle passes on, nothing else of
  // this program's. A variable of its own (a folder of configuration files to merge in, an older
  // protocol header) would change what the core runs past every check of its configuration.
  std::vector<std::pair<std::string, std::string>> env;
};

class Files {
 public:
  // dir is the core folder (the data folder's "core"); the bundle must outlive this object.
  Files(std::string dir, const Bundle& bundle,
        std::vector<std::string> geoMirrors = DefaultGeoMirrors());
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // The core folder, created (0700) when missing.
  const std::string& Dir() const;
  std::string ExePath() const;
  // Every executable the core runs as: ExePath first, then what it becomes (Bundle::becomes).
  std::vector<std::string> Executables() const;
  // The carried version text, trimmed; empty when the program carries no core.
  std::string BundledVersion() const;

  // Makes sure the folder holds the carried core (unpacked again when its version stamp
  // differs or the file is short) and both geo files (unpacked only when missing or short).
  Status EnsureExtracted();
  // EnsureExtracted, then the folder and the core as they were checked and filled.
  Result<ReadyCore> Prepare();
  // Forces the core to be unpacked again.
  Status ReExtract();
  // One report line for the core: its size and whether its SHA-256 matches the carried one.
  std::vector<std::string> Integrity() const;

  // The geo stamp is missing or more than 7 days old.
  bool GeoStale() const;
  // Downloads both geo files anew when they are stale, through the client (which decides the
  // route and time-outs and should follow redirects); a concurrent call returns at once.
  // report receives one text per notable outcome.
  void RefreshGeo(const Context& ctx, const http::Client& client,
                  const std::function<void(const std::string&)>& report);

 private:
  std::string path(std::string_view name) const;
  // The core folder, created when missing, opened and checked for a root process.
  Result<Folder> open() const;
  Status ensureLocked(const Folder& folder);
  bool downloadGeo(const Context& ctx, const http::Client& client, const Folder& folder,
                   std::string_view name);

  std::string dir_;
  const Bundle& bundle_;
  std::vector<std::string> mirrors_;
  std::mutex unpackMu_;
  std::mutex geoMu_;
};

}  // namespace tw::core
