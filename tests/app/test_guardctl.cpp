// The Guard service's control through the real dispatcher: the real Guard client against a
// stand-in service on a Unix socket, an elevator that runs nothing, a loopback mirror with setup
// files signed by a key of the test's own, and a real engine with the test core.
#include "app/guardctl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>

#include "app/guard_fixture.h"
#include "engine/session_fixture.h"
#include "host/dispatcher.h"
#include "host/operations.h"
#include "support/mirror.h"
#include "update/fixture.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::app {
namespace {

using engine::testing::coreServer;
using testing::FakeElevator;
using testing::GuardStandIn;
using Outcome = guardclient::Elevator::Outcome;

// The program's version in these tests; services of 0.9.0 are older than it, one of 1.3.0 is
// newer.
constexpr const char* kVersion = "1.2.0";

// Writes the file with its missing folders.
bool put(const std::string& path, const std::string& bytes) {
  // The parent folders come first, since ofstream creates a file but no folder.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // The flush brings a failed write to light before the answer; the destructor would hide it.
  return bool(out.flush());
}

class GuardControlTest : public engine::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The setup and update paths name this file as the program, so it has to exist.
    ASSERT_TRUE(put(self_, "the program"));
  }
  void TearDown() override {
    // Users go before what they use: the dispatcher runs operations bound to the control, and the
    // control reaches the engine, which ends with the base class.
    dispatcher_.reset();
    control_.reset();
    service_.reset();
    SessionTest::TearDown();
  }

  // The control of the edition, with or without an update channel.
  void make(const brand::Passport& edition, bool channel = true) {
    channel_.edition = edition;
    // An empty address means a build without an update channel. The key is the test channel's, so
    // what channel_ signs verifies in the control.
    update::Settings build{kVersion, "", "", channel ? mirror_.url("") : "",
                           channel_.key.publicKeyBase64()};
    // Each place lies under the test's data folder, so nothing installed on the machine can
    // influence a result.
    GuardPlaces places;
    places.elevator = elevator_;
    places.selfPath = self_;
    places.programDir = data_.file("program");
    places.dataDir = data_.path();
    places.serviceDir = data_.file("service");
    // Called when one attempt has to wait for another. A promise can be set just once and throws
    // on a second try, hence the exchange, which lets the first call alone through.
    places.onWait = [this] {
      if (!waitedOnce_.exchange(true)) waited_.set_value();
    };
    control_ = std::make_unique<GuardControl>(client_, update::MakeFeed(build, edition, clock_),
                                              facts_, places);
    // A fresh table, so that no operation stays bound to the control of an earlier make.
    ops_ = host::Operations();
    BindGuardOperations(ops_, *control_);
    dispatcher_ = std::make_unique<host::Dispatcher>(ops_, [](std::string_view) {});
    (void)engine();
  }
  void serve(int proto, const std::string& version) {
    service_.reset();  // its end removes the socket file
    service_ = std::make_unique<GuardStandIn>(socket_, proto, version);
  }

  // Blocks until the operation has answered, which is why the callback may hold the local promise
  // by reference.
  host::Answer call(const std::string& name) {
    std::promise<host::Answer> done;
    dispatcher_->dispatch(ojson::Object{{"name", name}, {"args", ojson::Array{}}},
                          [&](host::Answer a) { done.set_value(std::move(a)); });
    return done.get_future().get();
  }
  static std::string json(const ojson::Value& v) { return ojson::Encode(v).valueOr("?"); }
  // The expected value goes through the same ToJson as the real one, so the comparison is about
  // the four flags and not about field names.
  static std::string info(bool installed, bool compatible, bool updateBlock, bool outdated) {
    return json(ToJson(GuardInfo{installed, compatible, updateBlock, outdated}));
  }
  bool logged(const std::string& part) { return tw::contains(engine().log().Text(), part); }
  // Read before and after an operation; the difference tells whether a new connection was begun.
  size_t connects() { return engine().generation(); }

  // The dev edition's setup program on the mirror, signed for the program's version.
  std::string publishSetup(const std::string& bytes) {
    // For this version the path begins with "/dev/v1.2.0/"; the signature lies beside the file
    // under the same name with ".sig".
    const std::string base = "/dev/v" + std::string(kVersion) + "/" + brand::Dev().GuardSetup;
    mirror_.serve(base, testsupport::Reply(bytes));
    // The signature covers the bytes together with the version, so swapping the file under it
    // makes the check fail.
    mirror_.serve(base + ".sig", testsupport::Reply(channel_.signGuardSetup(bytes, kVersion)));
    return base;
  }
  std::string downloaded() const {
    // Where the control keeps a downloaded setup program. The name carries the service's version,
    // g0local, while the signature is made for the program's.
    return data_.file("guard-setup/g0local-" + brand::Dev().GuardSetup);
  }

  std::string socket_ = data_.file("guard.sock");
  std::string self_ = data_.file("tarnwick");
  update::TestChannel channel_;
  testsupport::ScriptedServer mirror_;
  std::unique_ptr<GuardStandIn> service_;
  // Built from socket_ while the members are being initialised, so socket_ has to stay declared
  // above it.
  guardclient::Client client_{[this] {
    guardclient::ClientOptions o;
    o.socketPath = socket_;
    return o;
  }()};
  // The engine is fetched through a function at each use, because a test may restart it and a
  // stored reference would go stale. The core's version shows up in the first line of the repair
  // report.
  EngineGuardContext facts_{[this] { return &engine(); }, [] { return std::string("25.1.1"); }};
  std::shared_ptr<FakeElevator> elevator_ = std::make_shared<FakeElevator>();
  std::promise<void> waited_;
  std::atomic<bool> waitedOnce_{false};
  // Declared after the client and the facts it works with, and so destroyed before them.
  std::unique_ptr<GuardControl> control_;
  host::Operations ops_;
  std::unique_ptr<host::Dispatcher> dispatcher_;
};

