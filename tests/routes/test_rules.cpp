// The routing choice turned into tagged core rules, its signature and its normalisation.
#include <gtest/gtest.h>

#include "routes/routes.h"
#include "routes_fixture.h"

namespace tw::routes {
namespace {

// Keeps the order of the rules, so one comparison with a list checks their order, their number and
// their tags.
std::vector<std::string> tagsOf(const std::vector<Rule>& rules) {
  std::vector<std::string> tags;
  for (const auto& r : rules) tags.push_back(r.Tag);
  return tags;
}

using testing::texts;

// The defaults make a set that is switched on and routed to the VPN, so a test names only the
// field it wants to be different or wrong.
Set set(std::string id, std::string lines, std::string act = "vpn", bool on = true) {
  Set s;
  s.ID = std::move(id);
  s.Name = "Мой";
  s.Act = std::move(act);
  s.On = on;
  s.Lines = std::move(lines);
  return s;
}

// Without the last argument the pack has no exceptions and so yields no "#vpn" rules.
Pack pack(std::string id, std::string act, std::vector<Condition> rules,
          std::vector<Condition> vpn = {}) {
  Pack p;
  p.ID = std::move(id);
  p.Name = "Набор " + p.ID;
  p.Act = std::move(act);
  p.rules = std::move(rules);
  p.vpnRules = std::move(vpn);
  return p;
}

// The packs are chosen as lan, ru, ads but come out as ads, ru, lan, the order of the pack list;
// the order of choosing has no effect. The ten rules are two for the sites, two for the set, one
// for ads, three for ru and two for lan.
TEST(Rules, SitesThenSetsThenPacksInPackListOrder) {
  Config c;
  c.Packs = {"lan", "ru", "ads"};
  c.Sites = {{"Example.com", "vpn"}, {"1.2.3.4", "block"}};
  c.Sets = {set("abc", "a.com\n10.0.0.0/8")};
  auto rules = c.Rules(BuiltinPacks());
  EXPECT_EQ(tagsOf(rules),
            (std::vector<std::string>{SiteTag("Example.com"), SiteTag("1.2.3.4"), "tw:u:abc",
                                      "tw:u:abc#1", "tw:p:ads", "tw:p:ru#vpn", "tw:p:ru",
                                      "tw:p:ru#1", "tw:p:lan", "tw:p:lan#1"}));
  EXPECT_EQ(rules[0].Act, "vpn");
  // A site's address goes through the same normalising as a set's line, and its kind picks the
  // "domain" or "ip" key.
  EXPECT_EQ(rules[0].Cond, (Condition{{"domain", texts({"domain:example.com"})}}));
  EXPECT_EQ(rules[1].Cond, (Condition{{"ip", texts({"1.2.3.4"})}}));
  EXPECT_EQ(rules[2].Act, "vpn");
  EXPECT_EQ(rules[4].Act, "block");
  EXPECT_EQ(rules[5].Act, "vpn");  // the pack's exceptions go through the VPN
  EXPECT_EQ(rules[6].Act, "direct");
  EXPECT_EQ(rules[7].Cond, (Condition{{"ip", texts({"geoip:ru"})}}));
  for (const auto& r : rules) EXPECT_TRUE(r.Tag.starts_with(kTagPrefix));
  // Rules 5 and 7 are tagged tw:p:ru#vpn and tw:p:ru#1, yet both count towards the pack itself.
  EXPECT_EQ(CounterKey(rules[5].Tag), "tw:p:ru");
  EXPECT_EQ(CounterKey(rules[7].Tag), "tw:p:ru");
}

TEST(Rules, BuiltinRuKeepsTheMakersSitesOnTheVPN) {
  // The position depends on the order of the built-in list, so the ID is checked before anything
  // else is read from the pack.
  const Pack& ru = BuiltinPacks()[1];
  ASSERT_EQ(ru.ID, "ru");
  ASSERT_EQ(ru.vpnRules.size(), 1u);
  const auto& sites = ru.vpnRules[0].at("domain").asArray();
  ASSERT_EQ(sites.size(), 5u);
  // Only the kinds of the entries at these positions are checked, not the whole host names, so the
  // order inside the list matters too.
  EXPECT_TRUE(sites[0].asString().starts_with("full:"));
  EXPECT_TRUE(sites[1].asString().starts_with("full:www."));
  EXPECT_TRUE(sites[4].asString().starts_with("domain:id."));
  for (const auto& p : BuiltinPacks())
    if (p.ID != "ru") {
      EXPECT_TRUE(p.vpnRules.empty()) << p.ID;
    }
}

// Rules drops what it cannot use without reporting an error. Of the five sites two remain: the
// second repeats the first one's tag, "bad host!" does not parse and "proxy" is no known action.
// Of the five sets only the first "abc" remains, as the others repeat its ID, are switched off,
// have an upper-case ID or lack an action. The repeated "ru" counts once and the unknown pack is
// ignored.
TEST(Rules, DuplicatesAndInvalidEntriesGiveNothing) {
  Config c;
  c.Packs = {"ru", "ru", "nosuchpack"};
  c.Sites = {{"Example.com", "direct"},
             {"  example.COM ", "block"},  // same tag: skipped
             {"www.example.com", "vpn"},   // another tag, same condition
             {"bad host!", "vpn"},
             {"ok.com", "proxy"}};
  c.Sets = {set("abc", "a.com"), set("abc", "b.com"), set("off", "a.com", "vpn", false),
            set("BAD", "a.com"), set("noact", "a.com", "")};
  auto rules = c.Rules(BuiltinPacks());
  EXPECT_EQ(tagsOf(rules),
            (std::vector<std::string>{SiteTag("example.com"), SiteTag("www.example.com"),
                                      "tw:u:abc", "tw:p:ru#vpn", "tw:p:ru", "tw:p:ru#1"}));
  // The first of two sites with one tag wins, so the later "block" has no effect.
  EXPECT_EQ(rules[0].Act, "direct");
  EXPECT_EQ(rules[0].Cond, rules[1].Cond);
  EXPECT_EQ(rules[2].Cond, (Condition{{"domain", texts({"domain:a.com"})}}));
}

// A tag is taken only once its set has given conditions. If it were taken before parsing, the
// broken first set would block the good one with the same ID.
TEST(Rules, SetThatFailsLeavesItsTagFree) {
  Config c;
  c.Sets = {set("abc", "bad host!"), set("abc", "good.com")};
  auto rules = c.Rules(BuiltinPacks());
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Cond, (Condition{{"domain", texts({"domain:good.com"})}}));
}

// Each object of a JSON set becomes a rule of its own, in the order written, even where a line set
// would have merged entries of one kind.
TEST(Rules, SetWithThreeConditions) {
  Set s = set("abc", "");
  s.AsJSON = true;
  s.JSON = R"([{"domain":["a.com"]},{"ip":["1.1.1.1"]},{"port":"53","network":"udp"}])";
  Config c;
  c.Sets = {s};
  auto rules = c.Rules(BuiltinPacks());
  EXPECT_EQ(tagsOf(rules), (std::vector<std::string>{"tw:u:abc", "tw:u:abc#1", "tw:u:abc#2"}));
}

TEST(Rules, PackWithoutExceptionsAndEmptyChoice) {
  PackList list{pack("x", "block", {Condition{{"domain", texts({"a"})}}})};
  Config c;
  EXPECT_TRUE(c.Rules(list).empty());
  // An empty choice encodes as null, not as an empty array, so code comparing signatures must
  // expect that text.
  EXPECT_EQ(c.Signature(list), "null");
  c.Packs = {"x"};
  EXPECT_EQ(tagsOf(c.Rules(list)), (std::vector<std::string>{"tw:p:x"}));
}

// The signature is the compact JSON of the rules themselves. Keys inside a condition come out
// sorted, so "network" precedes "port" although the pack names them the other way round, and the
// number 443 stays without quotes.
TEST(Signature, CompactRulesAndFollowsPackContent) {
  Config c;
  c.Packs = {"x"};
  c.Sites = {{"1.1.1.1", "direct"}};
  PackList list{
      pack("x", "block", {Condition{{"port", ojson::Number{"443"}}, {"network", "tcp"}}})};
  EXPECT_EQ(
      c.Signature(list),
      "[{\"Tag\":\"" + SiteTag("1.1.1.1") +
          "\",\"Act\":\"direct\",\"Cond\":{\"ip\":[\"1.1.1.1\"]}},"
          "{\"Tag\":\"tw:p:x\",\"Act\":\"block\",\"Cond\":{\"network\":\"tcp\",\"port\":443}}]");
  // A copy with its own rules, so the change below leaves list as the reference.
  PackList changed = list;
  changed[0].rules[0]["port"] = "80";
  EXPECT_NE(c.Signature(list), c.Signature(changed));
  // The pack's shown texts do not route.
  PackList renamed = list;
  renamed[0].Name = "other";
  EXPECT_EQ(c.Signature(list), c.Signature(renamed));
}

TEST(Normalize, DropsInvalidAndRepeatedEntries) {
  Config c;
  for (int i = 0; i < 70; i++) c.Packs.push_back("p" + std::to_string(i));
  // With these five in front there are 75 IDs. The second "ru", "Bad", "-x" and the empty one go,
  // leaving 71, which are cut to 64: "ru" and p0 to p62. IDs such as "p0" match no built-in pack
  // and still stay, so only their form is checked here.
  c.Packs.insert(c.Packs.begin(), {"ru", "ru", "Bad", "-x", ""});
  // The length limit counts bytes: 253 letters and ".io" make 256 and are dropped, 252 make 255
  // and stay. The second entry goes because it equals the first after trimming and lower-casing.
  c.Sites = {{"  Example.com ", "direct"},
             {"example.com", "vpn"},
             {"bad host!", "vpn"},
             {"ok.com", "proxy"},
             {std::string(253, 'a') + ".io", "vpn"},  // 256 bytes
             {std::string(252, 'a') + ".io", "block"}};
  Set blank = set("one", "x");
  blank.Name = "   ";
  Set longName = set("two", "x");
  longName.Name = " ";
  // Each letter takes two bytes in UTF-8, so a limit counted in bytes would give another length.
  // The space in front shows that trimming comes before the cut to 40 characters; the other way
  // round only 39 letters would be left.
  for (int i = 0; i < 41; i++) longName.Name += "я";
  c.Sets = {blank, longName, set("one", "y"), set("UP", "x"), set("three", "", "none")};
  c.Normalize();

  ASSERT_EQ(c.Packs.size(), 64u);
  EXPECT_EQ(c.Packs[0], "ru");
  EXPECT_EQ(c.Packs[1], "p0");
  ASSERT_EQ(c.Sites.size(), 2u);
  EXPECT_EQ(c.Sites[0], (Site{"Example.com", "direct"}));  // trimmed, as typed
  EXPECT_EQ(c.Sites[1].Addr.size(), 255u);
  ASSERT_EQ(c.Sets.size(), 2u);
  // A name of blanks only is replaced by this default instead of costing the user the set.
  EXPECT_EQ(c.Sets[0].Name, "Свой набор");
  // "x" and not "y": of two sets with one ID the first is kept.
  EXPECT_EQ(c.Sets[0].Lines, "x");
  std::string forty;
  for (int i = 0; i < 40; i++) forty += "я";
  EXPECT_EQ(c.Sets[1].Name, forty);
}

// Empty lists are written as null, and the keys have a fixed order, which the comparison of whole
// texts relies on.
TEST(ConfigJson, RoundTripAndNullForEmptyLists) {
  Config empty;
  EXPECT_EQ(ojson::Encode(ToJson(empty)).value(), R"({"packs":null,"sites":null,"sets":null})");
  Config c;
  c.Packs = {"ru"};
  c.Sites = {{"a.com", "vpn"}};
  Set s = set("abc", "x.com");
  s.Icon = "star";
  s.Tint = "#fff";
  s.AsJSON = true;
  s.JSON = "[]";
  c.Sets = {s};
  auto encoded = ojson::Encode(ToJson(c));
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded,
            R"({"packs":["ru"],"sites":[{"addr":"a.com","act":"vpn"}],"sets":[{"id":"abc",)"
            R"("name":"Мой","icon":"star","tint":"#fff","act":"vpn","on":true,"asJson":true,)"
            R"("lines":"x.com","json":"[]"}]})");
  auto back = ConfigFromJson(ojson::Decode(*encoded).value());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, c);
}

