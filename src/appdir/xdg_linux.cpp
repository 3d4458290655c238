/*
 * Fills an Account from the running process. The environment and the user database are read at
 * each call of its functions, while root and uid are fixed when it is made.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "appdir/xdg.h"

namespace tw::appdir {

Account CurrentAccount() {
  Account a;
  a.env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  a.accountHome = [] {
    const passwd* pw = getpwuid(geteuid());
    return pw && pw->pw_dir ? std::string(pw->pw_dir) : std::string();
  };
  a.root = geteuid() == 0;
  a.uid = geteuid();
  return a;
}

}  // namespace tw::appdir
