/*
 * Works out the base folders from the Account passed in. The data and config folders share one
 * fallback chain: the variable, the home folder, then Homeless. The system data folders come from
 * their own variable or a fixed default.
 */
#include "appdir/xdg.h"

#include "util/text.h"

namespace tw::appdir {
namespace {

std::string absoluteEnv(const Account& a, std::string_view name) {
  // A relative value reads as empty, just like an unset one, so callers test for emptiness alone.
  auto v = a.env(name);
  return v && !v->empty() && (*v)[0] == '/' ? *v : std::string();
}

// The XDG variable, else the home folder joined with its default, else Homeless.
std::string baseFolder(const Account& a, std::string_view variable, std::string_view inHome) {
  if (auto v = absoluteEnv(a, variable); !v.empty()) return v;
  // Plain concatenation: inHome must bring its own leading slash.
  if (auto home = Home(a); !home.empty()) return home + std::string(inHome);
  return Homeless(a);
}

}  // namespace

std::string Home(const Account& a) {
  if (auto home = absoluteEnv(a, "HOME"); !home.empty()) return home;
  std::string home = a.accountHome ? a.accountHome() : std::string();
  return !home.empty() && home[0] == '/' ? home : std::string();
}

std::string Homeless(const Account& a) {
  if (a.root) return "/var/lib";
  std::string tmp = absoluteEnv(a, "TMPDIR");
  // User 1000 with no usable TMPDIR gets "/tmp/tarnwick-1000", for data and config alike.
  return (tmp.empty() ? std::string("/tmp") : tmp) + "/tarnwick-" + std::to_string(a.uid);
}

std::string DataHome(const Account& a) {
  return baseFolder(a, "XDG_DATA_HOME", "/.local/share");
}

std::string ConfigHome(const Account& a) {
  return baseFolder(a, "XDG_CONFIG_HOME", "/.config");
}

std::vector<std::string> DataDirs(const Account& a) {
  auto v = a.env("XDG_DATA_DIRS");
  std::vector<std::string> out;
  // The default stands in for an unset or empty variable only; a list of nothing but relative
  // entries gives an empty result.
  for (const auto& d : split(v && !v->empty() ? *v : "/usr/local/share:/usr/share", ":"))
    if (!d.empty() && d[0] == '/') out.push_back(d);
  return out;
}

}  // namespace tw::appdir
