/*
 * Matches executables to desktop entries and turns each match into a title and an icon held in a
 * PNG data address. EntryIndex reads the .desktop files folder by folder into two maps, and a path
 * is looked up by resolved program first, then by file name. The entry's Icon value becomes an
 * ordered list of candidate files, and the first that decodes within the size limit is encoded
 * again. pickExecutables narrows a process list on its own, without reading entries. AppList keeps
 * finished descriptions in a cache under its mutex, and loads an index only on a miss.
 */
#include "desktop/apps.h"

#include <glib.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <unordered_map>

#include "appdir/xdg.h"
#include "util/base64.h"
#include "util/text.h"

namespace tw::desktop {
namespace fs = std::filesystem;

namespace {

// Checked before the pixel buffer is allocated, so an RGBA icon takes at most 64 * 64 * 4 = 16384
// bytes.
constexpr uint32_t kMaxIconSide = 64;

std::string fileName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Programs that start other programs: an entry that runs one of them says nothing about the
// process that runs it.
bool launcher(std::string_view name) {
  static const std::set<std::string_view> kLaunchers = {
      "flatpak", "snap", "sh",   "bash",       "dash",     "env",  "python", "python3", "perl",
      "java",    "mono", "wine", "gtk-launch", "xdg-open", "sudo", "pkexec", "gjs"};
  return kLaunchers.count(name) > 0;
}

std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path && *path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    // Relative and empty parts would depend on the current folder, and resolveProgram accepts only
    // absolute results.
    if (dir.empty() || dir[0] != '/') continue;
    std::error_code ec;
    fs::path candidate = fs::path(dir) / name;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return {};
}

// The program an Exec line starts, as written (after "env" and its settings).
std::string execProgram(const std::string& exec) {
  gchar** argv = nullptr;
  // An empty line or an unclosed quote fails here with nothing allocated; the empty result lets
  // readEntry try TryExec.
  if (!g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) return {};
  std::string program;
  bool afterEnv = false;
  for (gchar** a = argv; *a; ++a) {
    std::string arg = *a;
    // For "env LANG=C foo %U" the first word sets afterEnv, "LANG=C" is skipped and "foo" is the
    // program.
    if (afterEnv && (contains(arg, "=") || startsWith(arg, "-"))) continue;
    if (fileName(arg) == "env" && !afterEnv) {
      afterEnv = true;
      continue;
    }
    program = arg;
    break;
  }
  g_strfreev(argv);
  return program;
}

// The file the program name leads to, with symbolic links resolved.
std::string resolveProgram(const std::string& program) {
  std::string path = contains(program, "/") ? program : findInPath(program);
  // A relative name with a slash, or one not found in PATH, resolves to nothing; such an entry can
  // be found by file name only.
  if (path.empty() || path[0] != '/') return {};
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  // When the file cannot be resolved, for instance because it is missing, the path is kept as
  // written.
  return ec ? path : canonical.string();
}

// Both spellings are kept because both are indexed: if /usr/bin/foo links to /opt/foo/foo-bin, the
// entry is found under "foo" and "foo-bin".
struct Found {
  std::string program;  // as written
  std::string resolved;
  EntryIndex::Entry entry;
  bool shown = true;
};

// Gives nothing for a file that does not load, is not an application, is hidden, names no program
// or starts a launcher. All these cases fall through to the single free of the key file.
std::optional<Found> readEntry(const std::string& file) {
  GKeyFile* kf = g_key_file_new();
  std::optional<Found> out;
  const char* g = "Desktop Entry";
  if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    auto str = [&](const char* key) {
      // A missing key comes back as null and is treated like an empty value.
      gchar* v = g_key_file_get_string(kf, g, key, nullptr);
      std::string s = v ? v : "";
      g_free(v);
      return s;
    };
    auto flag = [&](const char* key) { return str(key) == "true"; };
    if (str("Type") == "Application" && !flag("Hidden")) {
      std::string program = execProgram(str("Exec"));
      if (program.empty()) program = str("TryExec");
      if (!program.empty() && !launcher(fileName(program))) {
        Found f;
        f.program = program;
        f.resolved = resolveProgram(program);
        gchar* name = g_key_file_get_locale_string(kf, g, "Name", nullptr, nullptr);
        f.entry.name = trim(name ? name : "");
        g_free(name);
        f.entry.icon = trim(str("Icon"));
        // A NoDisplay entry is still returned; fromFolders ranks it after the shown ones.
        f.shown = !flag("NoDisplay");
        out = std::move(f);
      }
    }
  }
  g_key_file_free(kf);
  return out;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  // The size test comes first, since otherwise the subtraction would wrap and substr would throw.
  return s.size() >= suffix.size() && equalsFoldAscii(s.substr(s.size() - suffix.size()), suffix);
}

// Owns libpng's read or write state, so every early return releases it. Copying is off because two
// copies would free the same state. libpng needs the structure zeroed and its version set before
// the first call.
struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

}  // namespace