TEST_F(GuardControlTest, TheStatusTellsInstalledCompatibleUpdateBlockAndOutdated) {
  struct Case {
    bool dev;
    int proto;  // 0: nothing answers
    std::string version, expected;
  };
  // In the release edition the cases tie "outdated" to the protocol: 0.9.0 is outdated at 2 and 5
  // but not at 9. In the dev edition the version decides: g0local is current even at 5, and 0.9.0
  // is outdated even at 9. Protocol 2 is too old to be compatible, and the update block appears
  // with 9.
  const std::vector<Case> cases = {
      {false, 0, "", info(false, false, false, false)},
      {false, 2, "0.9.0", info(true, false, false, true)},
      {false, 5, "0.9.0", info(true, true, false, true)},
      {false, 9, "0.9.0", info(true, true, true, false)},
      {true, 5, "g0local", info(true, true, false, false)},
      {true, 9, "0.9.0", info(true, true, true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.proto) + " " + c.version);
    service_.reset();
    // Protocol 0 leaves the socket without a listener, which must read as not installed rather
    // than as an error.
    if (c.proto > 0) serve(c.proto, c.version);
    make(c.dev ? brand::Dev() : brand::Release());
    const host::Answer a = call("GuardStatus");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(json(a.value), c.expected);
  }
}

