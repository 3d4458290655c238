// Own sets in line and JSON form: what they parse into, and the messages of their checks.
#include <gtest/gtest.h>

#include "routes/routes.h"
#include "routes_fixture.h"

namespace tw::routes {
namespace {

using testing::texts;

// Name stays empty, which CheckSet accepts; a test that gets an error is therefore seeing one
// about the action or the content.
Set lineSet(std::string lines, std::string act = "direct") {
  Set s;
  s.ID = "abc";
  s.Act = std::move(act);
  s.On = true;
  s.Lines = std::move(lines);
  return s;
}

// Lines is left empty, so whatever such a set yields can only come from its JSON.
Set jsonSet(std::string json, std::string act = "block") {
  Set s = lineSet("", std::move(act));
  s.AsJSON = true;
  s.JSON = std::move(json);
  return s;
}

// Only a positive Line puts "Строка N: " in front. Zero and negative numbers mean that the error
// concerns the set as a whole, and the text stands alone.
TEST(LineError, TextWithAndWithoutLine) {
  EXPECT_EQ((LineError{3, "пустая запись"}).message(), "Строка 3: пустая запись");
  EXPECT_EQ((LineError{0, "В наборе нет ни одной записи"}).message(),
            "В наборе нет ни одной записи");
  EXPECT_EQ((LineError{-1, "x"}).message(), "x");
  EXPECT_TRUE((LineError{2, "x"}).error().is(LineError::kLineErrorCode));
}

TEST(LineSets, CommentsAndBlankLinesSkippedDomainsBeforeIPs) {
  auto conds = lineSet("# my sites\n\n  Example.com \r\n10.0.0.0/8\nfoo.org\n").conditions();
  ASSERT_TRUE(conds.ok()) << conds.error().message();
  ASSERT_EQ(conds.value().size(), 2u);
  EXPECT_EQ(conds.value()[0],
            (Condition{{"domain", texts({"domain:example.com", "domain:foo.org"})}}));
  EXPECT_EQ(conds.value()[1], (Condition{{"ip", texts({"10.0.0.0/8"})}}));
  // A line set counts entries, not conditions: three here, although they make only two conditions.
  // A JSON set counts its rules.
  EXPECT_EQ(lineSet("a.com\na.com\n1.1.1.1").Count(), 3);  // duplicates kept
}

// A kind without entries adds no condition at all, so no empty "domain" list reaches the rules.
TEST(LineSets, OnlyOneKindGivesOneCondition) {
  auto ips = lineSet("1.1.1.1\ngeoip:ru").conditions();
  ASSERT_TRUE(ips.ok());
  ASSERT_EQ(ips.value().size(), 1u);
  EXPECT_EQ(ips.value()[0], (Condition{{"ip", texts({"1.1.1.1", "geoip:ru"})}}));
}

struct BadSet {
  Set set;
  LineError error;
};

class BadSets : public ::testing::TestWithParam<BadSet> {};

// The count of a refused set is 0 even if some lines are good: "a.com" followed by a broken
// expression gives 0, not 1.
TEST_P(BadSets, AreRefusedWithTheirLine) {
  auto r = CheckSet(GetParam().set);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().error);
  EXPECT_EQ(GetParam().set.Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSets,
    ::testing::Values(
        BadSet{lineSet("# comment\n\nbad host!\n"), {3, "не понял «bad host!»"}},
        BadSet{lineSet("a.com\nregexp:(x"), {2, "ошибка в выражении «(x»"}},
        BadSet{lineSet("# only a comment\n   \n"), {0, "В наборе нет ни одной записи"}},
        BadSet{lineSet(""), {0, "В наборе нет ни одной записи"}},
        BadSet{jsonSet("[]"), {0, "В наборе нет ни одного правила"}},
        BadSet{jsonSet(R"([{"outboundTag":"x"}])"),
               {0, "Правило 1: нет ни одного условия — оно совпало бы со всем трафиком"}},
        BadSet{jsonSet(R"([{"ip":["1.1.1.1"]}, null])"),
               {0, "Правило 2: нет ни одного условия — оно совпало бы со всем трафиком"}},
        BadSet{jsonSet(R"([{"ip":["1.1.1.1"]},{"domain":["a"],"inboundTag":["x"]}])"),
               {0, "Правило 2: поле «inboundTag» здесь не поддерживается"}},
        BadSet{jsonSet(R"("text")"),
               {0, "Это не массив правил: JSON-значение не является массивом"}},
        BadSet{jsonSet(R"([1, 2])"), {0, "Это не массив правил: элемент 1 не является объектом"}}));

TEST(BadSets, UnknownActionIsRefusedBeforeTheLines) {
  auto r = CheckSet(lineSet("bad host!", "proxy"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (LineError{0, "Не выбрано, что делать с сайтами набора"}));
}

TEST(BadSets, MalformedJSONNamesTheReadersMessage) {
  auto r = ParseJSON("[{\"ip\": ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Line, 0);
  // The reader's own wording is not fixed here; the test asks only for the prefix and some text
  // after it.
  EXPECT_TRUE(r.error().Text.starts_with("Это не массив правил: ")) << r.error().Text;
  EXPECT_GT(r.error().Text.size(), std::string("Это не массив правил: ").size());
}

// The four keys for target, type, rule tag and balancer vanish without an error, since the program
// sets the action and tag of each rule itself.
TEST(JSONSets, KeepsAcceptedKeysDropsTheProgramsOwn) {
  auto r = jsonSet(R"([{"domain":["x.com"],"outboundTag":"direct","type":"field",)"
                   R"("ruleTag":"t","balancerTag":"b"},{"port":443,"network":"tcp"}])")
               .conditions();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0], (Condition{{"domain", texts({"x.com"})}}));
  // Values are not examined here, and numbers stay as written.
  EXPECT_EQ(r.value()[1], (Condition{{"port", ojson::Number{"443"}}, {"network", "tcp"}}));
}

TEST(JSONSets, SingleObjectIsAOneRuleSetAndOnlyTheFirstValueCounts) {
  Set one = jsonSet(R"({"ip":["1.1.1.1"]})");
  EXPECT_EQ(one.Count(), 1);
  ASSERT_TRUE(CheckSet(one).ok());
  // Reading stops after the closing bracket, so the words behind it are no error and both rules
  // count.
  EXPECT_EQ(jsonSet(R"([{"ip":["1.1.1.1"]},{"port":"80"}] trailing words)").Count(), 2);
}

// The value 1 suits few of these keys, which is fine because only names are checked. The size of
// 14 also proves that none was silently dropped.
TEST(JSONSets, EveryAcceptedKeyPasses) {
  auto r = ParseJSON(
      R"([{"domain":1,"ip":1,"port":1,"sourcePort":1,"localPort":1,"network":1,"protocol":1,)"
      R"("sourceIP":1,"source":1,"localIP":1,"process":1,"attrs":1,"user":1,"vlessRoute":1}])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value()[0].size(), 14u);
}

}  // namespace
}  // namespace tw::routes
