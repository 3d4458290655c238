// Release discovery against loopback mirrors and a release API: which mirror's manifest wins
// and when, the fallback to the API, the history, the published signature, and where the
// API's token goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>

#include "support/mirror.h"
#include "update/discovery.h"
#include "update/fixture.h"
#include "update/texts.h"

namespace tw::update {
namespace {

using namespace std::chrono_literals;
using testsupport::ApiAsset;
using testsupport::ApiRelease;
using testsupport::Reply;
using testsupport::Script;

// Bounds the waits on real events, such as a request arriving or a background task ending. Test
// time itself is moved by hand on ch.clock.
constexpr auto kWait = 10s;
const std::string kToken = "0123456789abcdef0123456789abcdef01234567";

// Redirects are followed for the token test, where a 302 leads from the API host to a mirror.
http::Options clientOptions() {
  http::Options o;
  o.timeout = 10s;
  o.followRedirects = true;
  return o;
}

// Three mirrors in order of preference, a release API that stays unused until useApi(), and a
// channel with a manual clock. The mirrors answer in real time, while the grace period between
// them passes only when a test advances the clock.
class Discovery : public ::testing::Test {
 protected:
  TestChannel ch;
  std::array<testsupport::ScriptedServer, 3> mirror;
  testsupport::ReleaseApiStandIn api;
  http::Client client{clientOptions()};