bool systemExecutable(std::string_view path) {
  for (std::string_view prefix :
       {"/usr/lib/systemd/", "/lib/systemd/", "/usr/libexec/", "/usr/sbin/", "/sbin/"}) {
    if (startsWith(path, prefix)) return true;
  }
  // Under /usr/lib/ only the web engine's folders count, so /usr/lib/firefox/firefox stays a user
  // program.
  return startsWith(path, "/usr/lib/") &&
         (contains(path, "/webkit2gtk-") || contains(path, "/webkitgtk-"));
}

namespace {

// A process whose executable is a memory file ("/memfd:name") runs no program a user could
// choose, and no rule could name it by path.
bool runsFromFile(std::string_view path) {
  return startsWith(path, "/") && !startsWith(fileName(path), "memfd:");
}

// The process `self` and every process below it.
std::set<int> ownProcesses(const std::vector<ProcessImage>& processes, int self) {
  std::set<int> own;
  // With the default self of 0 no process counts as own.
  if (self <= 0) return own;
  std::unordered_map<int, int> parent;
  for (const auto& p : processes) parent[p.pid] = p.ppid;
  for (const auto& p : processes) {
    // The walk is bounded: the parents are read one by one and may form a loop as pids recycle.
    int at = p.pid;
    for (size_t step = 0; at > 0 && step <= processes.size(); ++step) {
      if (at == self) {
        own.insert(p.pid);
        break;
      }
      auto it = parent.find(at);
      // A parent outside the list ends the climb. With self 100, a process 300 whose parent 200
      // was started by 100 is reached as 300, 200, 100 and is own.
      if (it == parent.end()) break;
      at = it->second;
    }
  }
  return own;
}

}  // namespace

std::vector<std::string> pickExecutables(const std::vector<ProcessImage>& processes, uid_t user,
                                         int self) {
  const std::set<int> own = ownProcesses(processes, self);
  // The path of self also catches copies of the program that were started separately and so are
  // not below it.
  std::set<std::string> ownPaths;
  for (const auto& p : processes) {
    if (p.pid == self) ownPaths.insert(p.path);
  }
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& p : processes) {
    if (p.uid != user || !runsFromFile(p.path) || systemExecutable(p.path)) continue;
    if (own.count(p.pid) || ownPaths.count(p.path)) continue;
    // The name is claimed only after the filters above, so a process left out cannot hide a later
    // one of the same name. /opt/a/Foo followed by /usr/bin/foo gives only the first.
    if (!taken.insert(toLower(fileName(p.path))).second) continue;
    out.push_back(p.path);
  }
  return out;
}

void sortApps(std::vector<RunningApp>& apps) {
  auto key = [](const RunningApp& a) { return toLower(a.Title.empty() ? a.Name : a.Title); };
  std::sort(apps.begin(), apps.end(),
            [&](const RunningApp& a, const RunningApp& b) { return key(a) < key(b); });
}

std::shared_ptr<const EntryIndex> EntryIndex::load() {
  // The user's folder must come first, because fromFolders lets the earlier folder win.
  std::vector<std::string> folders{appdir::DataHome() + "/applications"};
  for (const auto& d : appdir::DataDirs()) folders.push_back(d + "/applications");
  return fromFolders(folders);
}

std::shared_ptr<const EntryIndex> EntryIndex::fromFolders(const std::vector<std::string>& folders) {
  auto index = std::make_shared<EntryIndex>();
  std::set<std::string> ids;  // an entry of an earlier folder hides one with the same id
  std::vector<Found> found;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    // A folder that cannot be opened leaves ec set and is passed over; a failing step ends only
    // that folder.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      // The id joins subfolders with dashes: kde/foo.desktop becomes "kde-foo.desktop".
      std::string id = replaceAll(fs::relative(it->path(), folder, ec).string(), "/", "-");
      // The id is taken before the entry is read, so a Hidden entry in the user's folder also
      // masks the system's entry with that id.
      if (!ids.insert(id).second) continue;
      if (auto f = readEntry(it->path().string())) found.push_back(std::move(*f));
    }
  }
  // Entries shown in menus describe a program better than helper entries.
  std::stable_partition(found.begin(), found.end(), [](const Found& f) { return f.shown; });
  // emplace keeps what is already stored, so the order of found decides: shown entries first, and
  // folder precedence within each group, which the stable partition preserves.
  for (const auto& f : found) {
    if (!f.resolved.empty()) index->byPath_.emplace(f.resolved, f.entry);
    index->byFileName_.emplace(fileName(f.program), f.entry);
    if (!f.resolved.empty()) index->byFileName_.emplace(fileName(f.resolved), f.entry);
  }
  return index;
}

// The result points into the index's maps and lives only as long as the index; null when neither
// map matches.
const EntryIndex::Entry* EntryIndex::forExecutable(const std::string& path) const {
  if (auto it = byPath_.find(path); it != byPath_.end()) return &it->second;
  if (auto it = byFileName_.find(fileName(path)); it != byFileName_.end()) return &it->second;
  return nullptr;
}