TEST_F(GuardControlTest, TheReleaseEditionInstallsThroughItsOwnElevatedRun) {
  make(brand::Release());
  struct Case {
    std::function<Result<Outcome>(const FakeElevator::Run&)> run;
    std::string error;  // empty: installed
  };
  // The order matters, as the cases share one control and socket: the third needs a silent socket
  // and the last starts a service. 126 stands for a declined request; with code 1 the run's own
  // output becomes the error, without its newline.
  const std::vector<Case> cases = {
      {[](const auto&) {
         return Outcome{126, "", false};
       },
       "Вы не разрешили установку. Без неё блокировка трафика мимо VPN не работает"},
      {[](const auto&) {
         return Outcome{1, "нет места на диске\n", false};
       },
       "нет места на диске"},
      {[](const auto&) {
         return Outcome{0, "", false};
       },
       "Служба установлена, но не отвечает. Перезагрузите компьютер и попробуйте снова"},
      {[this](const auto&) {
         // The service appears during the elevated run, as a real installation would bring it up.
         serve(9, kVersion);
         return Outcome{0, "", false};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    elevator_->answer = c.run;
    const host::Answer a = call("InstallGuard");
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_EQ(json(a.value), info(true, true, true, false));
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, c.error);
    }
    ASSERT_FALSE(elevator_->runs().empty());
    // Checked after failures too: each outcome must come from the program running itself.
    EXPECT_EQ(elevator_->runs().back().file, self_);
    EXPECT_EQ(elevator_->runs().back().args, std::vector<std::string>{"--install-guard"});
  }
}

TEST_F(GuardControlTest, TheDevEditionRunsItsSetupProgramAndWaitsForTheCurrentService) {
  make(brand::Dev());
  // Beside the program, in a folder named after the service's version: a setup program found here
  // is run without asking the mirror.
  const std::string beside = data_.file("program/guard/g0local/" + brand::Dev().GuardSetup);
  ASSERT_TRUE(put(beside, "setup placed by the installer"));

  // No output comes with the code, so the error has to fall back to the general text with the
  // number in it.
  elevator_->answer = [](const auto&) { return Outcome{2, "", false}; };
  host::Answer a = call("InstallGuard");
  EXPECT_EQ(
      a.error,
      "Установка помощника не удалась (код 2). Попробуйте ещё раз или перезагрузите компьютер");
  EXPECT_TRUE(logged("Помощник Windows: запускаем установщик " + beside));
  EXPECT_TRUE(logged("Помощник Windows: установщик завершился с кодом 2"));
  EXPECT_EQ(elevator_->runs().back().args, std::vector<std::string>{"/S"});

  // A service that answers but is not the version the setup program installs never counts.
  elevator_->answer = [this](const auto&) {
    // Protocol 9 would do for a working service, but the version is not g0local, so the control
    // must go on waiting until it gives up.
    serve(9, "0.9.0");
    return Outcome{0, "", false};
  };
  a = call("InstallGuard");
  EXPECT_EQ(a.error,
            "Помощник установлен, но не отвечает. Перезагрузите компьютер и попробуйте снова");
  // Many pings show that the control kept asking for a while and did not give up at the first
  // wrong answer.
  EXPECT_GE(service_->asked("ping"), 40);

  elevator_->answer = [this](const auto&) {
    // The right version is enough, even with the lower protocol.
    serve(5, "g0local");
    return Outcome{0, "", false};
  };
  a = call("InstallGuard");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(json(a.value), info(true, true, false, false));
  EXPECT_TRUE(mirror_.seen().empty()) << "the placed setup program needs no download";
}

