// The routing-pack catalogue sync: catalogues signed at run time fetched from loopback mirrors,
// tested by the compatibility core and adopted; every catalogue that must not be adopted leaves
// the packs in force as they were; the state, its files and events; the daily schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "engine/catalog_kit.h"
#include "engine/doubles.h"
#include "engine/hubkit.h"
#include "engine/internals.h"
#include "engine/routecheck.h"
#include "engine/routesync.h"
#include "ojson/ojson.h"
#include "routes/catalog.h"
#include "signing/signing_kit.h"
#include "support/support.h"
#include "update/build_settings.h"
#include "util/base64.h"
#include "util/text.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using routes::Catalog;
using routes::SyncState;
using testing::catalog;
using testing::EngineInternals;
using testing::Mirror;
using testing::payloadOf;
using testsupport::HttpStandIn;

// The three texts a failed check can leave in the state's Error here: no usable answer, a
// catalogue that arrived damaged or wrongly signed, and one the core refused. The raw cause goes
// to the log instead; the last test lists which cause gives which text.
constexpr const char* kNoLink = "Нет связи с сервером — прежние наборы работают, проверим позже";
constexpr const char* kBroken = "Новые наборы пришли с ошибкой — оставили прежние";
constexpr const char* kTooNew = "Новые наборы не подходят к этой версии программы — обновите её";

// Each test arranges the mirrors' answers, builds the sync with make() and runs it with sync().
// The packs in force, the data folder, the clock and the recorded reconnects belong to the
// fixture, so they outlive a second make() in the same test, and only the sync object is new.
class RouteSyncTest : public ::testing::Test {
 protected:
  // Catalogues tested by the compatibility core unless the test gives its own, or none.
  RouteSync& make(std::string mirrors, std::optional<RuleTest> test = RuleTest{}) {
    // Three cases share this parameter: the default is an optional holding an empty function,
    // which is replaced here by a run of the compatibility core; std::nullopt passes through as no
    // test at all; a callable given by the test is kept.
    if (test && !*test)
      test = [this](const Context& ctx, const std::vector<routes::Condition>& conditions) {
        return testRules(ctx, coreFiles_, conditions, 15s);
      };
    RouteSyncOptions o{std::move(mirrors), verify_, kit_.data.file("route-packs.json"),
                       kit_.data.file("route-sync.json")};
    sync_ =
        std::make_unique<RouteSync>(kit_.hub, endpoints_, packs_, o, std::move(test), reconnects_);
    return *sync_;
  }
  // Signs with the private half of key_, whose public half is in verify_, and under the same
  // prefix, so the signature holds. Tests that need a bad signature build the envelope themselves.
  std::string sealed(const Catalog& c) {
    return signing::Envelope(payloadOf(c), routes::CatalogPrefix(), key_.privateKey).value();
  }
  // Wraps each address in a space and a trailing slash, so the fetches of these tests also depend
  // on the list being trimmed. With an empty list and withDead the result is the dead address
  // alone.
  std::string mirrors(std::initializer_list<const Mirror*> list, bool withDead = false) {
    std::vector<std::string> out;
    for (const Mirror* m : list) out.push_back(" " + m->base() + "/ ");
    if (withDead) out.push_back("http://127.0.0.1:" + std::to_string(dead_.port()));
    return join(out, ",");
  }
  // The deadline of 60 s ends a check that hangs. The reconnect flag stands for a check the user
  // asked for.
  SyncState sync(bool reconnect = false) {
    return sync_->Sync(Context::background().withTimeout(60s), reconnect);
  }
  // Runs before the fixture's members are destroyed, so the sync is shut down while the hub, packs
  // and connector it was given still exist. A test that never called make() has no sync to stop.
  void TearDown() override {
    if (sync_) sync_->shutdown();
  }

