// The restore record and its safety nets, on settings kept in memory and a real data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "ojson/ojson.h"
#include "support/random_record.h"
#include "support/support.h"
#include "sysproxy/fixture.h"
#include "sysproxy/restore.h"
#include "sysproxy/sysproxy.h"

namespace tw::sysproxy {
namespace {

using namespace std::chrono_literals;
using testing::CountingNets;
using testing::MemorySettings;
using testing::UsersManualProxy;

// Settings, data folder, nets and log belong to the fixture, while each Restorer only works on
// them. A second make() in a test therefore plays a later process that finds what the first one
// left behind.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.state = UsersManualProxy(); }
  Restorer make() {
    return Restorer(settings_, data_.path(), nets_.nets(),
                    [this](const std::string& l) { log_.push_back(l); });
  }
  // Decodes the raw file rather than using readRecord(), so that members the restorer has no field
  // for can be seen. A file that does not decode fails the test and yields an empty object, which
  // lets the remaining checks run.
  ojson::Object record() const {
    auto o = ojson::DecodeObject(data_.read(kRecordName));
    EXPECT_TRUE(o.ok()) << data_.read(kRecordName);
    return o.ok() ? *o : ojson::Object{};
  }
  // Looks for a part of a line, so a test need not repeat the full wording.
  bool logged(const std::string& part) const {
    for (const auto& l : log_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  testsupport::TempDir data_;
  MemorySettings settings_;
  CountingNets nets_;
  std::vector<std::string> log_;
};

TEST_F(RestoreTest, TheFirstPointingRecordsTheUsersSettingsAndLaterOnesOnlyMoveThePort) {
  Restorer r = make();
  ASSERT_TRUE(r.applyProxy(10809, 10808).ok());
  EXPECT_EQ(settings_.state, Own(UsersManualProxy(), 10809, 10808));
  EXPECT_TRUE(PointsAt(settings_, 10809));
  auto rec = r.readRecord();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->port, 10809);
  EXPECT_EQ(rec->prev, UsersManualProxy());
  // The first write is the record as made: "port", then "prev" in its own member order.
  EXPECT_EQ(data_.read(kRecordName).rfind(R"({"port":10809,"prev":{"mode":"manual","autoUrl")", 0),
            0u)
      << data_.read(kRecordName);

  // Someone's member in the file survives a failover's pointing; "prev" does not follow the
  // settings, which are now the program's.
  auto obj = record();
  obj["note"] = "kept";
  data_.write(kRecordName, *ojson::Encode(obj));
  // The same Restorer moves from 10809 to 10811. The recorded port has to follow, because a later
  // orphan restore compares it with the settings. Taking "prev" from the settings again would save
  // the program's own proxy as the user's.
  ASSERT_TRUE(r.applyProxy(10811, 10810).ok());
  rec = r.readRecord();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->port, 10811);
  EXPECT_EQ(rec->prev, UsersManualProxy());
  EXPECT_EQ(ojson::String(record(), "note"), "kept");
  EXPECT_TRUE(PointsAt(settings_, 10811));

