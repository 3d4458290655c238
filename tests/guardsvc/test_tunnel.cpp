// Tunnel mode through the request handler, with the test core's TUN inbound standing in for the
// core: the whole test process runs in a network namespace of its own, made before any thread
// starts, so the core (started from the spawner thread), its interface and its routes all live
// there. The namespace has an uplink of its own (one end of a veth pair with the default route)
// that must see none of the traffic meant for the tunnel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "guardsvc/fakes.h"
#include "guardsvc/server.h"
#include "guardsvc/tunnel_kit.h"
#include "netinfo/netinfo.h"
#include "support/support.h"
#include "util/base64.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::guardsvc::test {
namespace {

using namespace std::chrono_literals;

// Entered at load time, before any thread exists, so every thread of the process shares them:
// a network namespace, and a mount namespace in which /etc/resolv.conf is a file of the test's
// own naming the uplink's resolver.
const testsupport::PrivateNetwork kNetwork(kNetworkResolvConf);
const bool kOwnNamespace = kNetwork.entered();

const Peer kA{1, 1000, 11};
const Peer kB{2, 1000, 12};

int64_t txPackets(const std::string& ifname) {
  return std::atoll(
      tryReadFile("/sys/class/net/" + ifname + "/statistics/tx_packets").value_or("0").c_str());
}

// Whether the thread of the process sleeps in a futex wait (x86-64 system call 202), which is
// where a waiter on the core's exit sits.
bool inFutexWait(pid_t tid) {
  const std::string call =
      tryReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall").value_or("");
  return startsWith(call, "202 ");
}

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kOwnNamespace) GTEST_SKIP() << "тест требует прав root и своего сетевого пространства";
    ASSERT_TRUE(AddUplink());
    metricsPort_ = core::FreePort(21000);
    server_ = make(nullptr);
  }
  std::unique_ptr<Server> make(std::shared_ptr<TimeSource> clock) {
    ServerOptions o;
    o.clock = std::move(clock);
    o.version = "1.0.0";
    o.edition = brand::Release();
    o.killSwitches = ks_;
    o.coreFiles = coreFiles_;
    o.log = &log_;
    return std::make_unique<Server>(std::move(o));
  }
  void TearDown() override {
    server_.reset();
    RemoveUplink();
    (void)Sh("ip link del rival 2>/dev/null");
  }

  Response call(const Peer& p, const Request& r) { return server_->answer(p, EncodeRequest(r)); }
  Response call(const Peer& p, const std::string& name) { return call(p, op(name)); }

  Request start() const {
    Request r = op("tun-start");
    r.config = TunConfig(metricsPort_);
    r.port = metricsPort_;
    return r;
  }
  // Packets the core read from its interface under the key.
  int64_t tunCount(const std::string& key) const { return TunPackets(metricsPort_, key); }
  std::string serviceLog() const { return tryReadFile(log_.path()).value_or(""); }
  // The running core's process id, found by its executable.
  int corePid() const {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
      if (!ec && exe == coreFiles_->ExePath()) return std::atoi(e.path().filename().c_str());
    }
    return 0;
  }

  testsupport::TempDir dir_;
  core::MemoryBundle bundle_ = testsupport::TestCoreBundle();
  std::shared_ptr<core::Files> coreFiles_ =
      std::make_shared<core::Files>(dir_.file("core"), bundle_);
  std::shared_ptr<FakeKillSwitches> ks_ = std::make_shared<FakeKillSwitches>();
  ServiceLog log_{dir_.path()};
  int metricsPort_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(Tunnel, CarriesTheTrafficAndAlternatesNamesAcrossStarts) {
  Response r = call(kA, start());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.tun);
  // A fresh service without a choice takes the alternative name first.
  EXPECT_EQ(r.adapter, "tarnwick1");
  EXPECT_TRUE(netinfo::Routed("tarnwick1"));
  EXPECT_EQ(std::filesystem::status(coreFiles_->Dir() + "/tun-config.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const int64_t uplinkBefore = txPackets("uplink");
  SendUdp(kFar, 9, 50);
  EXPECT_TRUE(eventually([&] { return tunCount(std::string(kFar) + "/udp") == 50; }))
      << tunCount(std::string(kFar) + "/udp");
  EXPECT_EQ(txPackets("uplink"), uplinkBefore);

  // A second start stops the first core and takes the other name.
  r = call(kA, start());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.adapter, "tarnwick0");
  EXPECT_TRUE(netinfo::Routed("tarnwick0"));
  EXPECT_FALSE(netinfo::Find("tarnwick1").found);

  r = call(kA, "tun-stop");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.tun);
  EXPECT_TRUE(eventually([] { return !netinfo::Find("tarnwick0").found; }));
  // Traffic takes the uplink again.
  EXPECT_FALSE(netinfo::Routed("tarnwick0"));
}

