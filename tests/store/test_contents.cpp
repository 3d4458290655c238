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
#include "store/fields.h"
#include "store_fixture.h"
#include "support/random_record.h"
#include "support/sample_records.h"
#include "tw_paths.h"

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
      {R"({"subscriptions":[ {"url":"a" ,"title":"b",  "dns" : "c","info" :{ "total":1}} ]})",
       true},
      // a name left out puts the rest off their places: they are still taken by their names
      {R"({"subscriptions":[{"servers":[{"protocol":"VMESS","sni":"a","fingerprint":"b",)"
       R"("Fingerprint":"c","name":"d","port":1}]}]})",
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

// Also in parts: one a server (no room), and parts of some servers each.
void writesAsTree(const model::Subscription& sub) {
  std::string direct = "before";
  WriteDirect(sub, direct);
  auto tree = WriteTree(sub);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  EXPECT_EQ(direct, "before" + *tree);
  for (size_t room : {size_t{0}, size_t{700}}) {
    SCOPED_TRACE(room);
    DirectParts parts(sub);
    std::string joined = "before";
    size_t calls = 1;
    while (!parts.append(joined, room)) ++calls;
    EXPECT_EQ(joined, "before" + *tree);
    if (room == 0) {
      EXPECT_EQ(calls, std::max<size_t>(sub.Servers.size(), 1));
    }
  }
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
  for (const std::string& text : testsupport::TrickyTexts()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    model::Subscription s = testing::sub(text, 1, 1);
    s.Title = s.DNS = s.Info.Announce = text;
    s.Servers[0].Name = s.Servers[0].PinnedPeerCertSha256 = s.Servers[0].RawXrayConfig = text;
    writesAsTree(s);
  }
}

TEST(DirectWrite, RandomRecordsWriteAsTheTreeWritesThem) {
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    SCOPED_TRACE(seed);
    writesAsTree(testsupport::RandomRecord(seed).make<model::Subscription>());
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

// ---- Round trips over the tables ---------------------------------------------------------------

// The file as the store saves it: the settings through the tree, each subscription written
// straight from its record.
std::string savedDirect(const Contents& c) {
  std::string out = R"({"settings":)" + *ojson::Encode(ToJson(c.settings), kFileForm);
  out += R"(,"subscriptions":)";
  if (c.subs.empty()) return out + "null}";
  for (size_t i = 0; i < c.subs.size(); ++i) {
    out += i ? "," : "[";
    WriteDirect(c.subs[i], out);
  }
  return out + "]}";
}

// What a reader made of a file, saved and read again both ways: the same records, and the
// direct reader takes every file the store saves.
void readsBackBothWays(const Contents& first) {
  const std::string file = savedDirect(first);
  std::optional<Contents> direct = ReadDirect(file);
  ASSERT_TRUE(direct.has_value()) << file;
  EXPECT_TRUE(*direct == first) << file;
  Result<Contents> tree = ReadTree(file);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  EXPECT_TRUE(*tree == first) << file;
  EXPECT_EQ(savedDirect(*direct), file);
}

TEST(RoundTrip, RandomStoresSavedDirectlyReadBackBothWays) {
  size_t read = 0;
  for (const std::string& text : randomStoreTexts()) {
    auto first = ReadTree(text);
    if (!first.ok()) continue;
    SCOPED_TRACE(text);
    readsBackBothWays(*first);
    ++read;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(read, 500u);
}

// Records drawn at random over every table of the file: the settings (routing aside, which has
// its own reader) and the subscriptions with their servers.
TEST(RoundTrip, RandomRecordsSavedDirectlyReadBackBothWays) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    testsupport::RandomRecord random(seed);
    Contents c;
    c.settings = random.make<Settings>();
    testsupport::ExpectRoundTrip(c.settings);
    for (int n = int(seed % 3); n > 0; --n) {
      auto sub = random.make<model::Subscription>();
      for (auto& server : sub.Servers) server.Protocol = std::string(model::kHYSTERIA2);
      c.subs.push_back(std::move(sub));
    }
    // What the file can hold: read once through the tree.
    auto first = ReadTree(savedDirect(c));
    ASSERT_TRUE(first.ok()) << first.error().text();
    readsBackBothWays(*first);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace tw::store
