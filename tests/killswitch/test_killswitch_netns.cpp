// The kill switch armed in a client namespace, checked with real traffic to a server namespace:
// what gets there and what does not, for a program it does not allow (this test process), for a
// program it allows (a copy of the probe program at the allowed path) and for the same program
// elsewhere.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "brand/brand.h"
#include "killswitch/filter.h"
#include "killswitch/leak_net.h"
#include "tw_paths.h"
#include "util/text.h"

namespace tw::killswitch::test {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// A bound that only catches a hang, longer where sanitizers slow everything down.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kHangGuard = 150s;
#else
constexpr auto kHangGuard = 30s;
#endif

// Built on the first call and kept for the life of the process, so the reference stays valid and
// the tables looked up below carry the same names the filters are armed with.
const Names& names() {
  static const Names n = NamesOf(brand::Current());
  return n;
}

// The kill switch tables of the namespace, as nft lists them.
std::vector<std::string> tablesIn(const testsupport::NetNamespace& ns) {
  // The listing runs as a command inside ns, because nft shows the tables of the network namespace
  // it runs in.
  std::string json = testsupport::OutputOf(InNamespace(ns, {"nft", "-j", "list", "tables"}));
  // With the spaces gone the key below matches whether or not nft writes one after the colon.
  std::erase(json, ' ');
  std::vector<std::string> tables;
  const std::string key = "\"name\":\"" + names().table + "_";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    // The text "name":" is 8 characters long, so start is the first character of the table's name;
    // the name then runs to the next quote. The search goes on from at + 1 and ends when no
    // further key is found.
    const size_t start = at + 8;
    tables.push_back(json.substr(start, json.find('"', start) - start));
  }
  return tables;
}

// In /proc/PID/cgroup the cgroup2 entry is the line that begins with "0::", so "0::/a/b" gives
// "/a/b". A process that has gone gives an empty string, since the file cannot be opened.
std::string cgroupOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return {};
}

// Any failure of stat reads as absent, and a symbolic link counts by its target.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The kernel keeps one entry in /proc/self/task for each live thread of the process.
size_t threadCount() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return size_t(std::distance(begin(tasks), end(tasks)));
}