TEST_F(Tunnel, ACoreThatExitsAtOnceUsesThreeAttempts) {
  ASSERT_TRUE(coreFiles_->EnsureExtracted().ok());
  const auto unpacked = std::filesystem::last_write_time(coreFiles_->ExePath());
  ::setenv("TESTCORE_FAULTS", R"({"refuseStart":true})", 1);
  Response r = call(kA, start());
  ::unsetenv("TESTCORE_FAULTS");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(startsWith(r.error, "ядро завершилось ")) << r.error;
  EXPECT_FALSE(r.tun);
  const std::string log = serviceLog();
  EXPECT_TRUE(contains(log, "запуск туннеля, попытка 1 из 3, адаптер \"tarnwick1\"")) << log;
  EXPECT_TRUE(contains(log, "запуск туннеля, попытка 2 из 3, адаптер \"tarnwick0\"")) << log;
  EXPECT_TRUE(contains(log, "туннель не поднялся, попытка 3 из 3: ядро завершилось")) << log;
  // The later attempts start from freshly unpacked core files.
  EXPECT_NE(std::filesystem::last_write_time(coreFiles_->ExePath()), unpacked);
}

// The owner is told the core's own words; the service log, open to every user, keeps only what
// the core log keeps of them.
TEST_F(Tunnel, AFailedStartQuotesTheCoresDestinationsOnlyToItsOwner) {
  ::setenv(
      "TESTCORE_FAULTS",
      R"({"refuseStart":true,"printLines":["[Info] app/dispatcher: Hit route rule: [tw:p:site] )"
      R"(so taking detour [direct] for [tcp:visited-site.example:443]","[Info] proxy: )"
      R"(failed to dial other-site.example:443"]})",
      1);
  Request req = start();
  req.logKey = base64::encode(std::string(kLogKeySize, 'k'));
  Response r = call(kA, req);
  ::unsetenv("TESTCORE_FAULTS");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(contains(r.error, "failed to dial other-site.example:443")) << r.error;
  const std::string log = serviceLog();
  EXPECT_FALSE(contains(log, "visited-site.example")) << log;
  EXPECT_FALSE(contains(log, "other-site.example")) << log;
  EXPECT_TRUE(contains(log,
                       "туннель не поднялся, попытка 3 из 3: ядро завершилось (exit status 23) "
                       "[Info] app/dispatcher: Hit route rule: [tw:p:site] so taking detour "
                       "[direct] for [enc:"))
      << log;
}

TEST_F(Tunnel, AStartFirstRemovesInterfacesLeftUnderTheEditionsNames) {
  ASSERT_TRUE(Sh("ip tuntap add mode tun name tarnwick"));
  ASSERT_TRUE(call(kA, start()).ok);
  EXPECT_FALSE(netinfo::Find("tarnwick").found);
  const std::string log = serviceLog();
  EXPECT_TRUE(contains(log, "убран остаток адаптера \"tarnwick\" (перед запуском, попытка 1)"))
      << log;
  // Names that had nothing left are not mentioned.
  EXPECT_FALSE(contains(log, "остаток адаптера \"tarnwick0\"")) << log;
}

