// The Guard client against the real service on a socket of the test's own, and against a
// scripted server for the answers, delays and drops the real service does not give on demand.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "compatcore/compat.h"
#include "guardclient/client.h"
#include "guardsvc/fakes.h"
#include "guardsvc/service.h"
#include "guardsvc/texts.h"
#include "support/support.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/tasks.h"

namespace tw::guardsvc::test {
namespace {

// The program's client, not the raw test client of the service's own tests.
using Client = ::tw::guardclient::Client;
using ::tw::guardclient::ClientOptions;
using ::tw::guardclient::GuardStatus;
using ::tw::guardclient::ProbeResult;
using ::tw::guardclient::ServiceManager;
using ::tw::guardclient::ServiceState;

std::string selfExe() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The real service in this process, on the folder's socket, with counting kill switches and a
// manual clock for the owner's grace.
class InProcessService {
 public:
  InProcessService(const std::string& folder, std::shared_ptr<ManualClock> clock,
                   std::shared_ptr<FakeKillSwitches> switches)
      : folder_(folder), clock_(std::move(clock)), switches_(std::move(switches)) {}
  ~InProcessService() { stop(); }

  std::string socket() const { return folder_ + "/guard.sock"; }
  bool running() const { return running_; }

  void start() {
    NotifySocket ready(folder_ + "/notify" + std::to_string(++runs_));
    testsupport::ScopedEnv env("NOTIFY_SOCKET", ready.path());
    ServiceOptions o;
    o.socketPath = socket();
    o.logFolder = folder_;
    o.server.version = "1.0.0";
    o.server.edition = brand::Release();
    o.server.clock = clock_;
    o.server.killSwitches = switches_;
    ctx_ = Context::background().withCancel();
    thread_ = std::thread([o, ctx = ctx_] { Execute(o, ctx); });
    ASSERT_TRUE(ready.wait("READY=1"));
    running_ = true;
  }

  void stop() {
    if (!thread_.joinable()) return;
    ctx_.cancel();
    thread_.join();
    running_ = false;
  }

 private:
  std::string folder_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<FakeKillSwitches> switches_;
  Context ctx_ = Context::background();
  std::thread thread_;
  std::atomic<bool> running_{false};
  int runs_ = 0;
};

// A unit that is installed and stopped: the service comes up on the start request numbered
// startOn.
class FakeUnit final : public ServiceManager {
 public:
  FakeUnit(InProcessService& service, int startOn) : service_(service), startOn_(startOn) {}
  ServiceState state() override { return {installed, service_.running()}; }
  void tryStart() override {
    if (++starts == startOn_) service_.start();
  }
  bool installed = true;
  std::atomic<int> starts{0};

 private:
  InProcessService& service_;
  const int startOn_;
};

class AgainstService : public ::testing::Test {
 protected:
  void SetUp() override { service_.start(); }

