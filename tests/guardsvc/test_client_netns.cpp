// The Guard client against the real service started as a process that arms the real nftables
// kill switch in a network namespace of the test's own, checked with real traffic to a server
// namespace: what the kill switch drops and lets through, the ownership that lasts as long as the
// client's connection, and nothing left behind once it is released.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "brand/brand.h"
#include "guardsvc/texts.h"
#include "guardsvc/tunnel_kit.h"
#include "killswitch/leak_net.h"
#include "killswitch/policy.h"
#include "tw_paths.h"
#include "util/text.h"

namespace tw::guardsvc::test {
namespace {

using killswitch::test::kServer4;
using killswitch::test::LeakNet;
using killswitch::test::Reach;
using killswitch::test::ReachName;
using killswitch::test::ReachUdp;
using killswitch::test::WaitingProbe;
using testsupport::ChildProcess;
using ::tw::guardclient::Client;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool armedIn(const std::string& tables) {
  return contains(tables, "inet " + killswitch::NamesOf(brand::Release()).table + "_");
}

class ClientInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_ROOT();
    auto made = LeakNet::Make();
    ASSERT_TRUE(made.ok()) << made.error().text();
    net_ = std::move(*made);
    probes_ = killswitch::test::CopyProbe(dir_, TW_KS_PROBE);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    clock_ = UniqueFd(pair[0]);
    ::fcntl(pair[1], F_SETFD, 0);
    // The service's end is inherited by the service alone: it is closed here once it has run.
    UniqueFd serviceEnd(pair[1]);
    service_ = std::make_unique<NamespaceService>(
        dir_, net_->client().path(),
        std::vector<std::string>{"--clock-fd=" + std::to_string(serviceEnd.get())});
    ASSERT_TRUE(service_->ready()) << service_->log();
  }

  // The allowed program is the client's own executable as well, so that this test process is a
  // program the kill switch does not allow.
  ClientOptions options() const { return service_->clientOptions(probes_.allowed); }

  // One line to the service's manual clock, answered once it is done.
  bool clock(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(clock_.get(), out.data(), out.size()) != ssize_t(out.size())) return false;
    std::string answer;
    for (char c = 0; c != '\n';) {
      if (::read(clock_.get(), &c, 1) != 1) return false;
      answer += c;
    }
    return answer == "ok\n";
  }

  bool holds() { return Client::Probe(service_->socket()).holds; }

  // Runs fn in the client namespace, where this thread sees the cgroups through a mount of its
  // own.
  void inClient(const std::function<void(killswitch::test::Client&)>& fn) {
    auto st = net_->run(fn);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  // Traffic of a program not allowed, this test process and the probe at a path not allowed,
  // gets out or not; the cgroups are there or not, and the table in the client namespace only.
  void expectArmed(bool armed) {
    const char* want = ReachName(armed ? Reach::Blocked : Reach::Pass);
    inClient([&](killswitch::test::Client& c) {
      EXPECT_EQ(ReachName(ReachUdp(kServer4, 5000)), std::string(want));
      EXPECT_EQ(ReachName(net_->probe(c.programs, probes_.elsewhere, {"tcp", kServer4, "80"})),
                std::string(want));
      EXPECT_EQ(exists(c.cgroupMount + "/" + service_->group()), armed);
    });
    const std::string inClient = testsupport::OutputOf(
        killswitch::test::InNamespace(net_->client(), {"nft", "list", "tables"}));
    EXPECT_EQ(armedIn(inClient), armed) << inClient;
    // Named outright: the kit's children come from one thread, in whichever namespace it began.
    const std::string onMachine = testsupport::OutputOf(
        {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(::getpid()) + "/ns/net",
         "/usr/sbin/nft", "list", "tables"});
    EXPECT_FALSE(armedIn(onMachine)) << "armed on the machine itself: " << onMachine;
    EXPECT_EQ(holds(), armed);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<LeakNet> net_;
  killswitch::test::ProbeCopies probes_;
  UniqueFd clock_;
  std::unique_ptr<NamespaceService> service_;  // stopped before the namespaces go
};

TEST_F(ClientInNamespace, EnableLetsOnlyTheAllowedProgramOutAndDisableLetsAllAgain) {
  expectArmed(false);
  WaitingProbe allowedProbe(*net_, probes_.allowed, dir_.file("go"));
  ASSERT_TRUE(allowedProbe.ready());
  Client client(options());
  ASSERT_TRUE(client.Enable({probes_.allowed}, false).ok());
  expectArmed(true);
  EXPECT_EQ(allowedProbe.connect(), "pass");

  ASSERT_TRUE(client.Disable().ok());
  expectArmed(false);
}

TEST_F(ClientInNamespace, OwnershipLastsWithTheConnectionAndEndsAfterTheGrace) {
  auto client = std::make_unique<Client>(options());
  ASSERT_TRUE(client->Enable({probes_.allowed}, false).ok());
  // The calls in between go over the same connection, which the service logs once: none ends
  // the owner's, so no grace runs however far the clock moves.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Available());
  ASSERT_TRUE(client->Enable({probes_.allowed}, false).ok());
  const std::string log = service_->log();
  EXPECT_EQ(occurrences(log, fmt::format(fmt::runtime(texts::kPeer), 0, "")), 1u) << log;
  ASSERT_TRUE(clock("3600"));
  EXPECT_TRUE(holds());

  client.reset();
  ASSERT_TRUE(clock("wait")) << "no grace started when the connection ended";
  ASSERT_TRUE(
      clock(std::to_string((kOwnerGrace - std::chrono::seconds(1)) / std::chrono::seconds(1))));
  expectArmed(true);
  ASSERT_TRUE(clock("1"));
  // The release runs on the service's timer task just after the clock has moved. Its answers
  // stop saying armed before the rules go, and the group goes last, so the wait lasts until the
  // group is gone.
  const auto groupGone = [&] {
    bool gone = false;
    inClient([&](killswitch::test::Client& c) {
      gone = !exists(c.cgroupMount + "/" + service_->group());
    });
    return gone;
  };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !holds() && groupGone(); },
                                     std::chrono::seconds(30), std::chrono::milliseconds(5)));
  expectArmed(false);
}

TEST_F(ClientInNamespace, ANewClientOfTheSameUserReleasesWithinTheGrace) {
  auto client = std::make_unique<Client>(options());
  ASSERT_TRUE(client->Enable({probes_.allowed}, false).ok());
  client.reset();
  ASSERT_TRUE(clock("wait"));
  EXPECT_TRUE(holds());
  Client next(options());
  ASSERT_TRUE(next.Disable().ok());
  expectArmed(false);
}

}  // namespace
}  // namespace tw::guardsvc::test
