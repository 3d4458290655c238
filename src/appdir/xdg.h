// The user's XDG base folders, worked out in one place for the data folder and the desktop
// entries alike, so that both fall back the same way when no home folder is known.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::appdir {

// What the folders are worked out from: the environment and the account of the process.
struct Account {
  // The variable's value; nullopt when unset.
  std::function<std::optional<std::string>(std::string_view)> env;
  // The home folder of the account in the user database; empty when it has no entry.
  std::function<std::string()> accountHome;
  bool root = false;
  unsigned uid = 0;  // the effective user id
};

// This process's environment and account, read when asked.
Account CurrentAccount();

// $HOME when absolute, else the account's home; empty when neither is known.
std::string Home(const Account& a = CurrentAccount());
// Where the user's folders go when no home is known: a folder of the user's own in the temporary
// folder ("tarnwick-<uid>", which the data folder's check requires to be the user's and closed to
// others, as another user may have made it first), but never for a process running as root, which
// must not keep what it runs or trusts where every user can write.
std::string Homeless(const Account& a = CurrentAccount());
// $XDG_DATA_HOME, else <home>/.local/share, else Homeless (relative values do not count, as the
// XDG rules say).
std::string DataHome(const Account& a = CurrentAccount());
// $XDG_CONFIG_HOME, else <home>/.config, else Homeless.
std::string ConfigHome(const Account& a = CurrentAccount());
// $XDG_DATA_DIRS (absolute entries), else /usr/local/share and /usr/share.
std::vector<std::string> DataDirs(const Account& a = CurrentAccount());

}  // namespace tw::appdir
