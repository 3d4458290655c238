// The core log filter: which lines leave the service and in what form, the sealing of
// destinations, the ring's limit and the cursor rule.
#include <gtest/gtest.h>

#include "guardclient/tunlog.h"
#include "guardsvc/corelog.h"
#include "util/base64.h"
#include "util/text.h"

namespace tw::guardsvc::test {
namespace {

const std::string kKey(32, 'k');
const std::string kOtherKey(32, 'o');
const std::string kHit =
    "2025/01/02 10:00:00.000 [Info] [123] app/dispatcher: Hit route rule: [tw:p:ru] so taking "
    "detour [direct] for [tcp:ya.ru:443]";

// The sealed text of a kept line, between "for [" and the final "]".
std::string sealedOf(const std::string& kept) {
  const size_t at = kept.rfind("for [") + 5;
  return kept.substr(at, kept.size() - at - 1);
}

struct FilterCase {
  const char* what;
  std::string line;
  std::optional<std::string> kept;  // "<sealed>" stands for a sealed destination
};

TEST(CoreLog, KeepsOnlyObservatoryAndRoutingLines) {
  const std::string sealedForm =
      "[Info] app/dispatcher: Hit route rule: [tw:p:ru] so taking detour [direct] for [<sealed>]";
  const FilterCase cases[] = {
      {"an observatory line as it is", "x [Info] app/observatory: probe ok",
       "x [Info] app/observatory: probe ok"},
      {"a hit of the program's own rule", kHit, sealedForm},
      {"a destination that runs to the last bracket",
       "Hit route rule: [tw:a] so taking detour [proxy] for [udp:[::1]:53]",
       "[Info] app/dispatcher: Hit route rule: [tw:a] so taking detour [proxy] for [<sealed>]"},
      {"a decision without a rule",
       "[Info] app/dispatcher: taking detour [direct] for [tcp:ya.ru:443]",
       "[Info] app/dispatcher: taking detour [direct] for [-]"},
      {"a rule of another prefix",
       "[Info] app/dispatcher: Hit route rule: [user:1] so taking detour [block] for [tcp:a:1]",
       "[Info] app/dispatcher: taking detour [block] for [-]"},
      {"the destination - stays unsealed",
       "Hit route rule: [tw:x] so taking detour [direct] for [-]",
       "[Info] app/dispatcher: Hit route rule: [tw:x] so taking detour [direct] for [-]"},
      {"a detour line that does not match", "taking detour [direct for tcp:a:1", std::nullopt},
      {"an accepted connection", "[Info] tcp:127.0.0.1:1 accepted tcp:ya.ru:443 [socks]",
       std::nullopt},
      {"an empty line", "", std::nullopt},
  };
  const auto cipher = LogCipher::Make(kKey);
  for (const FilterCase& c : cases) {
    auto kept = FilterCoreLine(c.line, cipher.get());
    ASSERT_EQ(kept.has_value(), c.kept.has_value()) << c.what;
    if (!kept) continue;
    if (contains(*c.kept, "<sealed>")) {
      const std::string sealed = sealedOf(*kept);
      EXPECT_TRUE(startsWith(sealed, "enc:")) << c.what;
      EXPECT_EQ(replaceAll(*kept, sealed, "<sealed>"), *c.kept) << c.what;
    } else {
      EXPECT_EQ(*kept, *c.kept) << c.what;
    }
  }
}

TEST(CoreLog, SealsDestinationsForTheClientsKeyOnly) {
  const auto cipher = LogCipher::Make(kKey);
  const std::string kept = *FilterCoreLine(kHit, cipher.get());
  const std::string sealed = sealedOf(kept);
  // Unpadded standard Base64 of nonce, ciphertext and tag.
  EXPECT_EQ(sealed.find('='), std::string::npos);
  auto raw = base64::decode(sealed.substr(4), base64::Alphabet::Standard, false, true);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12 + std::string("tcp:ya.ru:443").size() + 16);

  const auto opened = guardclient::OpenLines(kKey, {kept, "no destination here"});
  EXPECT_EQ(opened[0],
            "[Info] app/dispatcher: Hit route rule: [tw:p:ru] so taking detour [direct] for "
            "[tcp:ya.ru:443]");
  EXPECT_EQ(opened[1], "no destination here");
  EXPECT_EQ(guardclient::OpenLines(kOtherKey, {kept})[0],
            "[Info] app/dispatcher: Hit route rule: [tw:p:ru] so taking detour [direct] for [-]");

  // A fresh nonce for every line.
  EXPECT_NE(sealedOf(*FilterCoreLine(kHit, cipher.get())), sealed);

  // Anything that is not a sealed text of this key opens to "-".
  std::string tampered = sealed;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  for (const std::string& bad :
       {tampered, std::string("enc:!!"), std::string("enc:AAAA"), std::string("")})
    EXPECT_EQ(OpenDest(cipher.get(), bad), "-") << bad;
  EXPECT_EQ(OpenDest(nullptr, sealed), "-");
  EXPECT_EQ(OpenDest(cipher.get(), sealed.substr(4)), "tcp:ya.ru:443");

  // Without a usable key nothing is sealed and destinations show as "-".
  for (const std::string& key : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    EXPECT_EQ(LogCipher::Make(key), nullptr);
    EXPECT_EQ(sealedOf(*FilterCoreLine(kHit, nullptr)), "-");
  }
  const guardclient::NewKey fresh = guardclient::NewLogKey();
  EXPECT_EQ(fresh.bytes.size(), 32u);
  EXPECT_EQ(base64::decode(fresh.base64), fresh.bytes);
}

TEST(CoreLog, KeepsTheLastLinesAndReadsFromACursor) {
  CoreLog log;
  log.setKey(kKey);
  EXPECT_EQ(log.since(0).next, 0);
  EXPECT_TRUE(log.since(0).lines.empty());
  for (int i = 1; i <= 4001; ++i) log.add("app/observatory: " + std::to_string(i));
  log.add("dropped");
  auto all = log.since(0);
  ASSERT_EQ(all.lines.size(), 2000u);
  EXPECT_EQ(all.lines.front(), "app/observatory: 2002");
  EXPECT_EQ(all.lines.back(), "app/observatory: 4001");
  EXPECT_EQ(all.next, 4001);

  EXPECT_EQ(log.since(4000).lines, std::vector<std::string>{"app/observatory: 4001"});
  EXPECT_TRUE(log.since(4001).lines.empty());
  // A cursor from before the kept lines, or one a restarted service never gave, reads from the
  // oldest line kept.
  EXPECT_EQ(log.since(5).lines.size(), 2000u);
  EXPECT_EQ(log.since(99999).lines.size(), 2000u);
  EXPECT_EQ(log.since(-1).lines.size(), 2000u);

  // A new tunnel start empties the lines; a cursor from before it yields only later lines.
  log.clear();
  log.add("app/observatory: after");
  auto later = log.since(3990);
  EXPECT_EQ(later.lines, std::vector<std::string>{"app/observatory: after"});
  EXPECT_EQ(later.next, 4002);
}

}  // namespace
}  // namespace tw::guardsvc::test