  EXPECT_EQ(nets_.runOnceSet, 2) << "the entry is set again at every pointing";
  EXPECT_EQ(nets_.watchersStarted, 1) << "one watcher per process";
}

TEST_F(RestoreTest, ANormalStopPutsTheSettingsBackAndDropsTheRecordAndTheEntry) {
  Restorer r = make();
  ASSERT_TRUE(r.applyProxy(10809, 10808).ok());
  r.restoreProxy();
  EXPECT_EQ(settings_.state, UsersManualProxy());
  EXPECT_FALSE(data_.exists(kRecordName));
  EXPECT_FALSE(nets_.runOnce);
  // An ordinary start and stop writes no log line, so a line here would mean a failure path was
  // taken.
  EXPECT_TRUE(log_.empty());
}

TEST_F(RestoreTest, AStopWhoseRestoreFailsKeepsTheRecordAndTheEntryForTheNextStart) {
  Restorer r = make();
  ASSERT_TRUE(r.applyProxy(10809, 10808).ok());
  // Unlike the counted failures, this error makes each write fail until it is reset, so the
  // restore cannot succeed within this run.
  settings_.writeError = Error("хранилище недоступно");
  r.restoreProxy();
  EXPECT_TRUE(logged("Не удалось вернуть системный прокси: хранилище недоступно"));
  EXPECT_TRUE(data_.exists(kRecordName));
  EXPECT_TRUE(nets_.runOnce);

  settings_.writeError.reset();
  // A new Restorer knows nothing of the first one's pointing and has to work from the record
  // alone.
  EXPECT_TRUE(make().RestoreOrphan());
  EXPECT_EQ(settings_.state, UsersManualProxy());
  EXPECT_FALSE(data_.exists(kRecordName));
}

TEST_F(RestoreTest, APointingThatFailsPutsTheUsersSettingsBackAtOnce) {
  // The first write changes HTTP and SOCKS and then fails. The second, which puts the user's state
  // back, goes through.
  settings_.tornWrites = 1;
  Restorer r = make();
  // The caller gets the error of the pointing itself, even though the settings were put back
  // successfully afterwards.
  EXPECT_EQ(r.applyProxy(10809, 10808).error().text(), "ключ https заблокирован");
  EXPECT_EQ(settings_.state, UsersManualProxy()) << "the half-written pointing stays";
  EXPECT_FALSE(data_.exists(kRecordName));
  EXPECT_FALSE(nets_.runOnce);

  // When the put-back fails too, the record stays for the next start, whose restore counts the
  // half-written settings as the program's.
  settings_.tornWrites = 1;
  // write() looks at tornWrites first, so the pointing is torn and the put-back is the write that
  // fails. HTTP and SOCKS now name the loopback ports while HTTPS is still the user's. PointsAt()
  // would say no to that mix, so the orphan restore has to accept less than a full match.
  settings_.failedWrites = 1;
  EXPECT_FALSE(make().applyProxy(10809, 10808).ok());
  EXPECT_TRUE(logged("Не удалось вернуть системный прокси: хранилище недоступно"));
  EXPECT_TRUE(data_.exists(kRecordName));
  EXPECT_TRUE(make().RestoreOrphan());
  EXPECT_EQ(settings_.state, UsersManualProxy());
  EXPECT_FALSE(data_.exists(kRecordName));
}

// A run that crashed left the desktop pointing at its port and no record that can be read:
// what the next run finds there is no proxy of the user's.
class LeftPointingTest : public RestoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LeftPointingTest, IsRecordedAsNoProxy) {
  // An empty parameter means that no record file exists at all. The other one is a record cut off
  // in the middle.
  if (*GetParam()) data_.write(kRecordName, GetParam());
  // The leftover port 10809 differs from the 10811 this run asks for, so comparing with the new
  // port would not recognise it. Recording these settings as the user's would make the stop below
  // return the desktop to a port of the crashed run.
  settings_.state = Own(UsersManualProxy(), 10809, 10808);
  Restorer r = make();
  ASSERT_TRUE(r.applyProxy(10811, 10810).ok());
  auto rec = r.readRecord();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->prev.mode, "none");
  r.restoreProxy();
  EXPECT_EQ(settings_.state.mode, "none");
  EXPECT_FALSE(PointsAt(settings_, 10809));
}

INSTANTIATE_TEST_SUITE_P(Records, LeftPointingTest,
                         ::testing::Values("", "{\"port\": 10809, \"prev\": {\"mo"));

TEST_F(RestoreTest, SettingsThatCannotBeReadAreNeitherRecordedNorChanged) {
  settings_.readError = Error("схема не установлена");
  EXPECT_EQ(make().applyProxy(10809, 10808).error().text(), "схема не установлена");
  EXPECT_FALSE(data_.exists(kRecordName));
  // The settings are read before either net is armed. With nothing to record, an entry or a
  // watcher would have nothing to restore from.
  EXPECT_EQ(nets_.runOnceSet + nets_.watchersStarted, 0);
  // This counter goes up only for writes that succeed.
  EXPECT_EQ(settings_.writes, 0);
}

// What a crash left behind, and what the start-up (or watcher, or next-logon) restore does.
struct OrphanCase {
  const char* name;
  std::function<void(MemorySettings&)> meanwhile;  // after the crash, before the restore
  // The value RestoreOrphan() returns: true when it has put the recorded settings back, false both
  // when it found nothing to do and when it failed.
  bool restored;
  // Tells those two kinds of false apart. The record goes when the user has chosen other settings
  // since, and stays when the restore could not be carried out and must be tried again.
  bool recordStays;
  State settingsAfter;
};

class OrphanTest : public RestoreTest, public ::testing::WithParamInterface<OrphanCase> {};

