/*
 * Builds desktop entries in memory as GLib key files and stores them under the user's config and
 * data folders. An Identity supplies the names and the executable path, and the writers and the
 * autostart check derive paths and commands from it through the same helpers, so a stored Exec can
 * be compared with a freshly built one. Entries are replaced whole when a byte differs, while
 * mimeapps.list is loaded, changed at one key and written back.
 */
#include "desktop/entries.h"

#include "desktop/entries_internal.h"

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "appdir/appdir.h"
#include "appdir/xdg.h"
#include "brand/brand.h"
#include "desktop/process.h"
#include "desktop/texts.h"
#include "util/file.h"

namespace tw::desktop {
namespace {

constexpr const char* kGroup = "Desktop Entry";

struct KeyFileFree {
  void operator()(GKeyFile* kf) const { g_key_file_free(kf); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

KeyFile newKeyFile() {
  return KeyFile(g_key_file_new());
}

std::string keyFileText(GKeyFile* kf) {
  gsize n = 0;
  gchar* data = g_key_file_to_data(kf, &n, nullptr);
  std::string text(data ? data : "", n);
  g_free(data);
  return text;
}

// A desktop entry of an application with the keys in the given order.
std::string applicationEntry(const std::vector<std::pair<const char*, std::string>>& keys) {
  auto kf = newKeyFile();
  g_key_file_set_string(kf.get(), kGroup, "Type", "Application");
  // The keys are written in the order given, so equal input gives equal bytes, which the
  // comparison in writeIfChanged relies on.
  for (const auto& [key, value] : keys) g_key_file_set_string(kf.get(), kGroup, key, value.c_str());
  return keyFileText(kf.get());
}

// Leaves a file that already holds the bytes alone, so starts that change nothing write nothing.
Status writeIfChanged(const std::string& path, const std::string& bytes) {
  // A file that can't be read gives no value, which equals no text, so it is written.
  if (tryReadFile(path) == bytes) return okStatus();
  return appdir::WriteAtomic(path, bytes);
}

Status removeFile(const std::string& path) {
  std::error_code ec;
  // Removing a missing file leaves ec clear, so it counts as success.
  std::filesystem::remove(path, ec);
  if (ec) return Error(texts::cannotRemove(path, ec.message()));
  return okStatus();
}

// Loads a key file; a missing file gives an empty one, an unreadable one an error.
Result<KeyFile> loadKeyFile(const std::string& path, GKeyFileFlags flags) {
  auto kf = newKeyFile();
  GError* err = nullptr;
  if (!g_key_file_load_from_file(kf.get(), path.c_str(), flags, &err)) {
    // Only a missing file may pass as empty: the caller writes the result back, so treating
    // another failure as empty would wipe what the file held.
    bool missing = g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    std::string text = err ? err->message : "";
    g_clear_error(&err);
    if (!missing) return Error(texts::fileUnreadable(path, text));
  }
  return kf;
}

std::optional<std::string> entryString(GKeyFile* kf, const char* key) {
  gchar* v = g_key_file_get_string(kf, kGroup, key, nullptr);
  if (!v) return std::nullopt;
  std::string s(v);
  g_free(v);
  return s;
}

// Desktops switch an autostart entry off with either key, without removing the file.
bool switchedOff(GKeyFile* kf) {
  auto hidden = entryString(kf, "Hidden");
  auto enabled = entryString(kf, "X-GNOME-Autostart-enabled");
  // An absent key equals neither text, so an entry with neither key counts as on.
  return hidden == "true" || enabled == "false";
}

}  // namespace

Identity Identity::Current() {
  const auto& p = brand::Current();
  // The values fill Identity by position; its fields are all strings, so a swapped pair would
  // still compile.
  return {p.Name, p.RunValue, p.Scheme, exePath()};
}

std::string autostartPath(std::string_view entryName) {
  return appdir::ConfigHome() + "/autostart/" + std::string(entryName) + ".desktop";
}

std::string schemeDesktopId(const Identity& id) {
  return id.scheme + "-link.desktop";
}

std::string schemeEntryPath(const Identity& id) {
  return appdir::DataHome() + "/applications/" + schemeDesktopId(id);
}

std::string mimeappsPath() {
  return appdir::ConfigHome() + "/mimeapps.list";
}

// For example, a$b 5% becomes "a\$b 5%%". GLib escapes the backslash once more when it stores the
// value and undoes that on reading, so callers compare the form returned here.
std::string execQuote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string execLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    // An empty argument is still quoted as "", so it keeps its place and the line is non-empty
    // after the first argument.
    if (!line.empty()) line.push_back(' ');
    line += execQuote(a);
  }
  return line;
}

std::string autostartCommand(const Identity& id) {
  return execQuote(id.exe) + " --autostart";
}

Status SetAutostart(const Identity& id, bool on) {
  std::string path = autostartPath(id.runValue);
  // Switching off comes before the check of the executable's path, so it works even when that path
  // is unknown.
  if (!on) {
    auto st = removeFile(path);
    if (!st) return st.error().wrap(texts::kAutostart);
    return okStatus();
  }
  if (id.exe.empty()) return Error(texts::under(texts::kAutostart, texts::kNoExePath));
  auto entry = applicationEntry({{"Name", id.name},
                                 {"Exec", autostartCommand(id)},
                                 {"Terminal", "false"},
                                 {"NoDisplay", "true"},
                                 {"X-GNOME-Autostart-enabled", "true"}});
  // An entry the desktop switched off, say with Hidden=true, differs from these bytes, so
  // switching on replaces it and clears that key.
  auto st = writeIfChanged(path, entry);
  if (!st) return st.error().wrap(texts::kAutostart);
  return okStatus();
}

Status SetAutostart(bool on) {
  return SetAutostart(Identity::Current(), on);
}

bool AutostartEnabled(const Identity& id) {
  if (id.exe.empty()) return false;
  auto kf = newKeyFile();
  if (!g_key_file_load_from_file(kf.get(), autostartPath(id.runValue).c_str(), G_KEY_FILE_NONE,
                                 nullptr)) {
    return false;
  }
  // The match is exact: once the executable has moved, the old entry reads as off until
  // SetAutostart writes the new path.
  return !switchedOff(kf.get()) && entryString(kf.get(), "Exec") == autostartCommand(id);
}

bool AutostartEnabled() {
  return AutostartEnabled(Identity::Current());
}

Status installSchemeHandler(const Identity& id) {
  if (id.exe.empty()) return Error(texts::under(texts::kSchemeLinks, texts::kNoExePath));
  // The %u stays outside execQuote, which would double it to %%u, and the link would not be passed
  // on.
  auto entry = applicationEntry({{"Name", id.name},
                                 {"Exec", execQuote(id.exe) + " %u"},
                                 {"Terminal", "false"},
                                 {"NoDisplay", "true"},
                                 {"MimeType", "x-scheme-handler/" + id.scheme + ";"}});
  // The entry goes first, so a failure here returns before mimeapps.list names a handler that was
  // not written.
  TW_TRY(writeIfChanged(schemeEntryPath(id), entry));

  // The user's other choices in the file stay as they are, comments included.
  std::string path = mimeappsPath();
  auto kf =
      loadKeyFile(path, GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS));
  if (!kf) return kf.error();
  std::string key = "x-scheme-handler/" + id.scheme;
  std::string want = schemeDesktopId(id);
  // Null when the group or key is absent, hence the test before the comparison below.
  gchar* current = g_key_file_get_string(kf->get(), "Default Applications", key.c_str(), nullptr);
  bool right = current && want == current;
  g_free(current);
  if (right) return okStatus();
  // Replaces the key's whole value and creates the group if needed; for a scheme "foo",
  // x-scheme-handler/foo is set to foo-link.desktop.
  g_key_file_set_string(kf->get(), "Default Applications", key.c_str(), want.c_str());
  return appdir::WriteAtomic(path, keyFileText(kf->get()));
}

void RegisterScheme(const Identity& id) {
  (void)installSchemeHandler(id);
}
void RegisterScheme() {
  RegisterScheme(Identity::Current());
}

// The name picks the file just as runValue does for SetAutostart, so using the same name for both
// would make them overwrite each other's entry.
void SetRunOnce(std::string_view name, const std::vector<std::string>& command) {
  std::string path = autostartPath(name);
  if (command.empty()) {
    (void)removeFile(path);
    return;
  }
  // Like a RunOnce value, the entry is gone before its command runs, whatever the command does.
  std::vector<std::string> argv{"/bin/sh", "-c", "rm -f -- \"$0\"; exec \"$@\"", path};
  // After sh -c and its script, the next argument becomes $0 and the rest "$@". The path must
  // therefore come right before the command: rm gets the path, and exec gets the program with its
  // arguments.
  argv.insert(argv.end(), command.begin(), command.end());
  auto entry = applicationEntry({{"Name", std::string(name)},
                                 {"Exec", execLine(argv)},
                                 {"Terminal", "false"},
                                 {"NoDisplay", "true"},
                                 {"X-GNOME-Autostart-enabled", "true"}});
  (void)writeIfChanged(path, entry);
}

}  // namespace tw::desktop