  ClientOptions options() const {
    ClientOptions o;
    o.socketPath = service_.socket();
    o.edition = brand::Release();
    return o;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeKillSwitches> switches_ = std::make_shared<FakeKillSwitches>();
  InProcessService service_{dir_.path(), clock_, switches_};
};

TEST_F(AgainstService, EnableSendsTheProgramsAndDisableReleases) {
  const std::string core = selfExe();
  testsupport::ScopedEnv allow("TARNWICK_GUARD_ALLOW", ";/usr/bin/true;;/usr/bin/env");
  ClientOptions o = options();
  o.allowLan = true;
  Client client(o);
  // The core's launcher and what it becomes, both let through, ahead of the client's own.
  ASSERT_TRUE(client.Enable({core, compatcore::kV2rayPath}, false).ok());
  ASSERT_EQ(switches_->live(), 1);
  const auto policy = switches_->policies().back();
  EXPECT_EQ(policy.apps, (std::vector<std::string>{core, compatcore::kV2rayPath, selfExe(),
                                                   "/usr/bin/true", "/usr/bin/env"}));
  EXPECT_TRUE(policy.allowLan);

  const GuardStatus st = client.Status();
  EXPECT_TRUE(st.answered && st.compatible);
  EXPECT_EQ(client.Info().version, "1.0.0");
  EXPECT_EQ(client.Info().proto, kProto);
  EXPECT_EQ(client.TunAdapter(), brand::Release().TunAdapter);

  ASSERT_TRUE(client.Disable().ok());
  EXPECT_TRUE(switches_->waitLive(0));
}

TEST_F(AgainstService, OwnershipLastsWithTheConnectionAndEndsAfterTheGrace) {
  auto client = std::make_unique<Client>(options());
  ASSERT_TRUE(client->Enable({selfExe()}, false).ok());
  // Calls in between use the same connection, so nothing is released meanwhile.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Available());
  EXPECT_EQ(switches_->live(), 1);

  // The service arms its left-over adapter sweep just after it reports ready, so that timer may
  // fall asleep only now: counted before it sleeps, it would pass for the owner's grace.
  const Context wait = Context::background().withTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(clock_->waitForSleepers(1, wait));
  const size_t before = clock_->sleepers();
  client.reset();
  ASSERT_TRUE(clock_->waitForSleepers(before + 1, wait));
  clock_->advance(kOwnerGrace - std::chrono::seconds(1));
  EXPECT_EQ(switches_->live(), 1);
  clock_->advance(std::chrono::seconds(1));
  EXPECT_TRUE(switches_->waitLive(0));
}

TEST_F(AgainstService, RefusalsCarryTheServiceText) {
  Client client(options());
  const auto st = client.StartTun(Context::background(), "{}", 0);
  ASSERT_FALSE(st.ok());
  // The sanitiser's refusal of a configuration without a tunnel inbound, word for word.
  EXPECT_EQ(st.error().text(), "конфиг без TUN");
  switches_->failNext("правила не легли");
  const auto en = client.Enable({selfExe()}, false);
  ASSERT_FALSE(en.ok());
  EXPECT_EQ(en.error().text(), "правила не легли");
}

TEST_F(AgainstService, ARestartedServiceIsReachedAgain) {
  Client client(options());
  ASSERT_TRUE(client.Available());
  service_.stop();
  service_.start();
  // The kept connection died with the old run: one call finds that out and forgets it.
  EXPECT_FALSE(client.Status().answered);
  EXPECT_TRUE(client.Status().answered);
  EXPECT_TRUE(client.Enable({selfExe()}, false).ok());
}

TEST_F(AgainstService, ProbeAndLogAndWatchUseTheirOwnConnections) {
  Client client(options());
  ASSERT_TRUE(client.Enable({selfExe()}, false).ok());
  const ProbeResult p = Client::Probe(service_.socket());
  EXPECT_TRUE(p.answered && p.holds && !p.tun);
  auto chunk = client.TunLog(0);
  ASSERT_TRUE(chunk.ok()) << chunk.error().text();
  EXPECT_TRUE(chunk->lines.empty());
  // Without a tunnel core the service answers the watch at once as a death with its reason.
  auto notices = client.WatchTun(Context::background());
  EXPECT_EQ(notices->receive(), std::optional<std::string>("ядро не запущено"));
  // The watch closes its queue after the one notice.
  EXPECT_EQ(notices->receive(), std::nullopt);
  EXPECT_TRUE(notices->closed());
}

class ReadyFromStopped : public ::testing::Test {
 protected:
  ClientOptions options(std::shared_ptr<ServiceManager> unit) const {
    ClientOptions o;
    o.socketPath = service_.socket();
    o.manager = std::move(unit);
    return o;
  }

  testsupport::TempDir dir_;
  InProcessService service_{dir_.path(), std::make_shared<ManualClock>(),
                            std::make_shared<FakeKillSwitches>()};
};

TEST_F(ReadyFromStopped, StartsTheServiceAndTellsOnce) {
  auto unit = std::make_shared<FakeUnit>(service_, 3);
  Client client(options(unit));
  int told = 0;
  EXPECT_TRUE(client.Ready(Context::background(), [&] { ++told; }));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(unit->starts, 3);
}

TEST_F(ReadyFromStopped, GivesUpAtOnceWhenNothingIsInstalled) {
  auto unit = std::make_shared<FakeUnit>(service_, 1);
  unit->installed = false;
  Client client(options(unit));
  int told = 0;
  EXPECT_FALSE(client.Ready(Context::background(), [&] { ++told; }));
  EXPECT_EQ(told, 0);
  EXPECT_EQ(unit->starts, 0);
  EXPECT_TRUE(client.Disable().ok());
}

TEST_F(ReadyFromStopped, EndsWithTheContext) {
  auto unit = std::make_shared<FakeUnit>(service_, 1000);
  Client client(options(unit));
  const Context ctx = Context::background().withCancel();
  EXPECT_FALSE(client.Ready(ctx, [&] { ctx.cancel(); }));
}

}  // namespace
}  // namespace tw::guardsvc::test
