// The service as it is installed, with nothing of the test's in its options: its socket, program
// folder and data folder are where the installed service keeps them, each bound to a folder of
// the test's in a mount namespace of the service's own, and its network namespace is the test's.
// On each cgroup layout a machine may show it (cgroup2 alone, cgroup2 beside the older
// hierarchies, none at all) a kill switch naming two real programs lets exactly them out,
// counted on the far side.
#include <gtest/gtest.h>

#include <filesystem>

#include "brand/brand.h"
#include "guardclient/client.h"
#include "guardsvc/killswitches.h"
#include "guardsvc/manager.h"
#include "guardsvc/texts.h"
#include "killswitch/leak_net.h"
#include "support/support.h"
#include "tw_paths.h"
#include "util/text.h"

namespace tw::guardsvc::test {
namespace {

using killswitch::test::InNamespace;
using killswitch::test::kServer4;
using killswitch::test::LeakNet;
using killswitch::test::WaitingProbe;
using testsupport::ChildProcess;
using ::tw::guardclient::ClientOptions;

enum class Layout { Unified, Hybrid, None };

// What the mounts show of cgroups, made over /sys/fs/cgroup in the service's mount namespace.
std::string layoutScript(Layout layout) {
  switch (layout) {
    case Layout::Unified:
      return "mount -t cgroup2 none /sys/fs/cgroup\n";
    case Layout::Hybrid:
      return "mount -t tmpfs none /sys/fs/cgroup\nmkdir /sys/fs/cgroup/unified\n"
             "mount -t cgroup2 none /sys/fs/cgroup/unified\n";
    case Layout::None:
      return "mount -t tmpfs none /sys/fs/cgroup\n";
  }
  return {};
}

std::string baseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// One program run in the client namespace to its end: what became of its connection.
std::string reach(const LeakNet& net, const std::string& exe) {
  ChildProcess child(InNamespace(net.client(), {exe, "tcp", kServer4, "80"}));
  if (child.waitOutput("pass", 20s)) return "pass";
  return child.waitOutput("blocked", 20s) ? "blocked" : "failed";
}

class Installed : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    TW_REQUIRE_ROOT();
    auto made = LeakNet::Make();
    ASSERT_TRUE(made.ok()) << made.error().text();
    net_ = std::move(*made);
    probes_ = killswitch::test::CopyProbe(dir_, TW_KS_PROBE);
    std::filesystem::create_directories(dir_.file("second"));
    std::filesystem::copy_file(TW_KS_PROBE, second());
    std::filesystem::create_directories(dir_.file("opt") + guardDir().substr(4));
    std::filesystem::create_directories(dir_.file("run"));
    std::filesystem::create_directories(dir_.file("data"));
    const std::string script = "set -e\nmount --bind " + dir_.file("run") + " /run\nmount --bind " +
                               dir_.file("opt") + " /opt\n" + layoutScript(GetParam()) +
                               "export TARNWICK_DATA_DIR=" + dir_.file("data") +
                               "\nexec \"$0\" --guard-service\n";
    manager_ = std::make_unique<FakeServiceManager>(
        std::vector<std::string>{"/usr/bin/nsenter", "--net=" + net_->client().path(),
                                 "/usr/bin/unshare", "--mount", "--propagation", "private",
                                 "/bin/sh", "-c", script, TW_GUARD_INSTALLED},
        dir_.file("notify"));
    ASSERT_TRUE(manager_->waitReady()) << readLog();
  }

  static std::string guardDir() { return brand::Current().GuardDir; }
  std::string second() const { return dir_.file("second") + "/probe"; }
  std::string readLog() const { return dir_.read("opt" + guardDir().substr(4) + "/guard.log"); }
  ClientOptions options() const {
    ClientOptions o;
    o.socketPath = dir_.file("run") + "/" + baseName(brand::Current().PipeName);
    o.selfPath = second();
    return o;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<LeakNet> net_;
  killswitch::test::ProbeCopies probes_;
  std::unique_ptr<FakeServiceManager> manager_;  // stopped before the namespaces go
};

TEST_P(Installed, AKillSwitchOfTwoProgramsLetsThemOutAndNothingElse) {
  WaitingProbe first(*net_, probes_.allowed, dir_.file("go-first"));
  WaitingProbe other(*net_, second(), dir_.file("go-second"));
  ASSERT_TRUE(first.ready() && other.ready());
  guardclient::Client client(options());
  const Status armed = client.Enable({probes_.allowed}, false);
  ASSERT_TRUE(armed.ok()) << armed.error().text() << "\n" << readLog();

  const uint64_t before = net_->arrived();
  EXPECT_EQ(reach(*net_, probes_.elsewhere), "blocked");
  EXPECT_EQ(net_->arrived(), before) << "a copy of the program elsewhere got out";
  EXPECT_EQ(first.connect(), "pass");
  EXPECT_EQ(other.connect(), "pass");
  EXPECT_GT(net_->arrived(), before);
  EXPECT_FALSE(contains(readLog(), texts::withoutPrograms(""))) << readLog();

  ASSERT_TRUE(client.Disable().ok());
  EXPECT_EQ(reach(*net_, probes_.elsewhere), "pass");
}

INSTANTIATE_TEST_SUITE_P(Layouts, Installed,
                         ::testing::Values(Layout::Unified, Layout::Hybrid, Layout::None),
                         [](const auto& info) {
                           switch (info.param) {
                             case Layout::Unified:
                               return "Unified";
                             case Layout::Hybrid:
                               return "Hybrid";
                             case Layout::None:
                               return "NoneVisible";
                           }
                           return "";
                         });

// Where no cgroup2 can be had at all, the kill switch still blocks: every rule but the programs'
// is in force, and the log says the programs were left out.
TEST(KillSwitchWithoutCgroups, ArmsWithoutItsProgramsAndSaysSo) {
  TW_REQUIRE_ROOT();
  auto made = LeakNet::Make();
  ASSERT_TRUE(made.ok()) << made.error().text();
  testsupport::TempDir dir;
  const auto probes = killswitch::test::CopyProbe(dir, TW_KS_PROBE);
  std::vector<std::string> lines;
  std::unique_ptr<KillSwitch> armed;
  auto ks = NftKillSwitches(brand::Release(), {dir.path(), "twgt-none"},
                            [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE((*made)
                  ->client()
                  .run([&] {
                    auto applied = ks->Apply({{probes.allowed}, false, false});
                    if (applied.ok()) armed = std::move(*applied);
                  })
                  .ok());
  ASSERT_TRUE(armed) << "no kill switch without cgroups";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(startsWith(lines[0], texts::withoutPrograms(""))) << lines[0];
  const uint64_t before = (*made)->arrived();
  EXPECT_EQ(reach(**made, probes.allowed), "blocked");
  EXPECT_EQ((*made)->arrived(), before);
  ASSERT_TRUE((*made)->client().run([&] { EXPECT_TRUE(armed->Close().ok()); }).ok());
  EXPECT_EQ(reach(**made, probes.allowed), "pass");
}

}  // namespace
}  // namespace tw::guardsvc::test