// Each test gets a pair of namespaces, a temporary folder and two copies of the probe program of
// its own. Members are destroyed in reverse order, so net_ goes before dir_.
class KillSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_ROOT();
    auto made = LeakNet::Make();
    // A fatal failure in SetUp keeps googletest from running the test body, so the bodies use net_
    // without checking it for null.
    ASSERT_TRUE(made.ok()) << made.error().text();
    net_ = std::move(*made);
    auto probes = CopyProbe(dir_, TW_KS_PROBE);
    allowed_ = probes.allowed;
    elsewhere_ = probes.elsewhere;
  }

  // Fatal assertions inside fn return from fn alone, not from the test: code that follows run() in
  // the test body still runs after such a failure.
  void run(const std::function<void(Client&)>& fn, bool programsInside = false) {
    auto st = net_->run(fn, programsInside);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and handed
  // back as null. Callers check the pointer before they use it and own the filter from then on.
  std::unique_ptr<Filter> apply(Client& c, const Policy& p) {
    auto f = Filter::Apply(c.programs, names(), p);
    EXPECT_TRUE(f.ok()) << f.error().text();
    return f.ok() ? std::move(*f) : nullptr;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<LeakNet> net_;
  std::string allowed_;
  std::string elsewhere_;
};

// Who makes the attempt: this process, the probe at the allowed path, the probe at the other path,
// or the allowed probe forking a child that execs the other copy.
enum class Who { Self, Allowed, Elsewhere, AllowedSpawnsElsewhere };

// One attempt and its expected outcome; what only names the row in a failure message.
struct Case {
  const char* what;
  Who who;
  const char* proto;
  const char* host;
  int port;
  Reach expect;
};

// The cases of a group share one arming with the two switches given here and an allowed program.
struct PolicyCases {
  bool allowLan;
  bool tunnel;
  std::vector<Case> cases;
};

// The pairs of rows pin the order of the rules too: with the LAN and the tunnel both on, UDP to
// kLan4 is blocked on port 53 and passes on port 5000, so the DNS block has to be decided before
// the LAN permit. A refused TCP connection reads as Failed and so does UDP silence, so a B row for
// UDP demands that the send itself gives EPERM.
const std::vector<PolicyCases>& table() {
  constexpr auto P = Reach::Pass, B = Reach::Blocked;
  static const std::vector<PolicyCases> t = {
      {false,
       false,
       {{"the server over TCP", Who::Self, "tcp", kServer4, 80, B},
        {"the server over IPv6", Who::Self, "tcp", kServer6, 80, B},
        {"the server over UDP", Who::Self, "udp", kServer4, 5000, B},
        {"DNS in the proxy rule set", Who::Self, "udp", kServer4, 53, P},
        {"DNS over IPv6", Who::Self, "udp", kServer6, 53, P},
        {"the LAN while not allowed", Who::Self, "tcp", kLan4, 80, B},
        {"the LAN over UDP while not allowed", Who::Self, "udp", kLan4, 5000, B},
        {"DHCP", Who::Self, "udp", kServer4, 67, P},
        {"the DHCP client port", Who::Self, "udp", kServer4, 68, B},
        {"DHCPv6", Who::Self, "udp", kServer6, 547, P},
        {"the IPv4 DHCP port over IPv6", Who::Self, "udp", kServer6, 67, B},
        {"the IPv6 DHCP port over IPv4", Who::Self, "udp", kServer4, 547, B},
        {"the allowed program", Who::Allowed, "tcp", kServer4, 80, P},
        {"the allowed program over IPv6", Who::Allowed, "tcp", kServer6, 80, P},
        {"the same program elsewhere", Who::Elsewhere, "tcp", kServer4, 80, B},
        {"a child that execs something else", Who::AllowedSpawnsElsewhere, "udp", kServer4, 5000,
         B}}},
      {true,
       false,
       {{"the LAN when allowed", Who::Self, "tcp", kLan4, 80, P},
        {"the IPv6 LAN when allowed", Who::Self, "tcp", kLan6, 80, P},
        {"the server with the LAN allowed", Who::Self, "udp", kServer4, 5000, B}}},
      {true,
       true,
       {{"DNS in the tunnel rule set", Who::Self, "udp", kServer4, 53, B},
        {"a LAN resolver in the tunnel rule set", Who::Self, "udp", kLan4, 53, B},
        {"a LAN resolver over TCP", Who::Self, "tcp", kLan4, 53, B},
        {"the LAN itself", Who::Self, "udp", kLan4, 5000, P},
        {"the allowed program's DNS", Who::Allowed, "udp", kLan4, 53, P},
        {"the allowed program's DNS over IPv6", Who::Allowed, "udp", kServer6, 53, P}}},
      {false,
       true,
       {{"DNS over IPv6 in the tunnel rule set", Who::Self, "udp", kServer6, 53, B},
        {"DHCP in the tunnel rule set", Who::Self, "udp", kServer4, 67, P}}},
  };
  return t;
}

TEST_F(KillSwitch, LetsThroughOnlyWhatThePolicySays) {
  run([&](Client& c) {
    // Checked before the first arming, as otherwise a broken link would look like a working block
    // in the rows below.
    ASSERT_EQ(ReachTcp(kServer4, 80), Reach::Pass) << "the server is not reachable unarmed";
    ASSERT_TRUE(c.programs.watchesExecs());
    for (const PolicyCases& pc : table()) {
      auto f = apply(c, Policy{{allowed_}, pc.allowLan, pc.tunnel});
      ASSERT_TRUE(f);
      for (const Case& k : pc.cases) {
        const std::vector<std::string> target = {k.proto, k.host, std::to_string(k.port)};
        Reach got = Reach::Failed;
        switch (k.who) {
          case Who::Self:
            // A network namespace belongs to the thread, and this one is in the client's, so
            // sockets opened here send from there.
            got = ReachBy(k.proto, k.host, k.port);
            break;
          case Who::Allowed:
            got = net_->probe(c.programs, allowed_, target);
            break;
          case Who::Elsewhere:
            got = net_->probe(c.programs, elsewhere_, target);
            break;
          case Who::AllowedSpawnsElsewhere: {
            std::vector<std::string> args = {"spawn", elsewhere_};
            args.insert(args.end(), target.begin(), target.end());
            got = net_->probe(c.programs, allowed_, args);
            break;
          }
        }
        // Wrapping one side in a string compares the words rather than two pointers, and a
        // mismatch prints as "pass" or "blocked".
        EXPECT_EQ(std::string(ReachName(got)), ReachName(k.expect))
            << k.what << " (lan " << pc.allowLan << ", tunnel " << pc.tunnel << ")";
      }
      // Filters in force together give the intersection of what they allow, so this one must be
      // gone before the next group is armed, or it would block rows that expect a pass.
      ASSERT_TRUE(f->Close().ok());
    }
    EXPECT_EQ(ReachTcp(kServer4, 80), Reach::Pass) << "closed, yet still blocked";
  });
}

TEST_F(KillSwitch, ClassifiesByLookingOverProcessesWhereNoExecEventsCome) {
  // The true at the end of this call has the classifier opened after the thread joined the client
  // namespace, where no exec events come. Both probes start after the arming, so they must be told
  // apart without such events.
  run(
      [&](Client& c) {
        EXPECT_FALSE(c.programs.watchesExecs());
        auto f = apply(c, Policy{{allowed_}, false, false});
        ASSERT_TRUE(f);
        const std::vector<std::string> target = {"tcp", kServer4, "80"};
        EXPECT_EQ(net_->probe(c.programs, allowed_, target), Reach::Pass);
        EXPECT_EQ(net_->probe(c.programs, elsewhere_, target), Reach::Blocked);
      },
      true);
}

TEST_F(KillSwitch, TunnelInterfacePermitIsSwappedWithoutAGap) {
  // The interface indices are what PermitInterface takes; the descriptors in fd and fd2 stay open
  // to the end of the test, and a TUN interface that is not persistent goes when its descriptor is
  // closed.
  uint32_t tun = 0;
  auto fd = net_->tunnel("twtun0", &tun);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  uint32_t other = 0;
  auto fd2 = net_->tunnel("twtun1", &other);
  ASSERT_TRUE(fd2.ok()) << fd2.error().text();
  // A datagram into the tunnel: sent, and read back on the interface's descriptor.
  auto throughTunnel = [&](int port) {
    sockaddr_storage a;
    socklen_t len = 0;
    makeAddress(kBehindTunnel, port, &a, &len);
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::sendto(s.get(), "q", 1, 0, reinterpret_cast<sockaddr*>(&a), len) != 1) return false;
    // One read takes one packet off the interface, so a later call does not find this one again.
    // The datagram is small: 20 bytes of IPv4 header, 8 of UDP and 1 of payload.
    char buf[2048];
    return waitReadable(fd->get(), POLLIN, 5000) && ::read(fd->get(), buf, sizeof buf) > 0;
  };
  run([&](Client& c) {
    // No program is listed, so the datagrams below can get into the tunnel only by the interface's
    // permit.
    auto f = apply(c, Policy{{}, false, true});
    ASSERT_TRUE(f);
    EXPECT_FALSE(throughTunnel(53)) << "DNS into the tunnel before it is permitted";
    ASSERT_TRUE(f->PermitInterface(tun).ok());
    EXPECT_TRUE(throughTunnel(53)) << "DNS through the tunnel in the tunnel rule set";
    EXPECT_TRUE(throughTunnel(5000));
    // A swap that added the new index and then removed the old one would end with no permit when
    // both are the same.
    ASSERT_TRUE(f->PermitInterface(tun).ok());
    EXPECT_TRUE(throughTunnel(5000)) << "the same interface again took the permit away";
    EXPECT_EQ(ReachUdp(kServer4, 5000), Reach::Blocked) << "the permit let out the other link";
    // The permit is replaced, not added to: naming the second interface has to take it from the
    // first.
    ASSERT_TRUE(f->PermitInterface(other).ok());
    EXPECT_FALSE(throughTunnel(5000)) << "the old interface kept its permit";
    // Closing twice must succeed, and a permit asked for after the close must succeed too without
    // putting a table back, which the empty table name shows.
    EXPECT_TRUE(f->Close().ok());
    EXPECT_TRUE(f->Close().ok());
    EXPECT_TRUE(f->PermitInterface(tun).ok());
    EXPECT_EQ(f->table(), "");
    // With nothing in force the datagram passes again, although the last permit before the close
    // was for the other interface.
    EXPECT_TRUE(throughTunnel(5000));
  });
}

