/*
 * Checks how the data and configuration folders are chosen from an Account, which carries the
 * environment, the account's home and the user's id as plain values. The tests therefore need
 * neither the real environment nor the disk. A table walks the fallbacks from XDG variables
 * through HOME and the account's home to a temporary folder, or /var/lib for root.
 */
#include "appdir/xdg.h"

#include <gtest/gtest.h>

#include <map>

namespace tw::appdir {
namespace {

Account account(std::map<std::string, std::string, std::less<>> env, std::string accountHome,
                bool root) {
  Account a;
  // The closure owns the map. A name that is not in it gives nullopt, which differs from a
  // variable set to an empty value.
  a.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  a.accountHome = [home = std::move(accountHome)] { return home; };
  a.root = root;
  // The uid shows up in the expected paths, as in "/tmp/tarnwick-1000".
  a.uid = root ? 0 : 1000;
  return a;
}

TEST(Xdg, FoldersAndTheirFallbacks) {
  struct Case {
    const char* name;
    Account a;
    std::string data, config;
  };
  const std::vector<Case> cases = {
      {"home", account({{"HOME", "/home/u"}}, "/elsewhere", false), "/home/u/.local/share",
       "/home/u/.config"},
      {"XDG variables", account({{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, "", false),
       "/d", "/c"},
      {"relative values do not count",
       account({{"HOME", "u"}, {"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", ""}}, "/home/db", false),
       "/home/db/.local/share", "/home/db/.config"},
      // No HOME and no entry in the user database: never "/.config" or "/.local/share", and a
      // folder of the user's own in the shared temporary one.
      {"no home", account({}, "", false), "/tmp/tarnwick-1000", "/tmp/tarnwick-1000"},
      {"no home, own temporary folder", account({{"TMPDIR", "/var/tmp/u"}}, "", false),
       "/var/tmp/u/tarnwick-1000", "/var/tmp/u/tarnwick-1000"},
      {"no home for root", account({{"TMPDIR", "/tmp"}}, "", true), "/var/lib", "/var/lib"},
      {"a relative account home", account({}, "home", false), "/tmp/tarnwick-1000",
       "/tmp/tarnwick-1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DataHome(c.a), c.data);
    EXPECT_EQ(ConfigHome(c.a), c.config);
  }
}

TEST(Xdg, DataDirsKeepOnlyAbsoluteEntries) {
  EXPECT_EQ(DataDirs(account({}, "", false)),
            (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
  // Of "/a::rel:/b" the empty and the relative entry drop out, and the rest keep their order.
  EXPECT_EQ(DataDirs(account({{"XDG_DATA_DIRS", "/a::rel:/b"}}, "", false)),
            (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace tw::appdir
