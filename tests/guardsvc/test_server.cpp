// The request handler on its own: ownership of the kill switch by connection with its
// generations and timers on a manual clock, the peer rule between users, the update block's
// lease, and the self-update's checks, with kill switches that hold no rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "guardsvc/fakes.h"
#include "guardsvc/selfupdate.h"
#include "guardsvc/server.h"
#include "guardsvc/texts.h"
#include "support/support.h"
#include "update/fixture.h"
#include "util/channel.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::guardsvc::test {
namespace {

const Peer kA{1, 1000, 11};
const Peer kB{2, 1000, 12};  // the same user on another connection
const Peer kC{3, 1001, 13};  // another user
const Peer kRoot{4, 0, 14};

const std::string kToken = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

class Handler : public ::testing::Test {
 protected:
  Handler() {
    channel_.settings.Mirrors = "http://127.0.0.1:9";
    server_ = make(channel_.feed());
  }

  std::unique_ptr<Server> make(update::Feed feed) {
    ServerOptions o;
    o.version = "1.0.0";
    o.edition = brand::Release();
    o.clock = clock_;
    o.killSwitches = ks_;
    o.coreFiles = std::make_shared<core::Files>(dir_.file("core"), bundle_);
    o.log = &log_;
    o.feed = std::move(feed);
    o.imagePath = dir_.file("tarnwick-guard");
    o.exit = [this](int code) { exits_.trySend(code); };
    return std::make_unique<Server>(std::move(o));
  }

  Response call(const Peer& p, const Request& r) { return server_->answer(p, EncodeRequest(r)); }
  Response call(const Peer& p, const std::string& name) { return call(p, op(name)); }
  // The connection of the peer ends.
  void end(const Peer& p) {
    ScriptedConnection c(p, {});
    server_->handle(c);
  }
  bool waitSleepers(size_t n) {
    return clock_->waitForSleepers(n, Context::background().withTimeout(10s));
  }
  bool active() { return call(kRoot, "ping").active; }

  Request enable(int64_t ttl = 0) {
    Request r = op("enable");
    r.ttl = ttl;
    return r;
  }
  Request block(std::string token = kToken,
                std::vector<std::string> apps = {"/opt/Tarnwick/xray", "/opt/Tarnwick/Tarnwick"}) {
    Request r = op("update-block-begin");
    r.updateToken = std::move(token);
    r.apps = std::move(apps);
    return r;
  }

