// The direct reader of the file against the tree reader: whatever the direct reader takes, it
// must read to the same records; what it gives up on, the tree reader reads.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <random>
#include <span>
#include <type_traits>

#include "model/fields.h"
#include "random_store.h"
#include "store/contents.h"
#include "store_fixture.h"
#include "support/sample_records.h"

namespace tw::store {
namespace {

// Both readers on the text: equal records, or the direct reader gave up. True when it took it.
bool sameAsTree(const std::string& text) {
  std::optional<Contents> direct = ReadDirect(text);
  if (!direct) return false;
  Result<Contents> tree = ReadTree(text);
  EXPECT_TRUE(tree.ok()) << text << "\n" << (tree.ok() ? "" : tree.error().text());
  if (tree.ok()) {
    EXPECT_TRUE(*direct == *tree) << text;
  }
  return true;
}

std::string saved(const std::vector<model::Subscription>& subs, const Settings& s = {}) {
  std::string out = R"({"settings":)" + *ojson::Encode(ToJson(s), ojson::EncodeOptions{"", true});
  out += R"(,"subscriptions":[)";
  for (size_t i = 0; i < subs.size(); ++i)
    out += (i ? "," : "") + *ojson::Encode(model::ToJson(subs[i]), ojson::EncodeOptions{"", true});
  return out + "]}";
}

TEST(DirectRead, TakesWhatTheStoreWrites) {
  Settings s;
  s.Theme = "dark";
  s.SplitApps = {"a", "b"};
  s.SplitLabels = {{"x", "y"}};
  std::vector<model::Subscription> subs;
  for (int n = 0; n < 3; ++n) subs.push_back(testsupport::SampleSubscription(n));
  subs[1].Servers[3].RawXrayConfig = R"({"outbounds":[{"protocol":"freedom"}]})";
  subs[1].Servers[4].Name = "quote \" backslash \\ tab \t nul \x01 \u2028";
  EXPECT_TRUE(sameAsTree(saved(subs, s)));
  EXPECT_TRUE(sameAsTree(saved({})));
}

// Each text either reads the same both ways or is given up; `taken` says which it must be.
struct Case {
  const char* text;
  bool taken;
};

TEST(DirectRead, FollowsTheTreeReadersRules) {
  const Case cases[] = {
      {"null", true},
      {"  {} trailing words", true},
      {R"({"subscriptions":null,"settings":null})", true},
      {R"({"subscriptions":[null,{}]})", true},
      {R"({"subscriptions":[{"servers":[null,{"port":8443}],"info":null}]})", true},
      // the exact name wins over one in another case, whatever their order
      {R"({"subscriptions":[{"URL":"a","url":"b","Url":"c"}]})", true},
      {R"({"subscriptions":[{"url":"b","URL":"a"}]})", true},
      // of several names in other cases the first in byte order, the last of its repeats
      {R"({"subscriptions":[{"Url":"c","URL":"a","uRL":"d","URL":"e"}]})", true},
      // the last repeat wins, even a null one, which keeps the start value
      {R"({"subscriptions":[{"dns":"1.1.1.1","dns":null}]})", true},
      {R"({"subscriptions":[{"servers":[{}],"servers":[{"name":"x"},{}]}]})", true},
      {R"({"subscriptions":[{"SERVERS":[{"name":"x"}],"servers":[]}]})", true},
      {R"({"subscriptions":[{"servers":[{"name":"a"}],"Servers":[{"name":"b"}]}]})", true},
      {R"({"Subscriptions":[{"url":"a"}],"subscriptions":null})", true},
      {R"({"SUBSCRIPTIONS":[{"url":"a"}],"Subscriptions":[{"url":"b"}]})", true},
      {R"({"subscriptions":[{"servers":[{"PROTOCOL":"VMESS","Port":1,"KCPMTU":5}]}]})", true},
      {R"({"subscriptions":[{"info":{"Total":5,"announce":"\u0041\ud83d\ude00\ud800"}}]})", true},
      {"{\"subscriptions\":[{\"title\":\"bad \xff utf-8 \xc3\"}]}", true},
      {R"({"subscriptions":[{"\u0075rl":"escaped name"}]})", true},
      // names that begin as the one expected next, or stand where it is expected in other forms
      {R"({"subscriptions":[{"urls":"a","url":"b","titlex":"c","title":"d"}]})", true},
      {R"({"subscriptions":[{"url":"a","TITLE":"b","title\u0020":"c","dns":"d"}]})", true},
      {R"({"subscriptions":[{"servers":[{"protocol":"VMESS","name":"a","port":1,"address":"b"}]}]})",
       true},
      {R"({"subscriptions":[{"unknown":{"deep":[1,2,{"x":null}]},"url":"a"}]})", true},
      {R"({"settings":{"Theme":"dark","routes":null},"subscriptions":[]})", true},
      {R"({"subscriptions":[{"addedAtMillis":-9223372036854775808}]})", true},
      // given up: the tree reader reads these (or refuses them) with its own messages
      {R"({"subscriptions":[{"addedAtMillis":1.0}]})", false},
      {R"({"subscriptions":[{"addedAtMillis":9223372036854775808}]})", false},
      {R"({"subscriptions":[{"url":5}]})", false},
      {R"({"subscriptions":[{"servers":[{"protocol":"SOCKS"}]}]})", false},
      {R"({"subscriptions":[{"servers":{}}]})", false},
      {R"({"subscriptions":{}})", false},
      {R"({"settings":5})", false},
      {"{\"subscriptions\":[{\"\xc5\xbf\":1}]}", false},  // a name that folds beyond ASCII
      {R"({"subscriptions":[{"url":"a",}]})", false},
      {R"({"subscriptions":[{"url":"a"} {"url":"b"}]})", false},
      {R"({"subscriptions":[{"url":"a"}],})", false},
      {R"({"subscriptions":[{"url" "a"}]})", false},
      {R"({"subscriptions":[{"info":{} "url":"a"}]})", false},
      {R"({"subscriptions":[1,]})", false},
      {R"({"subscriptions":[,1]})", false},
      {R"({"subscriptions":[{"x":tru}]})", false},
      {R"({"subscriptions":[{"x":"\q"}]})", false},
      {R"({"subscriptions":[{"x":01}]})", false},
      {"{\"subscriptions\":[{\"x\":\"a\nb\"}]}", false},
      {"", false},
      {"   ", false},
      {"[]", false},
      {R"({"subscriptions":[)", false},
      {R"({"subscriptions":[{"url":"a","tit)", false},
      {R"({"subscriptions":[{"url":"a","title")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sameAsTree(c.text), c.taken);
    if (!c.taken && ReadDirect(c.text)) ADD_FAILURE() << "taken";
  }
}

TEST(DirectRead, TheNestingLimitIsTheTreeReaders) {
  for (int depth : {997, 998, 999, 1000}) {
    std::string deep = std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
    std::string text = R"({"subscriptions":[{"x":)" + deep + "}]}";
    SCOPED_TRACE(depth);
    EXPECT_EQ(ReadDirect(text).has_value(), ReadTree(text).ok());
  }
}

// 3,000 random store files, made once for the tests that go over them.
const std::vector<std::string>& randomStoreTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (uint32_t seed = 1; seed <= 3000; ++seed)
      out.push_back(testing::RandomStore(seed).document());
    return out;
  }();
  return texts;
}

// Every file of every fuzz target's corpus, with its path.
const std::vector<std::pair<std::string, std::string>>& fuzzCorpusTexts() {
  static const std::vector<std::pair<std::string, std::string>> texts = [] {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : fs::directory_iterator(fs::path(TW_SOURCE_DIR) / "fuzz/corpus"))
      for (const auto& file : fs::directory_iterator(entry.path()))
        out.emplace_back(file.path().string(), testing::slurp(file.path()));
    return out;
  }();
  return texts;
}