std::vector<std::string> iconCandidates(std::string_view icon,
                                        const std::vector<std::string>& dataFolders) {
  if (icon.empty()) return {};
  if (icon[0] == '/') {
    if (endsWithFold(icon, ".png")) return {std::string(icon)};
    return {};
  }
  // A theme name is a bare file name; a relative path is not looked up.
  if (contains(icon, "/")) return {};
  std::string name(icon);
  for (std::string_view ext : {".png", ".svg", ".xpm"}) {
    // "foo.svg" becomes "foo" and is then sought as foo.png, since only PNG files are read. Dots
    // elsewhere, as in "org.foo.Bar", stay.
    if (endsWithFold(name, ext)) name.resize(name.size() - ext.size());
  }
  std::vector<std::string> out;
  // Size is the outer loop: 48x48 is tried in every data folder before 64x64 in the first.
  for (std::string_view size : {"48x48", "64x64", "32x32", "24x24", "22x22", "16x16"}) {
    for (const auto& folder : dataFolders) {
      out.push_back(folder + "/icons/hicolor/" + std::string(size) + "/apps/" + name + ".png");
    }
  }
  for (const auto& folder : dataFolders) out.push_back(folder + "/pixmaps/" + name + ".png");
  return out;
}

std::string rgbaDataUrl(std::vector<uint8_t> rgba, uint32_t width, uint32_t height) {
  // Widening to size_t before multiplying keeps the product from wrapping in 32 bits; a buffer of
  // the wrong length would be read past its end below.
  if (width == 0 || height == 0 || rgba.size() != size_t(width) * height * 4) return {};
  bool anyAlpha = false;
  for (size_t i = 3; i < rgba.size() && !anyAlpha; i += 4) anyAlpha = rgba[i] != 0;
  if (!anyAlpha) {
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  }
  PngImage png;
  png.image.width = width;
  png.image.height = height;
  png.image.format = PNG_FORMAT_RGBA;
  // The encoder runs twice: with no buffer it only reports the size needed, then it fills a buffer
  // of that size. The final resize keeps just the bytes written.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png.image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    return {};
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&png.image, bytes.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return {};
  }
  bytes.resize(size);
  return "data:image/png;base64," + base64::encode(bytes);
}

std::string pngFileDataUrl(const std::string& file) {
  PngImage png;
  if (!png_image_begin_read_from_file(&png.image, file.c_str())) return {};
  uint32_t w = png.image.width, h = png.image.height;
  if (w < 1 || h < 1 || w > kMaxIconSide || h > kMaxIconSide) return {};
  // Set after the header is read and before the buffer is sized: it makes libpng convert any PNG
  // to four 8-bit channels, and PNG_IMAGE_SIZE is computed from it.
  png.image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(png.image));
  if (!png_image_finish_read(&png.image, nullptr, rgba.data(), 0, nullptr)) return {};
  return rgbaDataUrl(std::move(rgba), w, h);
}

namespace {

std::vector<std::string> iconFolders() {
  std::vector<std::string> folders{appdir::DataHome()};
  for (const auto& d : appdir::DataDirs()) folders.push_back(d);
  return folders;
}

// A candidate that exists but is too large or does not decode is passed over, and the next one is
// tried.
std::string iconFor(const EntryIndex::Entry* entry) {
  if (!entry) return {};
  for (const auto& file : iconCandidates(entry->icon, iconFolders())) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    if (auto url = pngFileDataUrl(file); !url.empty()) return url;
  }
  return {};
}

}  // namespace

// The entry points into its index, so the index is held for as long as the entry is read.
std::string AppTitle(const std::string& path) {
  const auto index = EntryIndex::load();
  const auto* e = index->forExecutable(path);
  return e ? e->name : std::string();
}

std::string AppIcon(const std::string& path) {
  if (path.empty()) return {};
  const auto index = EntryIndex::load();
  return iconFor(index->forExecutable(path));
}

RunningApp AppList::describe(const std::string& path) {
  // Starts null, so a cached path costs no reading of desktop entries.
  std::shared_ptr<const EntryIndex> index;
  return describeWith(path, index);
}

// The index is passed by reference and filled on the first miss, so a caller that describes
// several paths with one variable loads it once.
RunningApp AppList::describeWith(const std::string& path,
                                 std::shared_ptr<const EntryIndex>& index) {
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(path); it != cache_.end()) return it->second;
  }
  // The slow part runs outside the lock; two callers that miss at once both build, the later
  // store wins.
  if (!index) index = EntryIndex::load();
  const auto* entry = index->forExecutable(path);
  // Name and icon are copied, so the description does not depend on the index. A program without
  // an entry is cached as well, with both empty.
  RunningApp app{fileName(path), path, entry ? entry->name : "", iconFor(entry)};
  std::lock_guard lock(mu_);
  // The test precedes the store, so the cache can reach 401 entries; the next store empties it and
  // leaves one.
  if (cache_.size() > kCacheLimit) cache_.clear();
  cache_[path] = app;
  return app;
}

size_t AppList::cacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

}  // namespace tw::desktop
