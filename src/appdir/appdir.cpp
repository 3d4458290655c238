#include "appdir/appdir.h"

#include <cstdlib>
#include <filesystem>

#include "appdir/xdg.h"
#include "brand/brand.h"

namespace tw::appdir {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string Dir() {
  if (std::string forced = env("TARNWICK_DATA_DIR"); !forced.empty()) return forced;
  return clean(fs::path(DataHome()) / brand::Current().DataDir);
}

Result<std::string> CheckedDir() {
  std::string dir = clean(fs::path(Dir()));
  TW_TRY(EnsureDir(dir));
  auto fd = OpenTrusted(dir);
  if (!fd) return fd.error();
  return dir;
}

std::string Sub(std::string_view name) {
  std::string path = clean(fs::path(Dir()) / fs::path(name));
  if (!CheckedDir()) return path;
  // Only this user (or root) can write in a checked data folder, yet a link there would still
  // lead every record written below it to wherever it points.
  std::error_code ec;
  if (fs::is_symlink(path, ec)) fs::remove(path, ec);
  (void)EnsureDir(path);
  return path;
}

}  // namespace tw::appdir