  testing::HubKit kit_;
  // The core's rules files go to a folder of this test, where no other test looks for them.
  testsupport::TempDir tmp_;
  // Members are initialised in declaration order: tmp_ has to come before this line, key_ before
  // verify_, and coreDir_ and compat_ before coreFiles_.
  testsupport::ScopedEnv tmpDir_{"TMPDIR", tmp_.path()};
  signing::KeyPair key_ = signing::NewKeyPair();
  routes::VerifyKey verify_{key_.publicKeyBase64(), std::string(routes::CatalogPrefix())};
  routes::ActivePacks packs_;
  probe::Endpoints endpoints_;
  testsupport::TempDir coreDir_;
  core::MemoryBundle compat_ = testsupport::CompatCoreBundle();
  core::Files coreFiles_{coreDir_.file("core"), compat_};
  testsupport::DeadPort dead_;
  Mirror a_, b_, c_;
  // The keys the check reconnected to.
  struct Reconnects final : Connector {
    void connect(const std::string& key) override { keys.push_back(key); }
    std::vector<std::string> keys;
  } reconnects_;
  // Declared last so that it is destroyed first, ahead of everything make() passes to it.
  std::unique_ptr<RouteSync> sync_;
};

TEST_F(RouteSyncTest, ANewerCatalogueTheCoreAcceptsIsAdoptedStoredAndAnnounced) {
  const std::string envelope = sealed(catalog(9));
  a_.answer(200, envelope);
  make(mirrors({&a_}));
  // The kit's clock moves only when a test advances it, so both timestamps can be compared
  // exactly.
  const int64_t now = kit_.clock.unixMillis();
  SyncState st = sync();
  EXPECT_EQ(st.Version, 9);
  EXPECT_EQ(st.Changed, 1);
  EXPECT_EQ(st.Names, std::vector<std::string>{"Сайты РФ v9"});
  EXPECT_EQ(st.CheckedAt, now);
  EXPECT_EQ(st.UpdatedAt, now);
  EXPECT_FALSE(st.Busy);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(packs_.version(), 9);
  // The envelope is stored byte for byte with its signature, which lets Load verify it again at
  // the next start.
  EXPECT_EQ(kit_.data.read("route-packs.json"), envelope);
  EXPECT_EQ(a_.cacheControl, "no-cache");
  auto stored = routes::SyncStateFromJson(ojson::Decode(kit_.data.read("route-sync.json")).value());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, st);
  // One check publishes twice: busy at the start, then the final state, the same one that is
  // returned and stored.
  auto events = kit_.events.payloads("routesSync");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(contains(events[0], "\"busy\":true"));
  EXPECT_EQ(events[1], ojson::Encode(routes::ToJson(st)).value());
  EXPECT_TRUE(contains(kit_.log.Text(), "Каталог правил v9: обновились наборы — 1"));
  EXPECT_TRUE(reconnects_.keys.empty());
}

TEST_F(RouteSyncTest, NoBadOrOlderCatalogueReplacesThePacksInForce) {
  signing::KeyPair other = signing::NewKeyPair();
  const std::string good = sealed(catalog(9));
  std::string tamperedPayload = payloadOf(catalog(9));
  // Both strings are 10 characters long, so the payload keeps its shape and only the signature,
  // made over the untouched payload, can give the change away.
  tamperedPayload.replace(tamperedPayload.find("example.ru"), 10, "example.xx");
  const std::string sig = base64::encode(
      signing::Sign(payloadOf(catalog(9)), routes::CatalogPrefix(), key_.privateKey).value());
  struct Case {
    const char* name;
    std::string envelope;
    const char* error;
  };
  // The packs in force are at version 7. A bad signature or a cut envelope is an error, while a
  // well-signed 5 or 7 is simply nothing new and leaves Error empty, even right after the failed
  // cases before it.
  const std::vector<Case> cases = {
      {"tampered", signing::EnvelopeOf(base64::encode(tamperedPayload), sig), kBroken},
      {"wrong key",
       signing::Envelope(payloadOf(catalog(9)), routes::CatalogPrefix(), other.privateKey).value(),
       kBroken},
      {"truncated", good.substr(0, good.size() / 2), kBroken},
      {"older", sealed(catalog(5)), ""},
      {"same version", sealed(catalog(7)), ""},
  };
  make(mirrors({&a_}));
  (void)packs_.use(catalog(7));
  // A marker no sync would write: any rewrite of the file, even with an equal catalogue, would
  // show.
  kit_.data.write("route-packs.json", "the stored envelope");
  const routes::PackSnapshot inForce = packs_.current();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_.answer(200, c.envelope);
    SyncState st = sync();
    EXPECT_EQ(st.Error, c.error);
    EXPECT_EQ(st.Version, 7);
    EXPECT_EQ(st.Changed, 0);
    EXPECT_EQ(packs_.current(), inForce);
    EXPECT_EQ(kit_.data.read("route-packs.json"), "the stored envelope");
  }
  EXPECT_TRUE(contains(kit_.log.Text(), "Каталог правил: подпись каталога правил не сошлась"));
}