TEST(DirectRead, RandomStoresReadAsTheTreeReadsThem) {
  int taken = 0;
  for (const std::string& text : randomStoreTexts()) {
    SCOPED_TRACE(text);
    if (sameAsTree(text)) ++taken;
    if (::testing::Test::HasFailure()) return;
  }
  // Most of them are taken: the direct reader is not simply giving up.
  EXPECT_GT(taken, 500);
}

TEST(DirectRead, TheFuzzCorpusReadsAsTheTreeReadsIt) {
  for (const auto& [path, text] : fuzzCorpusTexts()) {
    SCOPED_TRACE(path);
    sameAsTree(text);
  }
}

// ---- The direct writer against the tree writer ------------------------------------------------

void writesAsTree(const model::Subscription& sub) {
  std::string direct = "before";
  WriteDirect(sub, direct);
  auto tree = WriteTree(sub);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  EXPECT_EQ(direct, "before" + *tree);
}

// Texts the tree writer copies, escapes or repairs, and bytes that only look like UTF-8.
const std::vector<std::string>& trickyTexts() {
  static const std::vector<std::string> texts = {
      "",
      "plain ~ \x7f",
      "quote \" backslash \\ slash /",
      "\n\r\t\b\f\x01\x1f",
      std::string("nul \0 inside", 13),
      "<script>&amp;</script>",
      "Сервер 🇩🇪 é",
      "\xe2\x80\xa8 line separator",
      "paragraph separator \xe2\x80\xa9",
      "\xef\xbf\xbd a real U+FFFD",
      "cut at the end \xe2\x80",
      "\xe2\x80x cut inside",
      "\xff\xfe\x80 not UTF-8",
      "\xc0\xaf overlong",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 beyond U+10FFFF",
  };
  return texts;
}

