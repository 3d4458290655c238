#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop/entries.h"
#include "desktop/xdg.h"
#include "util/text.h"

namespace tw::desktop {
namespace {

std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

}  // namespace

std::string homeDir() {
  if (auto home = absoluteEnv("HOME"); !home.empty()) return home;
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    return pw->pw_dir;
  }
  return {};
}

std::string configHome() {
  if (auto v = absoluteEnv("XDG_CONFIG_HOME"); !v.empty()) return v;
  return homeDir() + "/.config";
}

std::string dataHome() {
  if (auto v = absoluteEnv("XDG_DATA_HOME"); !v.empty()) return v;
  return homeDir() + "/.local/share";
}

std::vector<std::string> dataDirs() {
  std::vector<std::string> out;
  const char* v = std::getenv("XDG_DATA_DIRS");
  for (const auto& d : split(v && *v ? v : "/usr/local/share:/usr/share", ":")) {
    if (!d.empty() && d[0] == '/') out.push_back(d);
  }
  return out;
}

}  // namespace tw::desktop