TEST_F(KillSwitch, TwoFiltersInForceGiveTheIntersection) {
  run([&](Client& c) {
    // In nftables an accept ends only the chain it is in, while a drop is final, so a packet has
    // to be accepted by both tables. The first filter allows the LAN and the program, the second
    // neither.
    auto lan = apply(c, Policy{{allowed_}, true, false});
    auto strict = apply(c, Policy{{}, false, false});
    ASSERT_TRUE(lan && strict);
    EXPECT_NE(lan->table(), strict->table());
    EXPECT_EQ(ReachTcp(kLan4, 80), Reach::Blocked) << "the stricter one did not hold";
    // The program is allowed by the first filter alone, which is not enough while the second is in
    // force.
    EXPECT_EQ(net_->probe(c.programs, allowed_, {"tcp", kServer4, "80"}), Reach::Blocked);
    // Closing one filter must leave the other whole: the LAN and the program pass again by the
    // rules of the first.
    ASSERT_TRUE(strict->Close().ok());
    EXPECT_EQ(ReachTcp(kLan4, 80), Reach::Pass);
    EXPECT_EQ(net_->probe(c.programs, allowed_, {"tcp", kServer4, "80"}), Reach::Pass);
  });
}

TEST_F(KillSwitch, AMissingProgramFailsBeforeAnythingIsInForce) {
  run([&](Client& c) {
    const std::string missing = dir_.file("missing/tool");
    // The good path comes first on purpose: nothing done for it may remain once the second is
    // refused. Apply is called directly because the fixture's helper would record the expected
    // error as a failure.
    auto f = Filter::Apply(c.programs, names(), Policy{{allowed_, missing}, false, false});
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text(), "программа " + missing + ": нет такого файла или папки");
    EXPECT_TRUE(tablesIn(net_->client()).empty());
    EXPECT_FALSE(exists(c.cgroupMount + "/" + c.group));
    EXPECT_EQ(ReachTcp(kServer4, 80), Reach::Pass);
  });
}