TEST_P(OrphanTest, RestoresOnlyWhileTheProxyPointsAtTheRecordedPort) {
  const OrphanCase& c = GetParam();
  // The temporary Restorer is gone at the end of this statement without a restoreProxy() call,
  // which leaves the record and the pointed settings in place as a crash would.
  ASSERT_TRUE(make().applyProxy(10809, 10808).ok());  // the crashed run
  nets_.runOnce = false;  // the one-time entry removes itself before its command runs
  c.meanwhile(settings_);
  Restorer next = make();
  EXPECT_EQ(next.RestoreOrphan(), c.restored);
  EXPECT_EQ(data_.exists(kRecordName), c.recordStays);
  // The flag was cleared above, so finding it true means that this restore armed the entry again.
  EXPECT_EQ(nets_.runOnce, c.recordStays) << "the entry comes back while the record stays";
  settings_.readError.reset();
  EXPECT_EQ(settings_.state, c.settingsAfter);
}

// Has no entry at a loopback port, so nothing links it to the recorded run.
State theirsLater() {
  State s;
  s.mode = "auto";
  s.autoUrl = "http://other.example/pac";
  return s;
}

// These cases fix the rule for "still ours": one loopback entry at the recorded port is enough. A
// proxy the user set up on that same port cannot be told from the program's and is replaced as
// well. In the last two cases nothing could be put back, so the record stays and the settings keep
// the pointing.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrphanTest,
    ::testing::Values(
        OrphanCase{"still ours", [](MemorySettings&) {}, true, false, UsersManualProxy()},
        OrphanCase{"changed by the user", [](MemorySettings& s) { s.state = theirsLater(); }, false,
                   false, theirsLater()},
        OrphanCase{"the user's own proxy on our port",
                   [](MemorySettings& s) { s.state = Own(State{}, 10809, 1); }, true, false,
                   UsersManualProxy()},
        OrphanCase{"a write cut short after the HTTP entry",
                   [](MemorySettings& s) {
                     // Only HTTP names the recorded port here. HTTPS and SOCKS are still the
                     // user's, as after a pointing that stopped early.
                     s.state = UsersManualProxy();
                     s.state.http = {"127.0.0.1", 10809};
                   },
                   true, false, UsersManualProxy()},
        OrphanCase{"only the SOCKS entry names our port",
                   [](MemorySettings& s) {
                     // The mode is "auto" and neither web proxy is set, so PointsAt() would be
                     // false, yet the SOCKS entry alone must bring the restore about.
                     s.state = theirsLater();
                     s.state.socks = {"127.0.0.1", 10809};
                   },
                   true, false, UsersManualProxy()},
        OrphanCase{"restore fails",
                   [](MemorySettings& s) { s.writeError = Error("хранилище недоступно"); }, false,
                   true, Own(UsersManualProxy(), 10809, 10808)},
        OrphanCase{"settings unreadable",
                   [](MemorySettings& s) { s.readError = Error("схема не установлена"); }, false,
                   true, Own(UsersManualProxy(), 10809, 10808)}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "the user's own
      // proxy on our port" becomes "the_user_s_own_proxy_on_our_port".
      std::string n;
      for (char ch : std::string(info.param.name)) n += ch == ' ' || ch == '\'' ? '_' : ch;
      return n;
    });

// A record elsewhere, linked into the record's place, is never read: the link could point the
// desktop's proxy, after a crash, wherever its maker wanted.
TEST_F(RestoreTest, ALinkInTheRecordsPlaceIsNotFollowed) {
  testsupport::TempDir other;
  other.write(
      "planted.json",
      R"({"port":10809,"prev":{"mode":"manual","http":{"host":"203.0.113.9","port":8080}}})");
  std::filesystem::create_symlink(other.file("planted.json"), data_.file(kRecordName));
  // The port matches the one in the planted record, so a restorer that followed the link would
  // find its condition for restoring met.
  settings_.state = Own(State{}, 10809, 1);  // the desktop still names the port
  Restorer r = make();
  EXPECT_FALSE(r.readRecord());
  EXPECT_FALSE(r.RestoreOrphan());
  EXPECT_EQ(settings_.state, Own(State{}, 10809, 1)) << "nothing of the planted record is applied";
}

// A data folder another user can write is no place to read a record from.
TEST_F(RestoreTest, ARecordInAFolderOthersCanWriteIsNotRead) {
  ASSERT_TRUE(make().applyProxy(10809, 10808).ok());
  ASSERT_EQ(chmod(data_.path().c_str(), 0777), 0);
  EXPECT_FALSE(make().readRecord());
  ASSERT_EQ(chmod(data_.path().c_str(), 0700), 0);
  // The same file reads again once the mode is back at 0700. This shows that the folder's
  // permissions caused the refusal, and that the refusal did not remove the record.
  EXPECT_TRUE(make().readRecord());
}