  void SetUp() override {
    // The list is uneven on purpose: the second address ends in a slash and the third follows a
    // space. Tests compare the results with the bare url(), so both must be stripped.
    ch.settings.Mirrors = mirror[0].url() + "," + mirror[1].url() + "/, " + mirror[2].url();
  }
  // Without this call the API settings stay empty and the mirrors' error is final.
  void useApi() {
    ch.settings.APIBase = api.base();
    ch.settings.Token = kToken;
  }
  // Mirror i offers version v, its answer held until released when held is set.
  void offer(size_t i, const std::string& v, bool held = false) {
    // The executable's bytes are "exe " plus the version, so "0.4.56" gives 4 + 6 = 10 bytes, the
    // size that the Check test expects.
    Script s = Reply(ch.latest(ch.manifest(v, "exe " + v)));
    s.held = held;
    mirror[i].serve("/latest.json", s);
  }
  // Every mirror must fail before Check or FetchReleases turns to the API.
  void failAll() {
    for (auto& m : mirror) m.serve("/latest.json", Reply("gone", 500));
  }
  template <class T>
  static T await(std::future<T>& f) {
    // EXPECT is used because a fatal ASSERT returns without a value, which a function returning T
    // cannot do.
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }
  // The fetch needs its own thread because the test has to release answers and move the clock
  // while it blocks. The feed is built inside the task, so ch.settings must not change until the
  // task has ended.
  std::future<Result<Fetched>> fetchInBackground() {
    return std::async(std::launch::async,
                      [this] { return fetchManifest(Context::background(), client, ch.feed()); });
  }
  // Once all three requests have arrived, the order of the answers is the order in which the test
  // releases them.
  void waitAllAsked() {
    for (auto& m : mirror) ASSERT_TRUE(m.waitAsked("/latest.json", 1, kWait));
  }
  Context waitCtx() const { return Context::background().withTimeout(kWait); }
};

// Mirror 1 answers first, but mirror 0 ranks higher and answers before the clock has moved. It
// wins with 0.4.56 although 0.4.57 is already in hand: rank decides here, not version. Mirror 2 is
// never released, so the fetch must not wait for it.
TEST_F(Discovery, APreferredMirrorWithinTheGraceWins) {
  // Each mirror gets its own version, 0.4.56 to 0.4.58, so the version in the result names the
  // winner.
  for (size_t i = 0; i < 3; i++) offer(i, "0.4.5" + std::to_string(6 + i), true);
  auto f = fetchInBackground();
  waitAllAsked();
  mirror[1].release("/latest.json");
  // Without this wait mirror 0's answer could be handled before mirror 1's, and the test would
  // pass without entering the grace period.
  ASSERT_TRUE(ch.clock->waitForSleepers(1, waitCtx()));  // the grace timer runs
  mirror[0].release("/latest.json");
  auto r = await(f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->manifest.Version, "0.4.56");
  // The winner comes first, then the others in their configured order.
  EXPECT_EQ(r->mirrors,
            (std::vector<std::string>{mirror[0].url(), mirror[1].url(), mirror[2].url()}));
}

TEST_F(Discovery, APreferredMirrorLateForTheGraceLoses) {
  for (size_t i = 0; i < 3; i++) offer(i, "0.4.5" + std::to_string(6 + i), true);
  auto f = fetchInBackground();
  waitAllAsked();
  mirror[1].release("/latest.json");
  ASSERT_TRUE(ch.clock->waitForSleepers(1, waitCtx()));
  // The grace is 1200 ms. At 1199 ms the fetch must still be waiting for mirror 0, and the last
  // millisecond ends it.
  ch.clock->advance(1199ms);
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  ch.clock->advance(1ms);
  auto r = await(f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->manifest.Version, "0.4.57");
  // Mirror 0 lost the race but stays in the list as the second address to download from.
  EXPECT_EQ(r->mirrors,
            (std::vector<std::string>{mirror[1].url(), mirror[0].url(), mirror[2].url()}));
}

// The clock is never advanced, so a fetch that sat out the grace would make await() fail after its
// 10 s.
TEST_F(Discovery, AFailedPreferredMirrorDoesNotHoldBackTheNext) {
  mirror[0].serve("/latest.json", Reply("", 503));
  offer(1, "0.4.57", true);
  offer(2, "0.4.58", true);
  auto f = fetchInBackground();
  waitAllAsked();
  mirror[1].release("/latest.json");
  auto r = await(f);  // without the grace: every mirror before it failed
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->manifest.Version, "0.4.57");
  EXPECT_EQ(r->mirrors[0], mirror[1].url());
}

TEST_F(Discovery, EveryMirrorFailingGivesOneLineEachInArrivalOrder) {
  // Far apart, so the order holds on a slow, loaded or instrumented build too. The answer whose
  // signature is checked comes last: the check's own time, long under the sanitizers, can then
  // only push it further back.
  Script sooner = Reply("", 404);
  sooner.delay = 1500ms;
  // The JSON is well formed, so it is the signature check that refuses it, not the parser or the
  // HTTP status.
  Script late = Reply("{\"payload\":\"\",\"sig\":\"\"}");  // unsigned
  late.delay = 3000ms;
  mirror[0].serve("/latest.json", Reply("", 500));
  mirror[1].serve("/latest.json", sooner);
  mirror[2].serve("/latest.json", late);
  auto r = fetchManifest(Context::background(), client, ch.feed());
  ASSERT_FALSE(r.ok());
  // Each failure reads as host, colon, reason, and "; " joins them. The delays make arrival order
  // equal mirror order here.
  EXPECT_EQ(r.error().text(), mirror[0].host() + ": HTTP 500; " + mirror[1].host() +
                                  ": HTTP 404; " + mirror[2].host() + ": " +
                                  texts::kManifestSignature);
}

TEST_F(Discovery, CheckOffersANewerManifestWithEveryMirrorsAddress) {
  for (size_t i = 0; i < 3; i++) offer(i, "0.4.56");
  auto r = Check(Context::background(), client, ch.feed(), "0.4.55");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  const Info& info = **r;
  EXPECT_EQ(info.Version, "0.4.56");
  // The heading line of the notes is dropped and the "- " marker becomes a bullet.
  EXPECT_EQ(info.Changelog, "• быстрее");
  EXPECT_EQ(info.Size, 10);
  // Comparing with a second signing works because the same bytes, version and key give the same
  // signature.
  EXPECT_EQ(info.sig, ch.signBuild("exe 0.4.56", "0.4.56"));
  ASSERT_EQ(info.exeURLs.size(), 3u);
  // Nothing holds the answers back, so any mirror may win and lead the list. Only the last 13
  // characters, the length of "/Tarnwick-new", are the same for all.
  EXPECT_EQ(info.exeURLs[0].substr(info.exeURLs[0].size() - 13), "/Tarnwick-new");
  // The JSON form carries four fields; the signature and the download addresses stay out of it.
  EXPECT_EQ(ojson::Encode(ToJson(info)).value(),
            R"({"version":"0.4.56","changelog":"• быстрее","forced":false,"size":10})");
}

// The API holds a newer 0.4.60, yet a valid manifest with the running version already settles the
// check. The API is for failed mirrors, not for a second opinion.
TEST_F(Discovery, AManifestThatIsNotNewerEndsTheCheckWithoutTheApi) {
  useApi();
  api.publish({{"v0.4.60", "", false, "", {{"Tarnwick", "x"}, {"Tarnwick.sig", "s"}}}});
  for (size_t i = 0; i < 3; i++) offer(i, "0.4.55");
  auto r = Check(Context::background(), client, ch.feed(), "0.4.55");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(api.server().seen().empty());
}

TEST_F(Discovery, WithoutMirrorsTheApiOffersTheLatestRelease) {
  useApi();
  failAll();
  // The notes begin with blanks, so the [FORCE] marker must be found behind them and then cut from
  // the changelog. The signature is listed before the executable, so assets must be picked by
  // name, not by position. The stated size, 4242, differs from the ten bytes of content and is the
  // one reported.
  api.publish({{"v0.4.57",
                "  \n[FORCE]## Изменения\n- надёжнее",
                false,
                "2025-03-07T10:00:00Z",
                {{"Tarnwick.sig", "sig"}, {"Tarnwick", "executable", 4242}}}});
  auto r = Check(Context::background(), client, ch.feed(), "0.4.55");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  const Info& info = **r;
  EXPECT_EQ(info.Version, "0.4.57");
  EXPECT_TRUE(info.Forced);
  EXPECT_EQ(info.Changelog, "• надёжнее");
  EXPECT_EQ(info.Size, 4242);
  EXPECT_EQ(info.exeURLs, std::vector<std::string>{api.assetUrl("v0.4.57", "Tarnwick")});
  EXPECT_EQ(info.sigURL, api.assetUrl("v0.4.57", "Tarnwick.sig"));
  // The API gives only the signature's address; Download fetches the text from sigURL later.
  EXPECT_TRUE(info.sig.empty());
}

TEST_F(Discovery, TheApiAnswersWithNothingOrAnIncompleteRelease) {
  useApi();
  failAll();
  auto none = Check(Context::background(), client, ch.feed(), "0.4.55");  // 404: no release
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  // This release also lacks its assets, yet the result is empty rather than an error: the version
  // is compared before the assets are looked at.
  api.publish({{"v0.4.54", "", false, "", {}}});
  auto older = Check(Context::background(), client, ch.feed(), "0.4.55");
  ASSERT_TRUE(older.ok());
  EXPECT_FALSE(older->has_value());
  // A newer release without its ".sig" is an error, so the user is not offered a build that cannot
  // be verified.
  api.publish({{"v0.4.57", "", false, "", {{"Tarnwick", "x"}}}});
  auto incomplete = Check(Context::background(), client, ch.feed(), "0.4.55");
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error().text(), texts::releaseLacksAssets("v0.4.57", "Tarnwick"));
  api.server().serve(api.base().substr(api.server().url().size()) + "/releases/latest",
                     Reply("", 502));
  auto broken = Check(Context::background(), client, ch.feed(), "0.4.55");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), "HTTP 502");
}