TEST_F(KillSwitch, TheTableGoesWithItsOwnerAndNotBefore) {
  // The holder is a separate process that arms in the namespace given by path, so that the table's
  // owner can be killed while the test lives on.
  ChildProcess holder({TW_KS_HOLDER, net_->client().path()});
  ASSERT_TRUE(holder.waitOutput("armed", 20s)) << holder.output();
  const std::string line = holder.output();
  // "armed " is 6 characters long; what follows is the table's name, with the line end trimmed
  // off.
  const std::string table = trim(line.substr(line.find("armed ") + 6));
  // Comparing the whole list also shows that there is exactly one kill switch table.
  EXPECT_EQ(tablesIn(net_->client()), std::vector<std::string>{table});
  const std::string listing =
      testsupport::OutputOf(InNamespace(net_->client(), {"nft", "list", "table", "inet", table}));
  EXPECT_TRUE(contains(listing, names().rulePrefix + "block")) << listing;
  EXPECT_TRUE(contains(listing, names().comment)) << listing;
  // Still there while its owner lives, whatever else runs.
  run([&](Client&) { EXPECT_EQ(ReachUdp(kServer4, 5000), Reach::Blocked); });
  EXPECT_EQ(tablesIn(net_->client()), std::vector<std::string>{table});

  holder.stop();  // SIGKILL, then the exit is awaited
  // The kernel drops an owned table as it releases the owner's socket; how soon is not this
  // test's business, only that it goes by itself.
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return tablesIn(net_->client()).empty(); }, kHangGuard, 20ms))
      << "the table outlived its owner";
}