// Files in the record's place that are no record.
class UnreadableRecordTest : public RestoreTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(UnreadableRecordTest, IsSetAsideAndAFreshOneMadeSoTheStopStillRestores) {
  std::string junk = GetParam();
  data_.write(kRecordName, junk);
  Restorer r = make();
  // A restore that cannot read the record leaves the file alone. Only the next pointing, which
  // needs the name for its own record, moves it away.
  EXPECT_FALSE(r.RestoreOrphan()) << "nothing to restore from";
  EXPECT_EQ(data_.read(kRecordName), junk) << "nor is it removed";

  ASSERT_TRUE(r.applyProxy(10809, 10808).ok());
  // The old content is kept under the record's name plus the suffix, byte for byte.
  EXPECT_EQ(data_.read(std::string(kRecordName) + kBrokenSuffix), junk);
  EXPECT_TRUE(logged("отложена как"));
  auto rec = r.readRecord();
  ASSERT_TRUE(rec);
  // The settings did not name a loopback port before this pointing, so they count as the user's.
  // In LeftPointingTest the same cut-off record sits beside settings that do, and there "none" is
  // recorded.
  EXPECT_EQ(rec->prev, UsersManualProxy());

  r.restoreProxy();
  EXPECT_EQ(settings_.state, UsersManualProxy());
  EXPECT_FALSE(data_.exists(kRecordName));
}

// Each value fails at a different point: JSON cut short, JSON that is no object, "prev" absent, a
// port of the wrong type, an unknown mode, and a proxy entry that is no object.
INSTANTIATE_TEST_SUITE_P(Files, UnreadableRecordTest,
                         ::testing::Values("{\"port\": 10809, \"prev\": {\"mo", "[1, 2]",
                                           "{\"port\": 10809}", "{\"port\": \"x\", \"prev\": {}}",
                                           "{\"port\": 1, \"prev\": {\"mode\": \"всегда\"}}",
                                           "{\"port\": 1, \"prev\": {\"http\": 5}}"));

TEST(PointsAtTest, NeedsManualModeAndBothWebProxiesAtExactlyTheLoopbackPort) {
  struct Case {
    std::function<void(State&)> edit;
    bool points;
  } cases[] = {
      {[](State&) {}, true},
      {[](State& s) { s.mode = "none"; }, false},
      {[](State& s) { s.mode = "auto"; }, false},
      {[](State& s) { s.http.port = 10810; }, false},
      {[](State& s) {
         s.https = {"127.0.0.1", 3128};
       },
       false},
      {[](State& s) { s.http.host = "localhost"; }, false},
      {[](State& s) { s.http.host = "http://127.0.0.1"; }, false},
      {[](State& s) {
         // The SOCKS entry may name any server without changing the answer, since only HTTP and
         // HTTPS are compared.
         s.socks = {"socks.example", 1};
       },
       true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    MemorySettings m;
    m.state = Own(UsersManualProxy(), 10809, 10808);
    cases[i].edit(m.state);
    EXPECT_EQ(PointsAt(m, 10809), cases[i].points) << "case " << i;
  }
  MemorySettings unreadable;
  // Settings that cannot be read count as not pointing, so PointsAt() needs no separate error
  // result.
  unreadable.readError = Error("нет");
  EXPECT_FALSE(PointsAt(unreadable, 10809));
}

TEST(StateJsonTest, RoundTripsAndRefusesAModeTheDesktopDoesNotKnow) {
  // Goes through encoded text and back, as a record on disk does, instead of handing the JSON
  // value straight to StateFromJson().
  auto back = StateFromJson(*ojson::Decode(*ojson::Encode(ToJson(UsersManualProxy()))));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, UsersManualProxy());
  // One wrong part refuses the whole state: an unknown mode, a host that is no string, a port
  // given as a string, or a value that is no object.
  EXPECT_FALSE(StateFromJson(*ojson::Decode(R"({"mode":"manuall"})")).ok());
  EXPECT_FALSE(StateFromJson(*ojson::Decode(R"({"ignoreHosts":[1]})")).ok());
  EXPECT_FALSE(StateFromJson(*ojson::Decode(R"({"http":{"port":"80"}})")).ok());
  EXPECT_FALSE(StateFromJson(*ojson::Decode("null")).ok());
}