TEST_F(RouteSyncTest, ACatalogueTheCoreRejectsIsNotAdopted) {
  testsupport::TempDir dir;
  core::MemoryBundle bundle = testsupport::TestCoreBundle();
  // A separate set of core files, since the fixture's own holds the compatibility core, while this
  // test needs the core that takes its faults from the environment variable below.
  core::Files files(dir.file("core"), bundle);
  testsupport::ScopedEnv reject{"TESTCORE_FAULTS", R"({"rejectTest":true})"};
  a_.answer(200, sealed(catalog(9)));
  b_.answer(200, sealed(catalog(8)));
  make(mirrors({&a_, &b_}), [&](const Context& ctx, const std::vector<routes::Condition>& conds) {
    return testRules(ctx, files, conds, 15s);
  });
  SyncState st = sync();
  EXPECT_EQ(st.Error, kTooNew);
  // The lower version of the other mirror is not taken instead.
  EXPECT_EQ(packs_.version(), 0);
  EXPECT_FALSE(kit_.data.exists("route-packs.json"));
  EXPECT_TRUE(
      contains(kit_.log.Text(),
               "Каталог правил: ядро не приняло правила каталога: Ядро не приняло правила"));
}

TEST_F(RouteSyncTest, WithoutACoreToTestWithANewerCatalogueIsAdoptedUntested) {
  testsupport::ScopedEnv reject{"TESTCORE_FAULTS", R"({"rejectTest":true})"};
  a_.answer(200, sealed(catalog(9)));
  // std::nullopt rather than the default: an empty RuleTest would be replaced by the core's test
  // in make().
  make(mirrors({&a_}), std::nullopt);
  SyncState st = sync();
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(packs_.version(), 9);
  EXPECT_TRUE(kit_.data.exists("route-packs.json"));
}

TEST_F(RouteSyncTest, TheHighestVersionWinsAndAFailureIsClearedByTheNextCheck) {
  a_.answer(200, sealed(catalog(7)));
  b_.answer(200, sealed(catalog(9)));
  make(mirrors({}, true));
  SyncState failed = sync();
  EXPECT_EQ(failed.Error, kNoLink);
  EXPECT_TRUE(contains(kit_.log.Text(), "Каталог правил: "));

  // Versions 7 and 9 are offered while 7 is in force, so 9 must win whatever the order of the
  // mirrors, and the dead third address must not turn the result into an error.
  make(mirrors({&a_, &b_}, true));
  (void)packs_.use(catalog(7));
  SyncState adopted = sync();
  EXPECT_EQ(adopted.Version, 9);
  EXPECT_EQ(adopted.Error, "");
  // An hour later the same 9 is offered again: CheckedAt moves by 3,600,000 ms, UpdatedAt stays,
  // and Changed and Names are emptied because they describe the latest check only.
  kit_.clock.advance(1h);
  SyncState again = sync();
  EXPECT_EQ(again.Version, 9);
  EXPECT_EQ(again.Changed, 0);
  EXPECT_TRUE(again.Names.empty());
  EXPECT_EQ(again.UpdatedAt, adopted.UpdatedAt);
  EXPECT_EQ(again.CheckedAt, adopted.CheckedAt + 3600 * 1000);
}

TEST_F(RouteSyncTest, UnpublishedCataloguesAreNothingNew) {
  a_.answer(404);
  b_.answer(404);
  make(mirrors({&a_, &b_}));
  SyncState st = sync();
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.Changed, 0);
  EXPECT_GT(st.CheckedAt, 0);
  // One mirror's 404 is enough to count as an answer, so the dead one beside it does not produce
  // the no-link text.
  make(mirrors({&a_}, true));
  EXPECT_EQ(sync().Error, "");
}

