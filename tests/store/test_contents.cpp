// The direct reader of the file against the tree reader: whatever the direct reader takes, it
// must read to the same records; what it gives up on, the tree reader reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "model/fields.h"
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

// Random stores: names in random cases, repeated and reordered members, nulls, members of the
// wrong kind, unknown members and random texts.
class RandomStore {
 public:
  explicit RandomStore(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::vector<std::string> subs;
    for (int n = int(pick(4)); n > 0; --n) subs.push_back(subscription());
    std::vector<std::pair<std::string, std::string>> top;
    if (chance(8)) top.emplace_back(name("settings"), R"({"theme":"x","socksPort":1080})");
    top.emplace_back(name("subscriptions"), list(subs));
    return object(std::move(top));
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(size_t in) { return pick(in) == 0; }

  // The name, sometimes in other letter cases.
  std::string name(std::string_view exact) {
    std::string n(exact);
    if (chance(6))
      for (char& c : n)
        if (chance(2)) c = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
    return n;
  }

  std::string text() {
    static const std::vector<std::string> pieces = {"a", "Б",       "\\n", "\\u00e9", "\\\"", "😀",
                                                    " ", "\\ud800", "/",   "\\\\",    "7"};
    std::string s = "\"";
    for (int n = int(pick(6)); n > 0; --n) s += pieces[pick(pieces.size())];
    return s + "\"";
  }

  std::string integer() {
    static const std::vector<std::string> forms = {"0",   "-1",  "443", "9223372036854775807",
                                                   "1.5", "1e3", "-0",  "18446744073709551616"};
    return forms[pick(forms.size())];
  }

  std::string scalar(int kind) {  // 0 text, 1 integer, 2 flag
    if (chance(10)) return "null";
    if (chance(40)) return kind == 0 ? "1" : "\"1\"";  // the wrong kind
    if (kind == 0) return text();
    if (kind == 1) return integer();
    return chance(2) ? "true" : "false";
  }

  template <class Record>
  std::vector<std::pair<std::string, std::string>> scalars(
      std::span<const model::ScalarField<Record>> fields) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& f : fields) {
      if (chance(3)) continue;
      int kind = int(f.member.index());
      for (int n = chance(8) ? 2 : 1; n > 0; --n) members.emplace_back(name(f.key), scalar(kind));
    }
    if (chance(4)) members.emplace_back("unknown", R"({"a":[1,{"b":null}],"c":"d"})");
    return members;
  }

  std::string server() {
    if (chance(30)) return "null";
    auto members = scalars(model::ServerFields());
    if (!chance(5)) {
      static const char* protocols[] = {"\"VLESS\"", "\"VMESS\"", "\"TROJAN\"", "\"HYSTERIA2\"",
                                        "\"SHADOWSOCKS\""};
      members.emplace_back(name("protocol"), protocols[pick(5)]);
    }
    return object(std::move(members));
  }

  std::string subscription() {
    std::vector<std::pair<std::string, std::string>> members;
    members.emplace_back(name("url"), scalar(0));
    if (chance(2)) members.emplace_back(name("title"), scalar(0));
    if (chance(2)) members.emplace_back(name("dns"), scalar(0));
    if (chance(2)) members.emplace_back(name("addedAtMillis"), scalar(1));
    if (chance(2)) members.emplace_back(name("info"), object(scalars(model::InfoFields())));
    for (int n = chance(6) ? 2 : 1; n > 0; --n) {
      std::vector<std::string> servers;
      for (int k = int(pick(4)); k > 0; --k) servers.push_back(server());
      members.emplace_back(name("servers"), list(servers));
    }
    return object(std::move(members));
  }

  std::string object(std::vector<std::pair<std::string, std::string>> members) {
    std::shuffle(members.begin(), members.end(), rng_);
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i)
      out += (i ? "," : "") + ("\"" + members[i].first + "\":") + members[i].second;
    return out + "}";
  }

  static std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
  }

  std::mt19937 rng_;
};

TEST(DirectRead, RandomStoresReadAsTheTreeReadsThem) {
  int taken = 0;
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    std::string text = RandomStore(seed).document();
    SCOPED_TRACE(text);
    if (sameAsTree(text)) ++taken;
    if (::testing::Test::HasFailure()) return;
  }
  // Most of them are taken: the direct reader is not simply giving up.
  EXPECT_GT(taken, 500);
}

TEST(DirectRead, TheFuzzCorpusReadsAsTheTreeReadsIt) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(fs::path(TW_SOURCE_DIR) / "fuzz/corpus")) {
    for (const auto& file : fs::directory_iterator(entry.path())) {
      SCOPED_TRACE(file.path().string());
      sameAsTree(testing::slurp(file.path()));
    }
  }
}

}  // namespace
}  // namespace tw::store