TEST(DirectWrite, WritesWhatTheTreeWriterWrites) {
  for (int n = 0; n < 3; ++n) writesAsTree(testsupport::SampleSubscription(n));
  writesAsTree(model::Subscription{});
  model::Subscription extremes = testing::sub("https://a.example/s", INT64_MIN, 2);
  extremes.UpdatedAtMillis = INT64_MAX;
  extremes.Servers[0].KCPUplinkCapacity = -1;
  extremes.Servers[1].VerifyPeerCertByName = "name";  // written only when not empty
  extremes.Servers[1].HasBalancer = true;
  writesAsTree(extremes);
  for (const std::string& text : trickyTexts()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    model::Subscription s = testing::sub(text, 1, 1);
    s.Title = s.DNS = s.Info.Announce = text;
    s.Servers[0].Name = s.Servers[0].PinnedPeerCertSha256 = s.Servers[0].RawXrayConfig = text;
    writesAsTree(s);
  }
}

// Records with every field drawn at random, the texts from the tricky ones put together.
class RandomRecord {
 public:
  explicit RandomRecord(uint32_t seed) : rng_(seed) {}

  model::Subscription subscription() {
    model::Subscription s;
    s.URL = text();
    s.Title = text();
    s.DNS = text();
    s.AddedAtMillis = integer();
    s.UpdatedAtMillis = integer();
    fill(s.Info, model::InfoFields());
    for (int n = int(pick(4)); n > 0; --n) fill(s.Servers.emplace_back(), model::ServerFields());
    return s;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string text() {
    std::string s;
    for (int n = int(pick(4)); n > 0; --n) s += trickyTexts()[pick(trickyTexts().size())];
    return s;
  }
  int64_t integer() {
    static const int64_t edges[] = {0, -1, 1, INT64_MIN, INT64_MAX};
    return pick(2) ? edges[pick(5)] : std::uniform_int_distribution<int64_t>()(rng_);
  }

  template <class Record>
  void fill(Record& r, std::span<const model::ScalarField<Record>> fields) {
    model::visitFields(r, fields, [&](size_t, const auto&, auto& v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, std::string>) v = pick(3) ? text() : std::string();
      if constexpr (std::is_same_v<T, int64_t>) v = integer();
      if constexpr (std::is_same_v<T, bool>) v = pick(2) == 0;
    });
  }

  std::mt19937 rng_;
};

TEST(DirectWrite, RandomRecordsWriteAsTheTreeWritesThem) {
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    SCOPED_TRACE(seed);
    writesAsTree(RandomRecord(seed).subscription());
    if (::testing::Test::HasFailure()) return;
  }
}

// What the readers make of random store files and of the fuzz corpus.
TEST(DirectWrite, ReadRecordsWriteAsTheTreeWritesThem) {
  std::vector<std::string> files = randomStoreTexts();
  for (const auto& [path, text] : fuzzCorpusTexts()) files.push_back(text);
  size_t written = 0;
  for (const std::string& text : files) {
    auto read = ReadTree(text);
    if (!read.ok()) continue;
    SCOPED_TRACE(text);
    for (const auto& sub : read->subs) writesAsTree(sub);
    written += read->subs.size();
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(written, 100u);
}

}  // namespace
}  // namespace tw::store