TEST_F(Discovery, WithoutTheApiTheMirrorErrorIsTheAnswer) {
  failAll();
  auto r = Check(Context::background(), client, ch.feed(), "0.4.55");
  ASSERT_FALSE(r.ok());
  // The failures may arrive in any order, so the test looks for mirror 0's entry anywhere in the
  // text.
  EXPECT_NE(r.error().text().find(mirror[0].host() + ": HTTP 500"), std::string::npos);
  ch.settings.PublicKey.clear();  // no channel: no check, no error
  auto off = Check(Context::background(), client, ch.feed(), "0.4.55");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());
}

TEST_F(Discovery, TheDevEditionAsksItsMirrorFolderAndNeverTheApi) {
  ch.edition = brand::Dev();
  useApi();
  // A newer dev release waits at the API, so an unwanted fallback would show in the result as well
  // as in the request log.
  api.publish(
      {{"v0.4.60-dev.1", "", false, "", {{"Tarnwick-Dev", "x"}, {"Tarnwick-Dev.sig", "s"}}}});
  // Only mirror 0 has the dev manifest, so its address must lead exeURLs, with the /dev/ folder
  // kept in it.
  mirror[0].serve("/dev/latest.json", Reply(ch.latest(ch.manifest("0.4.55-dev.4", "dev exe"))));
  auto r = Check(Context::background(), client, ch.feed(), "0.4.55-dev.3");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Version, "0.4.55-dev.4");
  EXPECT_EQ((*r)->exeURLs[0], mirror[0].url("/dev/Tarnwick-new"));
  // With no manifest left the check fails; the dev edition does not turn to the API even though it
  // is configured.
  mirror[0].drop("/dev/latest.json");
  EXPECT_FALSE(Check(Context::background(), client, ch.feed(), "0.4.55-dev.3").ok());
  EXPECT_TRUE(api.server().seen().empty());
}