TEST_F(GuardControlTest, TheSetupProgramIsAVerifiedEarlierDownloadOrANewOne) {
  make(brand::Dev());
  std::vector<std::string> ran;
  elevator_->answer = [&](const FakeElevator::Run& r) {
    // The content is read during the run, since the same path holds a different file later in the
    // test.
    ran.push_back(readFile(r.file).valueOr("<unreadable>"));
    // A failing code ends the installation right after the run, with no wait for a service; the
    // text in failed therefore proves that a setup program was run.
    return Outcome{3, "", false};
  };
  const std::string failed =
      "Установка помощника не удалась (код 3). Попробуйте ещё раз или перезагрузите компьютер";

  // The mirror has nothing: the download text, the cause in the log, nothing run.
  EXPECT_EQ(call("InstallGuard").error,
            "Не удалось скачать установщик помощника. Проверьте интернет и попробуйте снова");
  EXPECT_TRUE(logged("Помощник Windows: качаем установщик g0local"));
  EXPECT_TRUE(logged("Помощник Windows: установщик не скачан: "));
  EXPECT_TRUE(ran.empty());

  // A verified earlier download is run as it is.
  const std::string earlier = "setup downloaded before";
  ASSERT_TRUE(put(downloaded(), earlier));
  // The blanks and the newline around the signature must be ignored when it is read back.
  ASSERT_TRUE(put(downloaded() + ".sig", "  " + channel_.signGuardSetup(earlier, kVersion) + "\n"));
  const size_t asked = mirror_.seen().size();
  EXPECT_EQ(call("InstallGuard").error, failed);
  EXPECT_EQ(ran, std::vector<std::string>{earlier});
  // An unchanged count shows that the verified file was used without a single request to the
  // mirror.
  EXPECT_EQ(mirror_.seen().size(), asked);

  // A signature that does not verify sends it to the mirror for a new one.
  ASSERT_TRUE(put(downloaded() + ".sig", channel_.signGuardSetup("other", kVersion)));
  const std::string base = publishSetup("setup from the mirror");
  EXPECT_EQ(call("InstallGuard").error, failed);
  EXPECT_EQ(ran.back(), "setup from the mirror") << engine().log().Text();
  EXPECT_TRUE(mirror_.waitAsked(base, 1, std::chrono::seconds(1)));

  // A mirror file whose signature fails is not kept and not run.
  std::filesystem::remove(downloaded() + ".sig");
  // Only the program is replaced; the signature on the mirror still belongs to "setup from the
  // mirror".
  mirror_.serve(base, testsupport::Reply("setup someone swapped"));
  EXPECT_EQ(call("InstallGuard").error,
            "Не удалось скачать установщик помощника. Проверьте интернет и попробуйте снова");
  // Two runs so far, the earlier download and the first mirror file; the swapped one must not be
  // the third.
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(GuardControlTest, TheSelfUpdateDoesNothingAndLogsNothingForEachRefusal) {
  struct Case {
    std::string name;
    bool dev, channel;
    int proto;
    std::string version;
  };
  // Each case has one reason to refuse while the rest would allow an update: for example, protocol
  // 4 comes with an older version and a channel, so the protocol alone stops it.
  const std::vector<Case> cases = {
      {"no channel", false, false, 5, "0.9.0"},   {"dev edition", true, true, 5, "0.9.0"},
      {"nothing answers", false, true, 0, ""},    {"protocol 4", false, true, 4, "0.9.0"},
      {"same version", false, true, 9, kVersion}, {"newer service", false, true, 9, "1.3.0"},
  };
  // The signature is published, so a refusal cannot be mistaken for a failed download.
  mirror_.serve("/v" + std::string(kVersion) + "/" + brand::Release().ExeName + ".sig",
                testsupport::Reply("SIG"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    if (c.proto > 0) serve(c.proto, c.version);
    make(c.dev ? brand::Dev() : brand::Release(), c.channel);
    std::vector<std::string> stages;
    // Both ways into the self-update are tried, the one before a tunnel and the periodic one.
    control_->guardBeforeTun(Context::background(), [&](std::string s) { stages.push_back(s); });
    control_->refreshGuard(Context::background());
    EXPECT_TRUE(stages.empty());
    EXPECT_FALSE(logged("Помощник Windows"));
    if (service_) {
      EXPECT_EQ(service_->asked("update"), 0);
    }
  }
  EXPECT_TRUE(mirror_.seen().empty());
}

TEST_F(GuardControlTest, AnOlderServiceOfProtocolFiveIsUpdatedBeforeTheTunnel) {
  const std::string sigPath =
      "/v" + std::string(kVersion) + "/" + brand::Release().ExeName + ".sig";
  serve(5, "0.9.0");
  make(brand::Release());

  // No published signature: logged, nothing handed to the service.
  std::vector<std::string> stages;
  // The call gives no error back: a failed update shows in the log and must not keep the tunnel
  // from starting.
  control_->guardBeforeTun(Context::background(), [&](std::string s) { stages.push_back(s); });
  // The stage is announced before the signature is fetched, so it appears even though the update
  // then fails.
  EXPECT_EQ(stages, std::vector<std::string>{"Обновляем помощника Windows"})
      << engine().log().Text();
  EXPECT_TRUE(logged("Помощник Windows версии 0.9.0, программа — 1.2.0: обновляем"));
  EXPECT_TRUE(logged("Помощник Windows: подпись для обновления не получена: "));
  EXPECT_EQ(service_->asked("update"), 0);

  mirror_.serve(sigPath, testsupport::Reply(" SIGNATURE\n"));
  control_->guardBeforeTun(Context::background(), [&](std::string s) { stages.push_back(s); });
  ASSERT_EQ(service_->asked("update"), 1);
  guardsvc::Request update;
  // Keeps the last update request among the pings and others the service has recorded.
  for (const auto& r : service_->requests())
    if (r.op == "update") update = r;
  // The service is handed the path of the program itself, with the version and signature to check
  // it by.
  EXPECT_EQ(update.path, self_);
  EXPECT_EQ(update.version, kVersion);
  EXPECT_EQ(update.sig, "SIGNATURE");
  EXPECT_TRUE(logged("Помощник Windows обновлён до 1.2.0"));
  // One stage from the failed attempt and one from this one.
  EXPECT_EQ(stages.size(), 2u);

  // While connected the periodic refresh leaves the service alone.
  service_.reset();
  // An outdated service again, so an update would be due if the connection did not forbid it.
  serve(5, "0.9.0");
  engine().Connect(addServers({coreServer("Первый")})[0]);
  ASSERT_TRUE(waitConn("connected"));
  control_->refreshGuard(Context::background());
  EXPECT_EQ(service_->asked("update"), 0);
}

TEST_F(GuardControlTest, ABeforeTunnelCheckDuringARefreshWaitsForItAndThenFindsTheServiceCurrent) {
  mirror_.serve("/v" + std::string(kVersion) + "/" + brand::Release().ExeName + ".sig",
                testsupport::Reply("SIG"));
  serve(5, "0.9.0");
  service_->holdUpdates();
  make(brand::Release());

  std::thread refresh([&] { control_->refreshGuard(Context::background()); });
  if (!service_->waitUpdateAsked()) {
    // FAIL leaves the function, and destroying a thread that was not joined would end the whole
    // test program.
    refresh.join();
    FAIL() << "the refresh asked for no update";
  }
  std::vector<std::string> stages;
  std::thread beforeTun([&] {
    control_->guardBeforeTun(Context::background(), [&](std::string s) { stages.push_back(s); });
  });
  auto waited = waited_.get_future();
  // Wakes as soon as the control reports waiting; the 30 seconds only limit a failing run.
  const bool blocked = waited.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The release has to come before the joins, or both threads would wait for an answer that never
  // arrives.
  service_->releaseUpdates();
  refresh.join();
  beforeTun.join();
  // Checked after the joins for the same reason: a failed ASSERT returns at once.
  ASSERT_TRUE(blocked) << "the second attempt did not wait for the first";
  // One request for two attempts: the second looked at the service again after its wait and found
  // nothing to do, so it announced no stage either.
  EXPECT_EQ(service_->asked("update"), 1);
  EXPECT_TRUE(stages.empty());
  EXPECT_EQ(service_->version(), kVersion);
}

TEST_F(GuardControlTest, RemovalSwitchesToProxyAndReconnectsOnlyAConnectionThatNeededTheService) {
  struct Case {
    std::string name;
    bool connected, tun, killSwitch, reconnects;
  };
  // In tunnel mode the stand-in tunnel never starts: the connection stays "connecting".
  const std::vector<Case> cases = {
      {"disconnected", false, false, false, false},
      {"disconnected with the kill switch set", false, false, true, false},
      {"connected through the proxy", true, false, false, false},
      {"connected with the kill switch", true, false, true, true},
      {"connecting in tunnel mode", true, true, false, true},
  };
  guard_->startBlocks = true;
  const std::string key = addServers({coreServer("Первый")})[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The control reaches into the engine, so it has to go before the engine is restarted.
    dispatcher_.reset();
    control_.reset();
    restart();
    store_->UpdateSettings([&](store::Settings& s) {
      s.Mode = c.tun ? "tun" : "proxy";
      s.KillSwitch = c.killSwitch;
    });
    serve(9, kVersion);
    make(brand::Release());
    if (c.connected) {
      engine().Connect(key);
      // A tunnel that hangs never gets to "connected", so its case waits for the recorded StartTun
      // call instead.
      ASSERT_TRUE(c.tun ? testsupport::WaitUntil(
                              [&] {
                                for (const auto& call : guard_->calls())
                                  if (call.rfind("StartTun", 0) == 0) return true;
                                return false;
                              },
                              std::chrono::seconds(30))
                        : waitConn("connected"));
    }
    // Drops the events of the first connection; otherwise they could pass for the reconnect
    // checked below.
    events_.recording.clear();
    elevator_->answer = [this](const auto&) {
      // The service falls silent during the elevated run, and that silence is what the control
      // takes as removed.
      service_->stop();
      return Outcome{0, "", false};
    };
    const size_t before = connects();
    const host::Answer a = call("RemoveGuard");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(json(a.value), info(false, false, false, false));
    EXPECT_EQ(elevator_->runs().back().args, std::vector<std::string>{"--remove-guard"});
    EXPECT_EQ(connects() - before, c.reconnects ? 1u : 0u);
    // Opening the store anew reads what was saved, so a change kept only in memory would fail
    // here.
    const store::Settings s = store::Store::Open()->Settings();
    EXPECT_EQ(s.Mode, "proxy");
    EXPECT_FALSE(s.KillSwitch);
    if (c.reconnects) {
      ASSERT_TRUE(testing::WaitReconnected(events_));
      // The reconnect goes to the same server, now through the proxy, as the tunnel has no service
      // left.
      EXPECT_EQ(engine().Snapshot().ActiveKey, key);
      EXPECT_EQ(engine().Snapshot().Mode, "proxy");
    }
    // Ends the connection so that the next case starts from a known state.
    engine().Disconnect();
  }
}

TEST_F(GuardControlTest, ARemovalThatDidNotRemoveTheServiceSaysSo) {
  const std::string uninstaller = data_.file("service/uninstall-guard");
  const std::string stillThere = "Помощник не удалился. Перезагрузите компьютер и попробуйте снова";
  struct Case {
    std::string name;
    bool dev, withUninstaller;
    Outcome outcome;
    bool stops;
    std::string error, file, arg;
  };
  // The dev edition runs the uninstaller when there is one; without it, and in the release
  // edition, the program runs itself with "--remove-guard". A code of 0 is not believed alone:
  // when the service still answers, the removal counts as failed.
  const std::vector<Case> cases = {
      {"uninstaller fails",
       true,
       true,
       {3, "", false},
       false,
       "Удаление помощника не удалось (код 3). Попробуйте ещё раз или перезагрузите компьютер",
       uninstaller,
       "/S"},
      {"uninstaller says yes, service stays",
       true,
       true,
       {0, "", false},
       false,
       stillThere,
       uninstaller,
       "/S"},
      {"uninstaller removes it", true, true, {0, "", false}, true, "", uninstaller, "/S"},
      {"no uninstaller", true, false, {0, "", false}, true, "", self_, "--remove-guard"},
      {"own run says yes, service stays",
       false,
       false,
       {0, "", false},
       false,
       stillThere,
       self_,
       "--remove-guard"},
      {"own run declined",
       false,
       false,
       {126, "", false},
       false,
       "Вы не разрешили установку. Без неё блокировка трафика мимо VPN не работает",
       self_,
       "--remove-guard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without an uninstaller must not find the one placed for the case before.
    std::filesystem::remove(uninstaller);
    if (c.withUninstaller) {
      ASSERT_TRUE(put(uninstaller, "uninstaller"));
    }
    serve(9, c.dev ? "g0local" : kVersion);
    make(c.dev ? brand::Dev() : brand::Release());
    elevator_->answer = [this, &c](const auto&) {
      // Stopping is separate from the exit code, so a run can claim success while the service
      // stays.
      if (c.stops) service_->stop();
      return c.outcome;
    };
    const host::Answer a = call("RemoveGuard");
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_EQ(json(a.value), info(false, false, false, false));
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, c.error);
    }
    EXPECT_EQ(elevator_->runs().back().file, c.file);
    EXPECT_EQ(elevator_->runs().back().args, std::vector<std::string>{c.arg});
  }
}

// Compares whole repair reports as text. The two parts that change from run to run are taken out
// first: the time becomes a fixed mark, and the log part is checked on its own and cut off. Those
// checks expect a log longer than the report's limit, so a test calls fillLog before repair.
class RepairTest : public GuardControlTest {
 protected:
  // An engine log of about 50,000 bytes in whole lines.
  void fillLog() {
    for (int i = 0; i < 500; i++)
      engine().log().Add("запись " + std::to_string(i) + " " + std::string(80, 'x'));
    ASSERT_GE(engine().log().Text().size(), 50000u);
  }
  // The report without its log part, and checks that the log part is the log's own tail from a
  // whole line: at most 12,288 bytes, less than one line shorter.
  std::string checkedReport(const std::string& report) {
    const std::string header = "\n—— Журнал программы (последние записи) ——\n";
    const size_t at = report.find(header);
    EXPECT_NE(at, std::string::npos) << report;
    // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so
    // the missing header is handled by hand.
    if (at == std::string::npos) return report;
    const std::string tail = report.substr(at + header.size());
    const std::string log = engine().log().Text();
    const size_t from = log.find(tail);
    EXPECT_NE(from, std::string::npos);
    // The byte before the tail is a newline, so the cut fell between two lines and split none.
    EXPECT_EQ(log[from - 1], '\n');
    EXPECT_LE(tail.size(), 12288u);
    // A longest line has 111 bytes: 13 for the time and a space, 13 for the word and its space in
    // UTF-8, 4 for "499 ", 80 for the x's and 1 for the newline. Moving the cut to a whole line
    // loses less than that, and 120 leaves a little room.
    EXPECT_GT(tail.size(), 12288u - 120);
    EXPECT_TRUE(std::regex_search(tail, std::regex(R"(^\d\d:\d\d:\d\d\.\d\d\d запись )")))
        << tail.substr(0, 40);
    return report.substr(0, at);
  }
  // The first line, with the local time the report shows as "<время>" (checked for its form
  // where the report is read: the clock moves on while a connection ends).
  static std::string head() { return brand::Release().Name + " 1.2.0, ядро 25.1.1, <время>\n"; }
  std::string repair() {
    const host::Answer a = call("RepairTun");
    EXPECT_TRUE(a.ok) << a.error;
    if (!a.ok) return "";
    static const std::regex when(R"(, (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\n)");
    std::smatch m;
    // A named string, because the match results point into it.
    const std::string report = a.value.asString();
    EXPECT_TRUE(std::regex_search(report, m, when)) << report;
    // Only the first time is replaced; those further down stay as the report has them.
    return checkedReport(
        std::regex_replace(report, when, ", <время>\n", std::regex_constants::format_first_only));
  }
};

TEST_F(RepairTest, WithoutAnAnsweringServiceTheReportEndsAtOnce) {
  make(brand::Release());
  fillLog();
  // With no answer the version is empty and the protocol 0, and the verdict follows without any
  // attempt to repair.
  EXPECT_EQ(repair(), head() +
                          "режим: proxy, блокировка: false, состояние: disconnected\n"
                          "помощник Windows: установлен=false, совместим=false, версия=\"\", "
                          "протокол=0\n"
                          "\nИТОГ: помощник Windows не установлен или не отвечает. Нажмите "
                          "«Переустановить помощника» и запустите ремонт ещё раз.\n");
}

TEST_F(RepairTest, AServiceWithoutRepairIsUpdatedFirstAndSaidSoWhenItStaysOld) {
  serve(5, "0.9.0");
  make(brand::Release());
  fillLog();
  // Protocol 5 has no repair, so an update is tried first. The mirror offers no signature, the
  // service stays at 0.9.0, and the report gives the version again after the attempt.
  EXPECT_EQ(repair(), head() +
                          "режим: proxy, блокировка: false, состояние: disconnected\n"
                          "помощник Windows: установлен=true, совместим=true, версия=\"0.9.0\", "
                          "протокол=5\n"
                          "помощник старой версии — пробуем обновить его без запроса прав\n"
                          "после обновления: версия=\"0.9.0\", протокол=5\n"
                          "\nИТОГ: этот помощник не умеет чинить. Нажмите «Переустановить "
                          "помощника» (Windows спросит разрешение) и запустите ремонт ещё раз.\n");
  EXPECT_TRUE(logged("Помощник Windows: подпись для обновления не получена: "));
  // A service that cannot repair must not be sent the request at all.
  EXPECT_EQ(service_->asked("repair"), 0);
}

TEST_F(RepairTest, TheServiceReportOrItsFailureFollowsAndAConnectionIsEndedFirst) {
  serve(9, kVersion);
  service_->setRepair("отчёт службы\nадаптер: есть");
  store_->UpdateSettings([](store::Settings& s) { s.KillSwitch = true; });
  make(brand::Release());
  engine().Connect(addServers({coreServer("Первый")})[0]);
  ASSERT_TRUE(waitConn("connected"));
  // Filled after connecting, so that the report's log part begins among these lines and not among
  // those of the connection.
  fillLog();
  // The state line still says connected: it is taken before the connection is ended for the
  // repair.
  EXPECT_EQ(repair(), head() +
                          "режим: proxy, блокировка: true, состояние: connected\n"
                          "VPN включён — отключаем на время ремонта\n"
                          "помощник Windows: установлен=true, совместим=true, версия=\"1.2.0\", "
                          "протокол=9\n"
                          "\nотчёт службы\nадаптер: есть");
  // The repair leaves the connection off and does not bring it back afterwards.
  EXPECT_EQ(engine().Snapshot().Conn, engine::Conn::Disconnected);
  EXPECT_TRUE(logged("Выполнен ремонт режима «Всё, включая игры» — журнал на странице «Ремонт»"));

  service_->setRepair("", "адаптер не найден");
  // Nothing is connected now, so the line about switching off is absent; the service's error takes
  // the place of its report and a verdict is added.
  EXPECT_EQ(repair(), head() +
                          "режим: proxy, блокировка: true, состояние: disconnected\n"
                          "помощник Windows: установлен=true, совместим=true, версия=\"1.2.0\", "
                          "протокол=9\n"
                          "ремонт не выполнен: адаптер не найден\n"
                          "\nИТОГ: помощник не смог выполнить ремонт. Нажмите «Переустановить "
                          "помощника» и запустите ремонт ещё раз.\n");
}

TEST_F(RepairTest, AShortLogIsAppendedWhole) {
  make(brand::Release());
  // Called directly, because the checks in repair would reject a log this short.
  const std::string report = control_->withAppLog("отчёт");
  // Below the limit no line is dropped, so the text after the heading equals the log from its
  // first byte.
  EXPECT_EQ(report, "отчёт\n—— Журнал программы (последние записи) ——\n" + engine().log().Text());
}

}  // namespace
}  // namespace tw::app