TEST_F(RouteSyncTest, WhileConnectedTheSocksPortIsTriedFirstThenDirect) {
  testsupport::Socks5Server refusing(testsupport::Socks5Server::Mode::RefuseConnect);
  EngineInternals::update(kit_.hub, 0, [&](Snapshot& s) {
    s.Conn = Conn::Connected;
    s.SocksPort = refusing.port();
  });
  a_.answer(200, sealed(catalog(9)));
  make(mirrors({&a_}));
  EXPECT_EQ(sync().Version, 9);
  // The proxy was asked once and refused, so the single request that reached the mirror came
  // directly.
  EXPECT_EQ(refusing.targets().size(), 1u);
  EXPECT_EQ(a_.http.requests(), 1);

  // A redirect is an answer of its own: the next client asks again, and both say so.
  testsupport::Socks5Server relay;
  EngineInternals::update(kit_.hub, 0, [&](Snapshot& s) { s.SocksPort = relay.port(); });
  b_.answer(302);
  make(mirrors({&b_}));
  SyncState st = sync();
  EXPECT_EQ(st.Error, kNoLink);
  EXPECT_TRUE(contains(kit_.log.Text(), "Каталог правил: зеркало ответило 302"));
  EXPECT_EQ(relay.targets().size(), 1u);
  // Two requests, one through the relay and one direct: the 302 is neither followed nor taken as
  // final by the first client.
  EXPECT_EQ(b_.http.requests(), 2);
}

TEST_F(RouteSyncTest, OnlyAUsersCheckReconnectsAConnectionWhoseRulesChanged) {
  EngineInternals::update(kit_.hub, 0, [&](Snapshot& s) {
    s.Conn = Conn::Connected;
    s.ActiveKey = "k1";
  });
  a_.answer(200, sealed(catalog(9)));
  make(mirrors({&a_}));
  SyncState background = sync(false);
  EXPECT_FALSE(background.Reconnected);
  EXPECT_TRUE(reconnects_.keys.empty());

  // Version 9 is already in force after the background check, so a higher one is needed for the
  // rules to change again.
  a_.answer(200, sealed(catalog(10)));
  SyncState asked = sync(true);
  EXPECT_TRUE(asked.Reconnected);
  EXPECT_EQ(reconnects_.keys, std::vector<std::string>{"k1"});
  EXPECT_TRUE(contains(ojson::Encode(routes::ToJson(asked)).value(), "\"reconnected\":true"));
}

TEST_F(RouteSyncTest, ASecondCheckWhileOneRunsReturnsTheBusyStateAtOnce) {
  core::Latch release;
  a_.hold = &release;
  a_.answer(404);
  make(mirrors({&a_}));
  SyncState first;
  std::thread running([&] { first = sync(); });
  // Once the mirror has been asked, the first check is certainly under way and held. The second
  // call must return before release is set; if it waited for the first, it would be stuck until
  // its deadline.
  ASSERT_TRUE(a_.asked.waitFor(30s));
  SyncState second = sync();
  release.set();
  running.join();
  EXPECT_TRUE(second.Busy);
  EXPECT_FALSE(first.Busy);
  // The stored state is never a busy one.
  EXPECT_TRUE(contains(kit_.data.read("route-sync.json"), "\"busy\":false"));
}

TEST_F(RouteSyncTest, ABuildWithoutMirrorsHasNoLink) {
  // Both entries are empty once spaces and slashes are stripped, so no address is left. The user
  // sees the same text as for an unreachable mirror; only the log tells them apart.
  make(" , /");
  EXPECT_EQ(sync().Error, kNoLink);
  EXPECT_TRUE(contains(kit_.log.Text(), "Каталог правил: в сборке нет адресов зеркал"));
}