TEST_F(Tunnel, ARivalRouteFailsTheStartWithoutFurtherAttempts) {
  // A more specific route towards the reference address through another interface.
  ASSERT_TRUE(
      Sh("ip link add rival type veth peer name rival-far && ip link set rival-far up && ip link "
         "set rival up && "
         "ip route add 1.1.1.0/24 dev rival"));
  Response r = call(kA, start());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(startsWith(r.error,
                         "маршрут по умолчанию не ведёт в виртуальный адаптер — "
                         "вероятно, мешает другая VPN-программа"))
      << r.error;
  EXPECT_FALSE(contains(serviceLog(), "попытка 2 из 3"));
  EXPECT_FALSE(netinfo::Find("tarnwick1").found);
}

TEST_F(Tunnel, AStopDuringAStartCancelsIt) {
  Request req = start();
  req.port = core::FreePort(22000);  // never opened: the start waits on it
  std::atomic<bool> done = false;
  Response started;
  std::thread starter([&] {
    started = call(kA, req);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return contains(serviceLog(), "запуск туннеля, попытка 1"); }));
  EXPECT_TRUE(call(kB, "tun-stop").ok);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  starter.join();
  EXPECT_FALSE(started.ok);
  // A start that ran on would have ended at the core's readiness limit, with that failure's text,
  // and tried again.
  EXPECT_EQ(started.error, "запуск отменён другой командой");
  EXPECT_FALSE(contains(serviceLog(), "попытка 2"));
}

TEST_F(Tunnel, ACoreKilledFromOutsideIsReportedAndTheKillSwitchStays) {
  Request arm = op("enable");
  arm.tun = true;
  ASSERT_TRUE(call(kA, arm).ok);
  ASSERT_TRUE(call(kA, start()).ok);
  Response waited;
  std::thread waiter([&] { waited = call(kB, "tun-wait"); });
  const int pid = corePid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  waiter.join();
  EXPECT_TRUE(waited.ok);
  EXPECT_TRUE(waited.died);
  EXPECT_TRUE(contains(waited.reason, "signal: killed")) << waited.reason;
  EXPECT_TRUE(eventually([&] { return !call(kA, "ping").tun; }));
  EXPECT_TRUE(call(kA, "ping").active);
  EXPECT_EQ(ks_->live(), 1);
  EXPECT_TRUE(
      eventually([&] { return contains(serviceLog(), "ядро режима TUN завершилось само"); }));
}

TEST_F(Tunnel, WaitReportsAStopByCommandAsNoDeath) {
  Response r = call(kA, "tun-wait");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.died);
  EXPECT_EQ(r.reason, "ядро не запущено");

  ASSERT_TRUE(call(kA, start()).ok);
  Response waited;
  std::atomic<pid_t> tid = 0;
  std::thread waiter([&] {
    tid = ::gettid();
    waited = call(kB, "tun-wait");
  });
  ASSERT_TRUE(eventually([&] { return tid != 0 && inFutexWait(tid); }));
  // The waiter holds no lock, so the stop is served while it waits.
  EXPECT_TRUE(call(kA, "tun-stop").ok);
  waiter.join();
  EXPECT_TRUE(waited.ok);
  EXPECT_FALSE(waited.died);
}