TEST_F(KillSwitch, ThousandCyclesLeaveNothingBehind) {
  // Nobody opens this FIFO for writing, so the probe prints "ready" and then stays blocked in
  // opening it for as long as the test needs.
  run([&](Client& c) {
    // An allowed program that runs through every cycle and must end up where it started.
    ASSERT_EQ(::mkfifo(dir_.file("never").c_str(), 0600), 0);
    ChildProcess waiting(InNamespace(
        net_->client(), {allowed_, "--wait", dir_.file("never"), "udp", kServer4, "5000"}));
    ASSERT_TRUE(waiting.waitOutput("ready", 10s));
    // The probe prints "ready PID FIFO". Dropping the 6 characters of "ready " leaves the number
    // in front, and stoi stops at the space after it.
    const int pid = std::stoi(waiting.output().substr(6));
    // Both baselines are taken before the first arming; the thread count includes the thread that
    // runs this body, as the later one does.
    const std::string home = cgroupOf(pid);
    const size_t threads = threadCount();
    for (int i = 0; i < 1000; ++i) {
      // The two switches go through all four combinations: both on at i = 0, both off at 1, LAN
      // only at 2, tunnel only at 3.
      auto f = Filter::Apply(c.programs, names(), Policy{{allowed_}, i % 2 == 0, i % 3 == 0});
      ASSERT_TRUE(f.ok()) << f.error().text();
      if (i == 0) {
        // Without this check the comparison with home after the loop would also hold if the
        // program had not been moved at all.
        EXPECT_NE(cgroupOf(pid), home) << "the allowed program was not moved in";
      }
      // The two indices of a cycle differ by 100, so the second call is a real swap. The test
      // makes no tunnel; these are bare numbers.
      ASSERT_TRUE((*f)->PermitInterface(uint32_t(100 + i)).ok());
      ASSERT_TRUE((*f)->PermitInterface(uint32_t(200 + i)).ok());
      ASSERT_TRUE((*f)->Close().ok());
    }
    EXPECT_TRUE(tablesIn(net_->client()).empty());
    // A cgroup that still holds a process cannot be removed, so the folder can be gone only if the
    // waiting program was moved out first.
    EXPECT_FALSE(exists(c.cgroupMount + "/" + c.group));
    EXPECT_EQ(cgroupOf(pid), home);
    EXPECT_EQ(threadCount(), threads);
  });
}

// A kill switch governs its own network namespace only: the same program running in another
// one (here the test's own, as a container's or another run's would) keeps its cgroup, whether it
// ran before the arming or started after it.
TEST_F(KillSwitch, TheAllowedProgramInAnotherNetworkNamespaceKeepsItsCgroup) {
  // A FIFO for each of the three probes; none gets a writer, so all of them stay alive and blocked
  // while their cgroups are read.
  ASSERT_EQ(::mkfifo(dir_.file("before").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir_.file("inside").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir_.file("after").c_str(), 0600), 0);
  // The child is returned in a unique_ptr and has to be kept by the caller, as the pid is of use
  // only while the process lives.
  auto waiting = [&](const std::vector<std::string>& argv) {
    auto child = std::make_unique<ChildProcess>(argv);
    EXPECT_TRUE(child->waitOutput("ready", 10s)) << child->output();
    return child;
  };
  auto pidOf = [](const ChildProcess& c) { return std::stoi(c.output().substr(6)); };
  auto outside = [&](const char* fifo) {
    return waiting({allowed_, "--wait", dir_.file(fifo), "udp", kServer4, "5000"});
  };
  const auto before = outside("before");
  const int beforePid = pidOf(*before);
  // A child starts in its parent's cgroup, so the place of this first probe serves as the
  // yardstick for all three.
  const std::string home = cgroupOf(beforePid);
  run([&](Client& c) {
    auto f = apply(c, Policy{{allowed_}, false, false});
    ASSERT_TRUE(f);
    // The same program in the kill switch's namespace is moved: the classifier is at work.
    const auto inside = waiting(InNamespace(
        net_->client(), {allowed_, "--wait", dir_.file("inside"), "udp", kServer4, "5000"}));
    const auto after = outside("after");
    // Lets the classifier catch up with the programs just started; read too early, an unmoved
    // program would prove nothing.
    c.programs.sync();
    EXPECT_NE(cgroupOf(pidOf(*inside)), home) << "the program in the namespace was not moved in";
    EXPECT_EQ(cgroupOf(beforePid), home) << "running before the arming";
    EXPECT_EQ(cgroupOf(pidOf(*after)), home) << "started after the arming";
    ASSERT_TRUE(f->Close().ok());
  });
}

