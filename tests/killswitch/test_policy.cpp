/*
 * Checks the rules derived from a policy and the vetting of a program's path, without arming
 * anything. The rule tests flatten the list from RulesFor into names with their verdicts, since
 * order decides which rule a packet meets first. The program test builds real files in a temporary
 * folder and compares the start of each refusal.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "killswitch/policy.h"
#include "killswitch/programs.h"
#include "support/support.h"

namespace tw::killswitch {
namespace {

// A rule becomes its name plus " +" for accept or " -" for block, so one comparison covers order
// and verdict.
std::vector<std::string> namesOf(const Policy& p) {
  std::vector<std::string> names;
  for (const Rule& r : RulesFor(p)) names.push_back(r.name + (r.accept ? " +" : " -"));
  return names;
}

TEST(RulesFor, KeepsTheOrderThatDecidesWhatPasses) {
  using V = std::vector<std::string>;
  Policy proxy{{"/opt/a", "/opt/b"}, false, false};
  EXPECT_EQ(namesOf(proxy),
            (V{"replies +", "loopback +", "app /opt/a +", "app /opt/b +", "tunnel adapter +",
               "dns +", "dns +", "dhcp +", "dhcp +", "neighbour discovery +", "block -"}));
  // With the tunnel on, the two DNS rules turn into blocks and move ahead of the LAN permits;
  // otherwise a resolver on the LAN would be reached.
  Policy tunnelLan{{}, true, true};
  V lan;
  for (const Prefix& p : LanPrefixes()) lan.push_back("lan " + p.text + " +");
  V expected = {"replies +", "loopback +", "tunnel adapter +", "dns outside the tunnel -",
                "dns outside the tunnel -"};
  expected.insert(expected.end(), lan.begin(), lan.end());
  expected.insert(expected.end(), {"dhcp +", "dhcp +", "neighbour discovery +", "block -"});
  EXPECT_EQ(namesOf(tunnelLan), expected);

  // The tunnel core's mark passes after the programs; outside the tunnel rule set no mark does.
  Policy marked{{"/opt/a"}, false, true, 0x7477};
  const std::vector<Rule> rules = RulesFor(marked);
  // Guards the indexing up to rules[4]. Replies, loopback and the one program take places 0 to 2,
  // so the mark is at 3.
  ASSERT_GT(rules.size(), 4u);
  EXPECT_EQ(rules[3].name, "tunnel core");
  EXPECT_EQ(rules[3].match, Rule::Match::Mark);
  EXPECT_EQ(rules[3].mark, 0x7477u);
  EXPECT_TRUE(rules[3].accept);
  EXPECT_EQ(rules[4].name, "tunnel adapter");
  Policy proxyMarked{{"/opt/a"}, false, false, 0x7477};
  for (const Rule& r : RulesFor(proxyMarked)) EXPECT_NE(r.match, Rule::Match::Mark) << r.name;
}

TEST(RulesFor, LanPrefixesCarryTheirAddressAndLength) {
  const auto& p = LanPrefixes();
  ASSERT_EQ(p.size(), 9u);
  EXPECT_EQ(p[1].text, "172.16.0.0/12");
  EXPECT_EQ(p[1].address, (std::vector<uint8_t>{172, 16, 0, 0}));
  EXPECT_EQ(p[1].bits, 12);
  EXPECT_EQ(p[7].family, Family::V6);
  EXPECT_EQ(p[7].address.size(), 16u);
  EXPECT_EQ(p[7].address[0], 0xfc);
}

TEST(CheckProgram, RefusesWhatIsNotAnExecutableFile) {
  testsupport::TempDir dir;
  dir.write("tool", "#!/bin/sh\n");
  ::chmod(dir.file("tool").c_str(), 0755);
  dir.write("data", "x");
  ASSERT_EQ(::symlink(dir.file("tool").c_str(), dir.file("link").c_str()), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {"tool", "путь не абсолютный"},
      {dir.file("missing"), "нет такого файла или папки"},
      {dir.file("data"), "файл не исполняемый"},
      {dir.file("link"), ""},  // a symbolic link is not followed
      {dir.path(), "это не обычный файл"},
  };
  for (const Case& c : cases) {
    auto r = CheckProgram(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    // Searching from position 0 alone is a test for a prefix, so further text may follow the
    // reason; the empty reason of the link checks just the program's name.
    EXPECT_EQ(r.error().text().rfind("программа " + c.path + ": " + c.reason, 0), 0u)
        << r.error().text();
  }
  auto ok = CheckProgram(dir.file("tool"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // The accepted path comes back resolved, which differs from the given one if a parent folder is
  // a symbolic link.
  char real[PATH_MAX];
  ASSERT_TRUE(::realpath(dir.file("tool").c_str(), real));
  EXPECT_EQ(*ok, real);
}

}  // namespace
}  // namespace tw::killswitch