// Every stop of the tunnel and every change of the kill switch is in the service log with why:
// a command and its user, a new start, the owner's client gone past the grace, the stop.
TEST_F(Tunnel, TheServiceLogTellsEachStopAndKillSwitchChangeWithWhy) {
  auto clock = std::make_shared<ManualClock>();
  server_ = make(clock);
  Request arm = op("enable");
  arm.tun = true;
  ASSERT_TRUE(call(kA, arm).ok);
  ASSERT_TRUE(call(kA, "disable").ok);
  ASSERT_TRUE(call(kA, start()).ok);
  ASSERT_TRUE(call(kA, start()).ok);
  ASSERT_TRUE(call(kB, "tun-stop").ok);
  // The owner's client goes with the kill switch armed and the tunnel up.
  {
    ScriptedConnection conn(kA, {EncodeRequest(arm), EncodeRequest(start())});
    server_->handle(conn);
    for (const std::string& answer : conn.answers())
      ASSERT_TRUE(DecodeResponse(answer)->ok) << answer;
  }
  ASSERT_TRUE(clock->waitForSleepers(2, Context::background().withTimeout(30s)));
  clock->advance(kOwnerGrace);
  ASSERT_TRUE(eventually([&] { return !call(kB, "ping").tun && !call(kB, "ping").active; }));
  // And at the stop of the service.
  ASSERT_TRUE(call(kA, arm).ok);
  ASSERT_TRUE(call(kA, start()).ok);
  server_->stop();

  const std::vector<std::string> told = {
      "блокировка трафика включена для uid 1000, с правилами туннеля",
      "блокировка трафика снята: по команде uid 1000",
      "туннель остановлен: перед новым запуском",
      "туннель остановлен: по команде uid 1000",
      "клиент uid 1000 отключился: блокировка трафика снимется через 45 с, если он не вернётся",
      "клиент uid 1000 отключился: туннель остановится через 45 с, если он не вернётся",
      "туннель остановлен: клиент uid 1000 не вернулся за 45 с",
      "блокировка трафика снята: клиент uid 1000 не вернулся за 45 с",
      "туннель остановлен: служба останавливается",
      "блокировка трафика снята: служба останавливается",
  };
  const std::string log = serviceLog();
  for (const std::string& line : told) EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
}

TEST_F(Tunnel, LeftOversOfAnEarlierRunAreRemovedAfterTheStartUpDelay) {
  auto clock = std::make_shared<ManualClock>();
  server_ = make(clock);
  ASSERT_TRUE(Sh("ip tuntap add mode tun name tarnwick1"));
  server_->sweepLeftovers();
  ASSERT_TRUE(clock->waitForSleepers(1, Context::background().withTimeout(10s)));
  EXPECT_TRUE(netinfo::Find("tarnwick1").found);
  clock->advance(kLeftoverDelay);
  EXPECT_TRUE(eventually([] { return !netinfo::Find("tarnwick1").found; }));
  EXPECT_TRUE(eventually([&] {
    return contains(serviceLog(),
                    "чистка адаптера \"tarnwick1\" (остался с прошлого запуска службы): удалено");
  })) << serviceLog();
  EXPECT_TRUE(contains(serviceLog(),
                       "чистка адаптера \"tarnwick0\" (остался с прошлого запуска "
                       "службы): устройства нет"));
}

TEST_F(Tunnel, ACoreFolderOthersMayWriteIsRefused) {
  ASSERT_TRUE(coreFiles_->EnsureExtracted().ok());
  ASSERT_EQ(::chmod(coreFiles_->Dir().c_str(), 0777), 0);
  Response r = call(kA, start());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(std::filesystem::exists(coreFiles_->Dir() + "/tun-config.json"));
  EXPECT_FALSE(netinfo::Find("tarnwick1").found);
}

TEST_F(Tunnel, ADryRepairOnlyStopsTheTunnelAndReports) {
  ASSERT_TRUE(call(kA, start()).ok);
  const auto exe = coreFiles_->ExePath();
  const auto before = std::filesystem::last_write_time(exe);
  Request req = op("repair");
  req.dry = true;
  Response r = call(kA, req);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.tun);
  for (const char* line :
       {"туннель был поднят — останавливаем его на время ремонта", "—— Система ——",
        "—— Сетевые интерфейсы ——", "uplink [", "—— Устройство TUN ——", "/dev/net/tun: есть",
        "—— Другие VPN-программы ——", "—— Файлы ядра ——", "—— Итог ——",
        "ИТОГ: только диагностика, ничего не менялось"})
    EXPECT_TRUE(contains(r.log, line)) << line << "\n" << r.log;
  EXPECT_FALSE(contains(r.log, "—— Ремонт ——"));
  // A tunnel has just run, so the driver is there, as a module or built into the kernel.
  EXPECT_FALSE(contains(r.log, "модуль tun: не загружен")) << r.log;
  EXPECT_EQ(std::filesystem::last_write_time(exe), before);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("adapter.txt")));
  EXPECT_FALSE(std::filesystem::exists(coreFiles_->Dir() + "/tun-probe.json"));
  EXPECT_TRUE(contains(serviceLog(), "ремонт: ИТОГ: только диагностика"));
}