// Keys match in any case, unknown ones are ignored and a null list reads as empty. A null element
// still takes its place as a default Site, so the list has two entries. A value of the wrong type
// fails the whole document, as the loop shows for a list, a text, a flag and the top level.
TEST(ConfigJson, ReadsLikeTheSettings) {
  auto v = ojson::Decode(R"({"PACKS":["ads"],"sites":[null,{"ADDR":"a.com"}],"sets":null,"x":1})");
  auto c = ConfigFromJson(v.value());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Packs, std::vector<std::string>{"ads"});
  ASSERT_EQ(c->Sites.size(), 2u);
  EXPECT_EQ(c->Sites[1].Addr, "a.com");
  for (const char* bad : {R"({"packs":"ads"})", R"({"sites":[{"addr":5}]})",
                          R"({"sets":[{"on":"yes"}]})", R"([1])"}) {
    EXPECT_FALSE(ConfigFromJson(ojson::Decode(bad).value()).ok()) << bad;
  }
}

// JSON holds the rules as text indented by two spaces. When the pack itself is encoded, that text
// becomes a string value and its quotes and line breaks are escaped, so the expected result
// encodes it separately.
TEST(PacksForTheInterface, CarryTheirRulesAsIndentedJSON) {
  auto packs = Packs(BuiltinPacks());
  ASSERT_EQ(packs.size(), BuiltinPacks().size());
  EXPECT_EQ(packs[3].ID, "lan");
  EXPECT_EQ(packs[3].JSON,
            "[\n  {\n    \"ip\": [\n      \"geoip:private\"\n    ]\n  },\n  {\n    \"domain\": [\n"
            "      \"geosite:private\"\n    ]\n  }\n]");
  EXPECT_EQ(ojson::Encode(ToJson(packs[0])).value(),
            R"({"id":"ads","name":"Реклама и счётчики","about":"Рекламные сети и счётчики )"
            R"(посещений не загружаются.","act":"block","icon":"ads","tint":"#ffc56b","json":)" +
                ojson::Encode(ojson::Value(packs[0].JSON)).value() + "}");
}

}  // namespace
}  // namespace tw::routes
