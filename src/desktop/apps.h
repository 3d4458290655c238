// The programs that run now, each with a readable title and its icon, for choosing programs for
// split tunnelling. Titles and icons come from the programs' desktop entries (Name and Icon) and
// the icon theme; a program without an entry has neither.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.h"

namespace tw::desktop {

// One program as the interface shows it (JSON keys "name", "path", "title", "icon").
struct RunningApp {
  std::string Name;   // the executable's file name
  std::string Path;   // its full path
  std::string Title;  // the desktop entry's name, trimmed; empty without an entry
  std::string Icon;   // "data:image/png;base64,..." or empty without a usable icon
  bool operator==(const RunningApp&) const = default;
};

// One running process and the executable it runs.
struct ProcessImage {
  int pid = 0;
  uid_t uid = 0;
  std::string path;
  int ppid = 0;  // the process that started it
};

// The processes of the machine that can be read; an error when /proc cannot be listed.
Result<std::vector<ProcessImage>> listProcesses();

// Executables of the operating system itself, left out of the list: its services and the
// helpers of its libraries (the web engine's processes that any program may start).
bool systemExecutable(std::string_view path);
// The executables to list: the user's processes, one per file name compared without case (the
// first process found wins). Left out: system executables, programs that run from no file (a
// memory file), and the program itself (the process `self`, every process it started, such as
// its web view's helpers and its core, and other copies of its executable).
std::vector<std::string> pickExecutables(const std::vector<ProcessImage>& processes, uid_t user,
                                         int self = 0);
// By lower-cased title, or name when the title is empty, in byte order.
void sortApps(std::vector<RunningApp>& apps);

// The desktop entries of the installed applications, by the executable they start.
class EntryIndex {
 public:
  struct Entry {
    std::string name;  // Name in the user's language
    std::string icon;  // Icon: a theme name or an absolute path
  };
  // The "applications" folders of $XDG_DATA_HOME and $XDG_DATA_DIRS, in that precedence.
  static std::shared_ptr<const EntryIndex> load();
  static std::shared_ptr<const EntryIndex> fromFolders(const std::vector<std::string>& folders);
  // The entry whose program resolves to the path, else one whose program has the same file name.
  const Entry* forExecutable(const std::string& path) const;

 private:
  std::unordered_map<std::string, Entry> byPath_;
  std::unordered_map<std::string, Entry> byFileName_;
};

// The icon file for an entry's Icon value: an absolute PNG path as it is, else the theme's
// PNGs of up to 64 pixels (hicolor, then the pixmaps folders) under the given data folders.
std::vector<std::string> iconCandidates(std::string_view icon,
                                        const std::vector<std::string>& dataFolders);
// A PNG file of 1 to 64 pixels each way as a data address; empty for anything else.
std::string pngFileDataUrl(const std::string& file);
// RGBA pixels as a PNG data address. A picture whose every alpha is 0 (no alpha channel at all)
// is made opaque. Empty when the picture cannot be encoded.
std::string rgbaDataUrl(std::vector<uint8_t> rgba, uint32_t width, uint32_t height);

// Title and icon of one executable (for a program the user picks by hand).
std::string AppTitle(const std::string& path);
std::string AppIcon(const std::string& path);

// The list of running programs with a cache of descriptions (one per application).
class AppList {
 public:
  // The running programs, sorted; empty when the process list cannot be read.
  std::vector<RunningApp> RunningApps();
  // The description of one executable, from the cache or made now.
  RunningApp describe(const std::string& path);
  size_t cacheSize() const;

  // More entries than this empty the cache before the next one is stored.
  static constexpr size_t kCacheLimit = 400;

 private:
  RunningApp describeWith(const std::string& path, std::shared_ptr<const EntryIndex>& index);
  mutable std::mutex mu_;
  std::unordered_map<std::string, RunningApp> cache_;
};

}  // namespace tw::desktop