  testsupport::TempDir dir_;
  core::MemoryBundle bundle_ = testsupport::TestCoreBundle();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeKillSwitches> ks_ = std::make_shared<FakeKillSwitches>();
  ServiceLog log_{dir_.path()};
  Channel<int> exits_{4};
  update::TestChannel channel_;
  std::unique_ptr<Server> server_;
};

TEST_F(Handler, GivesTheKillSwitchBack45SecondsAfterItsOwnersConnectionEnds) {
  ASSERT_TRUE(call(kA, enable()).ok);
  EXPECT_TRUE(active());
  end(kA);
  ASSERT_TRUE(waitSleepers(1));
  clock_->advance(44s);
  EXPECT_EQ(ks_->live(), 1);
  clock_->advance(1s);
  EXPECT_TRUE(ks_->waitLive(0));
  EXPECT_FALSE(active());
}

TEST_F(Handler, KeepsTheKillSwitchForAClaimWithinTheGrace) {
  ASSERT_TRUE(call(kA, enable()).ok);
  end(kA);
  ASSERT_TRUE(waitSleepers(1));
  // The client reconnects and repeats its request: the new kill switch is in force before the
  // old one goes.
  ASSERT_TRUE(call(kB, enable()).ok);
  EXPECT_EQ(ks_->applied(), 2);
  EXPECT_EQ(ks_->live(), 1);
  clock_->advance(45s);
  ASSERT_TRUE(waitSleepers(0));
  EXPECT_TRUE(active());
  EXPECT_EQ(ks_->live(), 1);

  // The owner is now B: A's earlier connection ending starts nothing, B's does.
  end(kA);
  end(kB);
  ASSERT_TRUE(waitSleepers(1));
  EXPECT_EQ(clock_->sleepers(), 1u);
}

TEST_F(Handler, DisarmsAtTheTtlUnlessSomethingCameFirst) {
  ASSERT_TRUE(call(kA, enable(5)).ok);
  ASSERT_TRUE(waitSleepers(1));
  clock_->advance(4s);
  EXPECT_EQ(ks_->live(), 1);
  clock_->advance(1s);
  EXPECT_TRUE(ks_->waitLive(0));

  // A disable with nothing armed still moves the generation, so the pending ttl does nothing.
  ASSERT_TRUE(call(kA, enable(5)).ok);
  ASSERT_TRUE(waitSleepers(1));
  EXPECT_TRUE(call(kA, "disable").ok);
  EXPECT_TRUE(call(kA, "disable").ok);
  ASSERT_TRUE(call(kA, enable()).ok);
  clock_->advance(5s);
  ASSERT_TRUE(waitSleepers(0));
  EXPECT_TRUE(active());

  // A ttl too large for the clock counts as a year, not as an overflow.
  ASSERT_TRUE(call(kA, enable(INT64_MAX)).ok);
  EXPECT_TRUE(active());
}

TEST_F(Handler, LetsNoOtherUserTakeOrDropTheOwnersKillSwitch) {
  ASSERT_TRUE(call(kA, enable()).ok);
  for (const Request& r : {op("disable"), enable(), block()}) {
    const Response got = call(kC, r);
    EXPECT_FALSE(got.ok) << r.op;
    EXPECT_EQ(got.error, texts::kKillSwitchForeign) << r.op;
  }
  EXPECT_EQ(ks_->applied(), 1);
  EXPECT_TRUE(active());
  // Also while the owner's connection is gone and the grace runs.
  end(kA);
  EXPECT_EQ(call(kC, "disable").error, texts::kKillSwitchForeign);
  // The owner's own user (a reconnecting client) may take it over, and root may do anything.
  EXPECT_TRUE(call(kB, enable()).ok);
  EXPECT_EQ(call(kC, enable()).error, texts::kKillSwitchForeign);
  EXPECT_TRUE(call(kRoot, "disable").ok);
  EXPECT_FALSE(active());
  // Nothing held: anyone allowed in may arm it.
  EXPECT_TRUE(call(kC, enable()).ok);
  // Nobody holds the tunnel, so the tunnel's operations are open to the allowed users.
  EXPECT_TRUE(call(kA, "tun-stop").ok);
  // Diagnostics only: a full repair brings up a test interface, which belongs in a namespace.
  Request repair = op("repair");
  repair.dry = true;
  EXPECT_TRUE(call(kA, repair).ok);
}

TEST_F(Handler, LetsThroughOnlyProgramsThatAreExecutableFiles) {
  const std::string exe = dir_.file("prog");
  dir_.write("prog", "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  dir_.write("plain", "x");
  std::filesystem::create_symlink(exe, dir_.file("link"));
  Request r = enable();
  r.apps = {"bin/prog",         dir_.file("missing"), dir_.path(),
            dir_.file("plain"), dir_.file("link"),    exe};
  r.allowLan = true;
  ASSERT_TRUE(call(kA, r).ok);
  const killswitch::Policy got = ks_->policies().back();
  EXPECT_EQ(got.apps, std::vector<std::string>{exe});
  EXPECT_TRUE(got.allowLan);
  EXPECT_FALSE(got.tunnel);

  // The tunnel rule set lets the service's own core through as well.
  r.tun = true;
  ASSERT_TRUE(call(kA, r).ok);
  const killswitch::Policy tun = ks_->policies().back();
  ASSERT_EQ(tun.apps.size(), 2u);
  EXPECT_EQ(tun.apps[1], dir_.file("core") + "/xray");
  EXPECT_TRUE(tun.tunnel);
}

TEST_F(Handler, AFailedEnableLeavesTheKillSwitchAsItWas) {
  ASSERT_TRUE(call(kA, enable()).ok);
  ks_->failNext("nftables table: нет доступа");
  const Response r = call(kB, enable());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "nftables table: нет доступа");
  EXPECT_TRUE(r.active);
  // A still owns it: B's connection ending starts no grace, A's does.
  end(kB);
  end(kA);
  ASSERT_TRUE(waitSleepers(1));
  EXPECT_EQ(clock_->sleepers(), 1u);
}

TEST_F(Handler, GrantsOneUpdateBlockLeaseByToken) {
  struct TokenCase {
    std::string token;
    bool granted;
  };
  const TokenCase tokens[] = {
      {std::string(25, 'A'), false},       {"abcdefghijklmnopqrstuvwxyz", false},
      {std::string(25, 'A') + "0", false}, {std::string(25, 'A') + "1", false},
      {std::string(25, 'A') + "8", false}, {std::string(25, 'A') + "9", false},
      {std::string(65, 'A'), false},       {std::string(26, 'A'), true},
      {std::string(64, '7'), true},        {"234567ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
  };
  for (const TokenCase& t : tokens) {
    const Response r = call(kA, block(t.token));
    EXPECT_EQ(r.ok, t.granted) << t.token;
    if (!t.granted) {
      EXPECT_EQ(r.error, texts::kBlockBadToken) << t.token;
    }
    Request end = op("update-block-end");
    end.updateToken = t.token;
    EXPECT_TRUE(call(kA, end).ok);
    EXPECT_FALSE(active());
  }

  struct PathCase {
    std::vector<std::string> apps;
    const char* error;
  };
  const PathCase paths[] = {
      {{"/opt/a"}, texts::kBlockNeedsTwoPaths},
      {{"/opt/a", "/opt/b", "/opt/c"}, texts::kBlockNeedsTwoPaths},
      {{"//share/a", "/opt/b"}, texts::kBlockBadPath},
      {{"opt/a", "/opt/b"}, texts::kBlockBadPath},
      {{"/opt//a", "/opt/b"}, texts::kBlockBadPath},
      {{"/opt/../etc/a", "/opt/b"}, texts::kBlockBadPath},
      {{"/opt/a/", "/opt/b"}, texts::kBlockBadPath},
      {{"/opt/a\n", "/opt/b"}, texts::kBlockBadPath},
  };
  for (const PathCase& p : paths) {
    // The paths are checked before the token.
    EXPECT_EQ(call(kA, block("bad", p.apps)).error, p.error) << p.apps[0];
  }
  EXPECT_EQ(ks_->applied(), 3);

  // One lease at a time, whatever the token; a wrong token ends nothing.
  ASSERT_TRUE(call(kA, block()).ok);
  EXPECT_EQ(ks_->policies().back().apps,
            (std::vector<std::string>{"/opt/Tarnwick/xray", "/opt/Tarnwick/Tarnwick"}));
  end(kA);  // the lease belongs to no connection
  EXPECT_EQ(call(kB, block(std::string(30, 'B'))).error, texts::kBlockHeld);
  Request other = op("update-block-end");
  other.updateToken = std::string(30, 'B');
  EXPECT_TRUE(call(kB, other).ok);
  EXPECT_TRUE(active());
  Request mine = op("update-block-end");
  mine.updateToken = kToken;
  EXPECT_TRUE(call(kB, mine).ok);
  EXPECT_FALSE(active());
  EXPECT_TRUE(call(kB, block()).ok);
}

TEST_F(Handler, EndsTheLeaseAfter30Seconds) {
  ASSERT_TRUE(call(kA, block()).ok);
  // Only the lease is held, and the answers say so.
  EXPECT_TRUE(active());
  ASSERT_TRUE(waitSleepers(1));
  clock_->advance(29s);
  EXPECT_EQ(ks_->live(), 1);
  clock_->advance(1s);
  EXPECT_TRUE(ks_->waitLive(0));
  EXPECT_FALSE(active());
  Request late = op("update-block-end");
  late.updateToken = kToken;
  EXPECT_TRUE(call(kA, late).ok);
}

TEST_F(Handler, StoppingGivesEverythingBack) {
  ASSERT_TRUE(call(kA, enable()).ok);
  ASSERT_TRUE(call(kA, block()).ok);
  EXPECT_EQ(ks_->live(), 2);
  server_->stop();
  EXPECT_EQ(ks_->live(), 0);
  EXPECT_FALSE(active());
}

// --- self-update ------------------------------------------------------------------------------

class SelfUpdate : public Handler {
 protected:
  SelfUpdate() { dir_.write("tarnwick-guard", std::string(kMinUpdateSize, 'o')); }

  // An executable file of the size, filled with the byte.
  std::string file(const std::string& name, size_t size, char fill = 'n') {
    dir_.write(name, std::string(size, fill));
    ::chmod(dir_.file(name).c_str(), 0755);
    return dir_.file(name);
  }
  Request update(const std::string& path, const std::string& version, std::string sig = "") {
    Request r = op("update");
    r.path = path;
    r.version = version;
    r.sig = sig.empty() ? channel_.signBuild(tryReadFile(path).value_or(""), version) : sig;
    return r;
  }
};

TEST_F(SelfUpdate, RefusesAVersionThatIsNotNewerBeforeLookingAtTheFile) {
  for (const char* version : {"1.0.0", "0.9.9", "1.0.1-dev.1", "", "x"}) {
    const Response r = call(kA, update(dir_.file("missing"), version, "sig"));
    EXPECT_EQ(r.error, texts::kNotNewer) << version;
  }
  auto keyless = make(update::MakeFeed({}, brand::Release(), clock_));
  EXPECT_EQ(keyless->answer(kA, EncodeRequest(update(dir_.file("x"), "2.0.0", "s"))).error,
            texts::kNoUpdateKey);
}

TEST_F(SelfUpdate, RefusesFilesOfTheWrongKindOrSize) {
  const std::string good = file("good", kMinUpdateSize);
  ::mkfifo(dir_.file("fifo").c_str(), 0755);
  std::filesystem::create_symlink(good, dir_.file("link"));
  const std::string plain = file("plain", kMinUpdateSize);
  ::chmod(plain.c_str(), 0644);
  const std::string huge = dir_.file("huge");
  {
    UniqueFd fd(::open(huge.c_str(), O_WRONLY | O_CREAT, 0755));
    ASSERT_EQ(::ftruncate(fd.get(), off_t(kMaxUpdateSize) + 1), 0);
  }
  const std::string goodSig = channel_.signBuild(tryReadFile(good).value(), "1.1.0");
  const std::pair<std::string, std::string> cases[] = {
      {file("small", kMinUpdateSize - 1), ""},
      {huge, ""},
      {dir_.file("link"), goodSig},
      {dir_.file("fifo"), goodSig},
      {plain, ""},
      {dir_.path(), goodSig},
      {"relative/file", goodSig},
      {dir_.file("missing"), goodSig},
  };
  for (const auto& [path, sig] : cases) {
    const Response r = call(kA, update(path, "1.1.0", sig));
    EXPECT_EQ(r.error, texts::kUpdateRejected) << path;
  }
  EXPECT_EQ(tryReadFile(dir_.file("tarnwick-guard")), std::string(kMinUpdateSize, 'o'));
  // None of these refusals is worth a line in the log.
  EXPECT_FALSE(contains(tryReadFile(log_.path()).value_or(""), "самообновление"));
}

TEST_F(SelfUpdate, RefusesASignatureOfAnotherVersionAndLogsIt) {
  const std::string good = file("good", kMinUpdateSize);
  const Response r =
      call(kA, update(good, "1.1.0", channel_.signBuild(tryReadFile(good).value(), "1.2.0")));
  EXPECT_EQ(r.error, texts::kUpdateRejected);
  EXPECT_TRUE(contains(tryReadFile(log_.path()).value_or(""), "самообновление отклонено: "));
}

TEST_F(SelfUpdate, IsBusyWhileAKillSwitchOrALeaseIsHeld) {
  const std::string good = file("good", kMinUpdateSize);
  ASSERT_TRUE(call(kA, enable()).ok);
  EXPECT_EQ(call(kA, update(good, "1.1.0")).error, texts::kBusy);
  end(kA);  // the grace has not passed
  EXPECT_EQ(call(kA, update(good, "1.1.0")).error, texts::kBusy);
  ASSERT_TRUE(call(kRoot, "disable").ok);
  ASSERT_TRUE(call(kA, block()).ok);
  EXPECT_EQ(call(kA, update(good, "1.1.0")).error, texts::kBusy);
}

// The kill switch is not armed yet while its enable builds it: the update must still count it,
// or the service would swap itself out under a kill switch that arms a moment later.
TEST_F(SelfUpdate, IsBusyWhileAKillSwitchIsBeingArmed) {
  const std::string good = file("good", kMinUpdateSize);
  ks_->pauseNext();
  std::thread arming([&] { EXPECT_TRUE(call(kA, enable()).ok); });
  ASSERT_TRUE(ks_->waitPaused());
  EXPECT_EQ(call(kRoot, update(good, "1.1.0")).error, texts::kBusy);
  ks_->resume();
  arming.join();
  EXPECT_TRUE(active());
  EXPECT_EQ(tryReadFile(dir_.file("tarnwick-guard")), std::string(kMinUpdateSize, 'o'));
}

TEST_F(SelfUpdate, PutsTheVerifiedFileInPlaceAndEndsTheProcess) {
  const std::string fresh = file("fresh", kMinUpdateSize, 'n');
  const Response r = call(kA, update(fresh, "1.1.0"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(tryReadFile(dir_.file("tarnwick-guard")), std::string(kMinUpdateSize, 'n'));
  EXPECT_EQ(tryReadFile(dir_.file("tarnwick-guard.old")), std::string(kMinUpdateSize, 'o'));
  EXPECT_FALSE(dir_.exists("tarnwick-guard.new"));
  EXPECT_EQ(::access(dir_.file("tarnwick-guard").c_str(), X_OK), 0);
  // Until the process ends nothing may be armed, leased or updated again.
  EXPECT_EQ(call(kA, enable()).error, texts::kUpdatingRetry);
  EXPECT_EQ(call(kA, block()).error, texts::kBlockUpdating);
  EXPECT_EQ(call(kA, update(fresh, "1.2.0")).error, texts::kBusy);
  EXPECT_EQ(exits_.receive(Context::background().withTimeout(10s)), 1);
  EXPECT_TRUE(contains(tryReadFile(log_.path()).value_or(""),
                       "служба обновлена 1.0.0 → 1.1.0, перезапускаемся"));
}

TEST_F(SelfUpdate, AFailedSwapLeavesTheServiceFreeToTryAgain) {
  const std::string fresh = file("fresh", kMinUpdateSize);
  ::unlink(dir_.file("tarnwick-guard").c_str());
  const Response r = call(kA, update(fresh, "1.1.0"));
  EXPECT_TRUE(startsWith(r.error, texts::kMovingOld)) << r.error;
  EXPECT_FALSE(dir_.exists("tarnwick-guard.new"));
  EXPECT_TRUE(startsWith(call(kA, update(fresh, "1.1.0")).error, texts::kMovingOld));
  EXPECT_TRUE(call(kA, enable()).ok);
}

// A path that keeps changing between a file without a valid signature, a link to a file that
// has one, and a FIFO: the service must never read through the link nor wait on the FIFO.
TEST_F(SelfUpdate, NeverFollowsALinkOrWaitsOnAFifoSwappedIn) {
  const std::string target = file("target", kMinUpdateSize, 't');
  const std::string garbage = file("garbage", kMinUpdateSize, 'g');
  const std::string path = dir_.file("flipping");
  const std::string sig = channel_.signBuild(std::string(kMinUpdateSize, 't'), "1.1.0");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string tmp = dir_.file("tmp");
    for (int i = 0; !stop; ++i) {
      ::unlink(tmp.c_str());
      switch (i % 3) {
        case 0:
          (void)!::symlink(target.c_str(), tmp.c_str());
          break;
        case 1:
          (void)!::link(garbage.c_str(), tmp.c_str());
          break;
        default:
          ::mkfifo(tmp.c_str(), 0755);
          break;
      }
      ::rename(tmp.c_str(), path.c_str());
    }
  });
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    Request r = op("update");
    r.path = path;
    r.version = "1.1.0";
    r.sig = sig;
    const Response got = call(kA, r);
    if (got.error != texts::kUpdateRejected) {
      ADD_FAILURE() << "try " << i << ": " << (got.ok ? "accepted" : got.error);
      break;
    }
    ++refused;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(refused, 3000);
  EXPECT_EQ(tryReadFile(dir_.file("tarnwick-guard")), std::string(kMinUpdateSize, 'o'));
}

TEST(ServiceLog, KeepsItsLinesWhenTheProgramFolderIsGone) {
  testsupport::TempDir dir;
  ServiceLog log(dir.file("gone"));
  log.write("первая строка");
  std::filesystem::remove_all(dir.file("gone"));
  log.write("вторая строка");
  const std::string kept = dir.read("gone/guard.log");
  EXPECT_TRUE(contains(kept, "вторая строка")) << kept;
}

}  // namespace
}  // namespace tw::guardsvc::test