// The user's settings as the restore file keeps them: every member, the list of hosts even when
// empty.
TEST(StateJsonTest, TheRecordKeepsItsMembersAndOrder) {
  // The PAC address, the HTTPS entry and the host list are left at their defaults to show that
  // they are still written, as "", an empty host with port 0, and [].
  State s;
  s.mode = "manual";
  s.http = {"h", 1};
  s.socks = {"s", 2};
  // Compares the exact text, so reordering or renaming a member fails here even if a round trip
  // would still work.
  EXPECT_EQ(ojson::Encode(ToJson(s)).value(),
            R"({"mode":"manual","autoUrl":"","http":{"host":"h","port":1},)"
            R"("https":{"host":"","port":0},"socks":{"host":"s","port":2},"ignoreHosts":[]})");
  const char* modes[] = {"none", "manual", "auto"};
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE(seed);
    State random = testsupport::RandomRecord(seed).make<State>();
    // A random string would hardly ever be a mode StateFromJson() accepts, so the mode is picked
    // by seed: 1 gives "manual", 2 "auto", 3 "none", and so on in turn.
    random.mode = modes[seed % 3];
    testsupport::ExpectRoundTrip(random);
  }
}

class HelperTest : public RestoreTest {
 protected:
  // Leaves the record and the pointed settings behind with no stop, the state both restore modes
  // are meant for.
  void crashWhilePointing() { ASSERT_TRUE(make().applyProxy(10809, 10808).ok()); }
};

// The calls share one crashed state and their order matters: those that must leave it alone come
// first, since the last one restores it.
TEST_F(HelperTest, OnlyTheTwoRestoreModesAreTakenAndAGuardWithoutAnIdDoesNothing) {
  crashWhilePointing();
  Restorer r = make();
  auto none = [] { return false; };
  // False tells the caller to go on with its normal start. True means the arguments were a restore
  // mode and the process should end, even when nothing had to be done.
  EXPECT_FALSE(RunProxyHelper({}, r, none));
  EXPECT_FALSE(RunProxyHelper({"--autostart"}, r, none));
  EXPECT_FALSE(RunProxyHelper({"tarnwick://add/https://x"}, r, none));
  EXPECT_TRUE(RunProxyHelper({"--proxy-guard"}, r, none));
  EXPECT_TRUE(PointsAt(settings_, 10809)) << "no process id: nothing is done";
  // The last argument answers whether an instance of the program is running. Restoring under a
  // running one would take away a proxy still in use.
  EXPECT_TRUE(RunProxyHelper({"--restore-proxy"}, r, [] { return true; }));
  EXPECT_TRUE(PointsAt(settings_, 10809)) << "an instance runs: it restores its own proxy";
  EXPECT_TRUE(RunProxyHelper({"--restore-proxy"}, r, none));
  EXPECT_EQ(settings_.state, UsersManualProxy());
}

TEST_F(HelperTest, AGuardWithAnIdThatIsNoNumberRestoresAtOnce) {
  crashWhilePointing();
  Restorer r = make();
  // The id has to be a number as a whole. Reading just the leading 12 could leave the guard
  // waiting for some unrelated process.
  EXPECT_TRUE(RunProxyHelper({"--proxy-guard", "12ab"}, r, [] { return false; }));
  EXPECT_EQ(settings_.state, UsersManualProxy());
}

TEST_F(HelperTest, AGuardWaitsForTheProcessToEndBeforeItRestores) {
  crashWhilePointing();
  // With exec, sleep takes over the shell's process id, so the printed id belongs to the process
  // that stop() ends.
  testsupport::ChildProcess program({"/bin/sh", "-c", "echo $$; exec sleep 600"});
  ASSERT_TRUE(program.waitOutput("\n", 10s));
  std::string pid = program.output();
  pid.pop_back();
  Restorer r = make();
  // The guard blocks until the process ends, so it runs on its own thread. Without the explicit
  // launch policy the call could be deferred, and wait_for() would then report that instead of a
  // timeout.
  auto guard = std::async(std::launch::async, [&] {
    return RunProxyHelper({"--proxy-guard", pid}, r, [] { return false; });
  });
  EXPECT_EQ(guard.wait_for(300ms), std::future_status::timeout) << "it did not wait";
  program.stop();
  // The 30 seconds are an upper limit. The wait ends as soon as the guard returns.
  ASSERT_EQ(guard.wait_for(30s), std::future_status::ready);
  // After get() the guard's thread has finished its writes, so settings_ can be read below without
  // a lock.
  EXPECT_TRUE(guard.get());
  EXPECT_EQ(settings_.state, UsersManualProxy());
}

}  // namespace
}  // namespace tw::sysproxy
