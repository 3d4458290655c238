/*
 * Runs the program's entry against fake roles and checks which of them are offered the run, in
 * what order, and what exit code comes out. A role that takes the run ends the offering, so the
 * recorded list stops at its name; a run nobody takes goes down to the desktop window. The
 * remaining tests read the launch flags straight from argument lists, without any roles.
 */
#include "app/entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::app {
namespace {

using Args = std::vector<std::string>;

// Records which roles were asked, in order; each consumes the run when told to.
struct FakeRoles : Roles {
  std::vector<std::string> asked;
  std::optional<int> supervisorEnd;  // the supervisor's exit code when it takes the run
  bool takesProxy = false, takesStaged = false, running = false;
  Elevated elevatedAnswer;
  LaunchFlags seen;

  // The comma notes the call before the answer is given, so a role that declines is recorded as
  // well.
  std::optional<int> supervisor(const Args&) override { return note("supervisor"), supervisorEnd; }
  bool proxyHelper(const Args&) override { return note("proxy"), takesProxy; }
  // 3 differs from the other codes in the table, so a result of 3 can have come only from here.
  int guardService(const Args&) override { return note("service"), 3; }
  Elevated elevated(const Args&) override { return note("elevated"), elevatedAnswer; }
  bool instanceRunning() override { return note("instance"), running; }
  bool applyStaged(const Args&) override { return note("staged"), takesStaged; }
  void guardCrashes() override { note("crash"); }
  int desktop(const LaunchFlags& f) override {
    seen = f;
    return note("desktop"), 0;
  }
  void note(const char* what) { asked.emplace_back(what); }
};

using Order = std::vector<std::string>;

TEST(Entry, RolesAreOfferedTheRunInOrder) {
  struct Case {
    Args args;
    // A plain function pointer: the setup lambdas can capture nothing and work on the roles passed
    // in.
    void (*setup)(FakeRoles&);
    Order asked;
    int code;
  } cases[] = {
      {{"--supervise-update", "1", "/x", "1.1.0"},
       [](FakeRoles& r) { r.supervisorEnd = 0; },
       {"supervisor"},
       0},
      // A refused supervisor run ends with its error, never with the window.
      {{"--supervise-update", "1", "", "1.1.0"},
       [](FakeRoles& r) { r.supervisorEnd = 1; },
       {"supervisor"},
       1},
      {{"--restore-proxy"}, [](FakeRoles& r) { r.takesProxy = true; }, {"supervisor", "proxy"}, 0},
      {{"--guard-service"}, [](FakeRoles&) {}, {"supervisor", "proxy", "service"}, 3},
      {{"--install-guard"},
       [](FakeRoles& r) { r.elevatedAnswer = {.handled = true, .code = 1}; },
       {"supervisor", "proxy", "elevated"},
       1},
      {{},
       [](FakeRoles& r) { r.takesStaged = true; },
       {"supervisor", "proxy", "elevated", "instance", "staged"},
       0},
      {{},
       [](FakeRoles&) {},
       {"supervisor", "proxy", "elevated", "instance", "staged", "crash", "desktop"},
       0},
      // Another instance runs: the staged build is not installed by this run.
      {{},
       [](FakeRoles& r) {
         // Both are set, so the missing "staged" is due to the running instance and not to a
         // staged build being absent.
         r.running = true;
         r.takesStaged = true;
       },
       {"supervisor", "proxy", "elevated", "instance", "crash", "desktop"},
       0},
      // Part of an update hand-over: never the staged install.
      {{"--post-update"},
       [](FakeRoles& r) { r.takesStaged = true; },
       {"supervisor", "proxy", "elevated", "crash", "desktop"},
       0},
      {{"--update-rollback"},
       [](FakeRoles& r) { r.takesStaged = true; },
       {"supervisor", "proxy", "elevated", "crash", "desktop"},
       0},
      {{"--update-guard=abc"},
       [](FakeRoles& r) { r.takesStaged = true; },
       {"supervisor", "proxy", "elevated", "crash", "desktop"},
       0},
      // "--guard-service" anywhere but first is no service run.
      {{"--autostart", "--guard-service"},
       [](FakeRoles&) {},
       {"supervisor", "proxy", "elevated", "instance", "staged", "crash", "desktop"},
       0},
  };
  for (const auto& c : cases) {
    // Fresh roles for each case; otherwise asked would still hold the names from the case before.
    FakeRoles roles;
    c.setup(roles);
    EXPECT_EQ(RunEntry(c.args, roles), c.code);
    // The whole list is compared, so a role asked too early, twice or after the run was taken
    // fails as well.
    EXPECT_EQ(roles.asked, c.asked) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(LaunchFlags, ReadFromAnywhereOnTheLine) {
  // Flags, links and plain words are mixed on purpose: words that are neither must not disturb the
  // rest, and "--guard-service" in last place is no obstacle.
  LaunchFlags f = ReadLaunchFlags(
      {"tarnwick://add/https://one.example/a", "--autostart", "--reconnect", "--post-update",
       "--update-guard=tok", "not a link", "tarnwick://https://two.example/b", "--guard-service"});
  EXPECT_TRUE(f.autostarted);
  EXPECT_TRUE(f.reconnect);
  EXPECT_TRUE(f.postUpdate);
  EXPECT_TRUE(f.handOver);
  EXPECT_EQ(f.updateGuardToken, "tok");
  EXPECT_EQ(f.pendingImport, "https://two.example/b") << "the last link wins";
}

TEST(LaunchFlags, AnEmptyTokenIsNoTokenButStillAHandOver) {
  LaunchFlags f = ReadLaunchFlags({"--update-guard="});
  EXPECT_TRUE(f.updateGuardToken.empty());
  // The hand-over follows from the flag being there, not from its value, so an empty token must
  // not bring the staged install back.
  EXPECT_TRUE(f.handOver);
  EXPECT_FALSE(ReadLaunchFlags({}).handOver);
  // The scheme inside the link counts too: an ftp address is not taken for import.
  EXPECT_TRUE(ReadLaunchFlags({"tarnwick://ftp://x"}).pendingImport.empty());
}

}  // namespace
}  // namespace tw::app