TEST_F(Discovery, TheTokenGoesToTheApiHostOnlyAndNeverIntoErrors) {
  useApi();
  failAll();
  // The lambda is called on the spot to build a reply that sends the client from the API host to a
  // mirror, the step at which a token could leak.
  api.server().serve("/hop", [&] {
    Script s = Reply("", 302);
    s.headers = {{"Location", mirror[0].url("/asset")}};
    return s;
  }());
  mirror[0].serve("/asset", Reply("moved"));
  auto moved = get(Context::background(), client, ch.feed(), api.server().url("/hop"), 100);
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(moved->body, "moved");
  auto check = Check(Context::background(), client, ch.feed(), "0.4.55");  // API: 404
  ASSERT_TRUE(check.ok());
  // The server echoes the token in its error body, so error text built from the body would reveal
  // it.
  api.server().serve(api.base().substr(api.server().url().size()) + "/releases/latest",
                     Reply("token " + kToken, 500));
  auto failed = Check(Context::background(), client, ch.feed(), "0.4.55");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().find(kToken), std::string::npos);

  // This covers the first request of the redirect too, while the loop below covers the request it
  // led to.
  for (const auto& s : api.server().seen()) EXPECT_EQ(s.authorization, "token " + kToken) << s.path;
  for (auto& m : mirror)
    for (const auto& s : m.seen()) EXPECT_EQ(s.authorization, "") << s.path;
  // Without this the mirror check would pass even if the redirect had never been followed.
  auto seen = mirror[0].seen();
  EXPECT_TRUE(
      std::any_of(seen.begin(), seen.end(), [](const auto& s) { return s.path == "/asset"; }));
}

TEST_F(Discovery, HistoryFromTheManifestIsCutToTheLimit) {
  Manifest m = ch.manifest("0.4.58", "x");
  // The second entry has no date and uses "*" as its marker. The manifest's own version counts as
  // the first of the two wanted, so this entry falls outside the limit.
  m.History = {{"0.4.57", "01.03.2025", "- a"}, {"0.4.56", "", "* b"}};
  for (auto& s : mirror) s.serve("/latest.json", Reply(ch.latest(m)));
  auto two = FetchReleases(Context::background(), client, ch.feed(), 2);
  ASSERT_TRUE(two.ok()) << two.error().text();
  EXPECT_EQ(*two, (std::vector<ReleaseNote>{{"0.4.58", "07.03.2025", "• быстрее"},
                                            {"0.4.57", "01.03.2025", "• a"}}));
  // A limit of 0 still returns the manifest's own version.
  auto one = FetchReleases(Context::background(), client, ch.feed(), 0);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(Discovery, HistoryFromTheApiSkipsDraftsAndUntaggedReleases) {
  useApi();
  failAll();
  // The draft is skipped, and so is "v", which holds no version. A tag without the leading "v" is
  // accepted. "2025-02" is no full date, so that release is kept with an empty one.
  api.publish({{"v0.4.59", "черновик", true, "", {}},
               {"v0.4.58", "\t[FORCE] - важное", false, "2025-03-07T10:00:00Z", {}},
               {"v", "без тега", false, "", {}},
               {"0.4.57", "## Изменения\n* b", false, "2025-02", {}}});
  auto r = FetchReleases(Context::background(), client, ch.feed(), 30);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(
      *r, (std::vector<ReleaseNote>{{"0.4.58", "07.03.2025", "• важное"}, {"0.4.57", "", "• b"}}));
  EXPECT_EQ(api.server().seen().back().target,
            api.base().substr(api.server().url().size()) + "/releases?limit=30");
  // Without a channel the history is an error, unlike Check, which then succeeds with nothing to
  // offer.
  ch.settings = {};
  auto off = FetchReleases(Context::background(), client, ch.feed(), 30);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().text(), texts::kNoChannel);
}

TEST_F(Discovery, SignatureFromTheFirstMirrorThatHasIt) {
  // Only mirror 1 has the file, so the 404 from mirror 0 must not end the search. The text is
  // trimmed but not verified: Signature returns any word it finds.
  mirror[1].serve("/v0.4.56/Tarnwick.sig", Reply("  SIGNATURE\n"));
  auto r = Signature(Context::background(), client, ch.feed(), "0.4.56");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "SIGNATURE");
  auto missing = Signature(Context::background(), client, ch.feed(), "0.4.57");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "HTTP 404");
  ch.settings.PublicKey.clear();
  auto off = Signature(Context::background(), client, ch.feed(), "0.4.56");
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().text(), texts::kNoChannelInBuild);
}

TEST_F(Discovery, SignatureFromTheApiWhenNoMirrorHasIt) {
  useApi();
  // Tags carry a "v" that the requested version lacks. The second release has a program but no
  // signature, so the error has to name its tag.
  api.publish({{"v0.4.56", "", false, "", {{"Tarnwick.sig", "API-SIG\n"}}},
               {"v0.4.55", "", false, "", {{"Tarnwick", "x"}}}});
  auto r = Signature(Context::background(), client, ch.feed(), "0.4.56");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "API-SIG");
  auto lacking = Signature(Context::background(), client, ch.feed(), "0.4.55");
  ASSERT_FALSE(lacking.ok());
  EXPECT_EQ(lacking.error().text(), texts::releaseLacksSignature("v0.4.55"));
}

}  // namespace
}  // namespace tw::update