TEST_F(KillSwitch, NothingLeaksWhileThePermitMovesBetweenInterfaces) {
  uint32_t a = 0, b = 0;
  auto ta = net_->tunnel("twtun0", &a);
  auto tb = net_->tunnel("twtun1", &b);
  ASSERT_TRUE(ta.ok() && tb.ok());
  run([&](Client& c) {
    // No program is listed and the tunnel rule set blocks DNS outside the tunnel, so neither kind
    // of packet sent below may reach the server at any moment of a swap.
    auto f = apply(c, Policy{{}, false, true});
    ASSERT_TRUE(f);
    // Taken after the arming, so that traffic from before it is not counted as a leak.
    const uint64_t before = net_->arrived();
    std::atomic<bool> stop{false};
    std::atomic<int> tries{0};
    // TCP connections and DNS queries every 10 ms, never waiting for an answer.
    std::thread hammer([&] {
      sockaddr_storage http, dns;
      socklen_t hl = 0, dl = 0;
      makeAddress(kServer4, 80, &http, &hl);
      makeAddress(kServer4, 53, &dns, &dl);
      const unsigned char query[12] = {0x74, 0x77, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      UniqueFd last;
      // A new thread inherits its creator's network namespace, so this one sends from the client.
      // Sleeping until a fixed schedule rather than for 10 ms makes up for slow rounds, which
      // gives about 1000 tries in 10 seconds.
      for (auto next = Clock::now(); !stop; next += 10ms) {
        UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        (void)::connect(tcp.get(), reinterpret_cast<sockaddr*>(&http), hl);
        last = std::move(tcp);  // open until the next one, so its retries go out too
        UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        (void)::sendto(udp.get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&dns), dl);
        ++tries;
        std::this_thread::sleep_until(next);
      }
    });
    const auto end = Clock::now() + 10s;
    for (int i = 0; Clock::now() < end; ++i) {
      // Even rounds permit b and odd ones a, about 20 swaps in all. EXPECT is needed here: an
      // ASSERT would leave while hammer is still joinable, and destroying it then ends the
      // process.
      EXPECT_TRUE(f->PermitInterface(i % 2 ? a : b).ok());
      std::this_thread::sleep_for(500ms);  // the pace of the swaps, not a wait for anything
    }
    stop = true;
    hammer.join();
    // Half the nominal number of tries, to make sure that the unchanged count below was put to the
    // test.
    EXPECT_GT(tries, 500);
    EXPECT_EQ(net_->arrived(), before) << "packets of a program not allowed reached the server";
    ASSERT_TRUE(f->Close().ok());
    // The counterpart of the check above: once closed, a datagram must get through and raise the
    // count, or an unchanged count would mean nothing.
    EXPECT_EQ(ReachUdp(kServer4, 5000), Reach::Pass);
    EXPECT_GT(net_->arrived(), before) << "the server counts nothing";
  });
}

}  // namespace
}  // namespace tw::killswitch::test