TEST_F(RouteSyncTest, LoadRestoresTheStateAndTheCatalogueVerifiedAgain) {
  // The file says busy, but no check is running after a start, so Load must drop the flag. It also
  // names no version: the 9 comes from the verified catalogue.
  kit_.data.write("route-sync.json",
                  R"({"checkedAt":5,"updatedAt":4,"changed":2,"names":["a","b"],"busy":true})");
  kit_.data.write("route-packs.json", sealed(catalog(9)));
  make(mirrors({&a_})).Load();
  SyncState st = sync_->State();
  EXPECT_FALSE(st.Busy);
  EXPECT_EQ(st.CheckedAt, 5);
  EXPECT_EQ(st.Names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(st.Version, 9);

  routes::ActivePacks fresh;
  signing::KeyPair other = signing::NewKeyPair();
  kit_.data.write(
      "route-packs.json",
      signing::Envelope(payloadOf(catalog(9)), routes::CatalogPrefix(), other.privateKey).value());
  // Built without mirrors and without a rules test, as Load needs only the key and the two files.
  // The stored envelope is signed by another key, so the fresh packs stay at version 0.
  RouteSync again(
      kit_.hub, endpoints_, fresh,
      {"", verify_, kit_.data.file("route-packs.json"), kit_.data.file("route-sync.json")}, {},
      reconnects_);
  again.Load();
  EXPECT_EQ(fresh.version(), 0);
  EXPECT_TRUE(contains(kit_.log.Text(),
                       "Сохранённый каталог правил не принят: подпись каталога правил не сошлась"));
  EXPECT_TRUE(kit_.events.payloads("routesSync").empty());
}

// The loop on the engine's clock: the first check 20 s after start, then hourly wake-ups that
// check only once the last check is 24 hours old.
TEST_F(RouteSyncTest, TheLoopChecksDailyOnTheEnginesClock) {
  a_.answer(404);
  const int64_t now = kit_.clock.unixMillis();
  // The last check is 23 hours old. The wake-up at 20 s finds 23:00:20, too early; the next, an
  // hour later, finds 24:00:20 and checks.
  kit_.data.write("route-sync.json",
                  R"({"checkedAt":)" + std::to_string(now - 23 * 3600 * 1000) + "}");
  make(mirrors({&a_})).Load();
  Context ctx = Context::background().withCancel();
  std::thread loop([&] { sync_->Loop(ctx); });
  // The clock may be advanced only once the loop sleeps on it; otherwise the loop would start its
  // sleep from the later time and miss the wake-up.
  auto asleep = [&] {
    return kit_.clock.waitForSleepers(1, Context::background().withTimeout(30s));
  };
  ASSERT_TRUE(asleep());
  EXPECT_EQ(kit_.clock.nextWake(), kit_.clock.now() + 20s);
  kit_.clock.advance(20s);
  // The loop being asleep again shows that its first wake-up is fully dealt with, so the count of
  // zero below is final.
  ASSERT_TRUE(asleep());
  EXPECT_EQ(a_.http.requests(), 0);  // 23 hours: not yet
  kit_.clock.advance(1h);
  // The check runs on the loop's thread, so the test waits for its closing event before counting
  // requests.
  ASSERT_TRUE(kit_.events.waitForEvent("routesSync", "\"busy\":false"));
  EXPECT_EQ(a_.http.requests(), 1);
  // Ends the loop's sleep of an hour, which nobody will advance the clock for, so that join can
  // return.
  ctx.cancel();
  loop.join();
}

TEST(RouteSyncTexts, MirrorAddressesAndMessages) {
  // Empty entries are dropped, all trailing slashes go, a path such as /x is kept, and the file
  // name is appended.
  EXPECT_EQ(routeCatalogURLs(" https://a.example/// ,, https://b.example/x ,"),
            (std::vector<std::string>{"https://a.example/routes.json",
                                      "https://b.example/x/routes.json"}));
  EXPECT_TRUE(routeCatalogURLs("").empty());
  // The catalogue shares the updater's mirror list; a build that sets only that one has both.
  EXPECT_EQ(BuildMirrors(), std::string_view(update::build::kMirrors));
  struct Case {
    const char* error;
    const char* message;
  };
  // The errors are built from text alone, so the choice rests on their wording: rewording one at
  // its source can change what the user is told. A cause that is not recognised, such as a refused
  // connection, ends as no link.
  for (const Case& c : std::vector<Case>{
           {"ядро не приняло правила каталога: x", kTooNew},
           {"подпись каталога правил не сошлась", kBroken},
           {"каталог правил повреждён", kBroken},
           {"каталог правил не разобран", kBroken},
           {"набор «x»: нет правил", kBroken},
           {"у каталога правил нет версии", kBroken},
           {"зеркало ответило 500", kNoLink},
           {"каталог правил не получен", kNoLink},
           {"connection refused", kNoLink},
       })
    EXPECT_EQ(humanRoutesError(Error(c.error)), c.message) << c.error;
  // This error has its own test because an unpublished catalogue must not be shown as a failure.
  EXPECT_TRUE(isNotPublished(errNotPublished()));
  EXPECT_EQ(errNotPublished().text(), "панель ещё не выложила каталог правил");
}

}  // namespace
}  // namespace tw::engine