// A link planted where the service keeps resolv.conf's text from before a tunnel is not
// followed into /etc/resolv.conf when the service starts again.
TEST_F(Tunnel, ALinkAtTheKeptResolverTextIsNotFollowed) {
  server_.reset();
  dir_.write("planted", "nameserver 192.0.2.66\n");
  ASSERT_EQ(::symlink(dir_.file("planted").c_str(), dir_.file("resolv.conf.before-tunnel").c_str()),
            0);
  const std::string pointed =
      "# set by the VPN service while its tunnel is up\nnameserver 172.19.77.2\n";
  ASSERT_TRUE(std::ofstream("/etc/resolv.conf") << pointed);
  server_ = make(nullptr);
  EXPECT_EQ(tryReadFile("/etc/resolv.conf").value_or(""), pointed);
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.file("resolv.conf.before-tunnel")));
  ASSERT_TRUE(std::ofstream("/etc/resolv.conf") << kNetworkResolvConf);
}

TEST_F(Tunnel, ARepairBringsATestInterfaceUpAndRemovesIt) {
  Request req = op("repair");
  Response r = call(kA, req);
  ASSERT_TRUE(r.ok) << r.error;
  for (const char* line :
       {"—— Ремонт ——", "завершено осиротевших ядер: 0",
        "удаление устройства tarnwick0 → устройства нет", "имя адаптера: \"tarnwick0\"",
        "адаптер \"tarnwick0\" появился и поднят через", "адаптер пробы убран",
        "ИТОГ: адаптер создаётся и поднимается. Попробуйте подключиться"})
    EXPECT_TRUE(contains(r.log, line)) << line << "\n" << r.log;
  EXPECT_FALSE(contains(r.log, "под другим именем"));
  EXPECT_FALSE(netinfo::Find("tarnwick0").found);
  EXPECT_FALSE(std::filesystem::exists(coreFiles_->Dir() + "/tun-probe.json"));
  EXPECT_EQ(r.adapter, "tarnwick0");
}

TEST_F(Tunnel, LookupsGoIntoTheTunnelWhileItIsUp) {
  ASSERT_TRUE(call(kA, start()).ok);
  EXPECT_EQ(tryReadFile("/etc/resolv.conf").value_or(""),
            std::string("# set by the VPN service while its tunnel is up\nnameserver ") + kTunDns +
                "\noptions timeout:1 attempts:1\n");
  const int64_t uplinkBefore = txPackets("uplink");
  LookUp(100);
  const std::string key = std::string(kTunDns) + "/udp";
  EXPECT_TRUE(eventually([&] { return tunCount(key) >= 100; })) << tunCount(key);
  EXPECT_EQ(txPackets("uplink"), uplinkBefore);

  ASSERT_TRUE(call(kA, "tun-stop").ok);
  EXPECT_EQ(tryReadFile("/etc/resolv.conf").value_or(""), kNetworkResolvConf);
}

TEST_F(Tunnel, TheResolverComesBackWhenTheCoreDiesByItself) {
  ASSERT_TRUE(call(kA, start()).ok);
  ASSERT_NE(tryReadFile("/etc/resolv.conf").value_or(""), kNetworkResolvConf);
  ASSERT_EQ(::kill(corePid(), SIGKILL), 0);
  EXPECT_TRUE(eventually(
      [] { return tryReadFile("/etc/resolv.conf").value_or("") == kNetworkResolvConf; }));
}

}  // namespace
}  // namespace tw::guardsvc::test
