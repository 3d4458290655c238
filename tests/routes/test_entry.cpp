// Entries of site choices and own sets, and the tags the interface computes alike.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ojson/ojson.h"
#include "routes/routes.h"
#include "tw_paths.h"

namespace tw::routes {
namespace {

// A row holds one typed text and its expected outcome. A null value selects the failing branch,
// which reads only error; otherwise value and isIP are compared and error is not looked at.
struct EntryCase {
  const char* input;
  const char* value;  // nullptr: the entry fails with `error`
  // True for geoip: names as well as plain addresses and ranges, because both belong in an "ip"
  // condition rather than a "domain" one.
  bool isIP;
  const char* error;
};

class EntryTable : public ::testing::TestWithParam<EntryCase> {};

// Runs once per row of the three tables below, and the input is added to each failure message
// because the generated test names do not show it.
TEST_P(EntryTable, Normalises) {
  const EntryCase& c = GetParam();
  auto r = Entry(c.input);
  if (c.value) {
    // ASSERT rather than EXPECT: the lines after it read through r, which holds a value only on
    // success.
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().text();
    EXPECT_EQ(r->value, c.value) << c.input;
    EXPECT_EQ(r->isIP, c.isIP) << c.input;
  } else {
    // The streamed r->value is evaluated only when the assertion fails, and that is just when the
    // result does hold a value.
    ASSERT_FALSE(r.ok()) << c.input << " gave " << r->value;
    EXPECT_EQ(r.error().text(), c.error) << c.input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, EntryTable,
    ::testing::Values(EntryCase{"Example.COM.", "domain:example.com", false, ""},
                      EntryCase{"https://user@www.Example.com:8443/path?q=1#top",
                                "domain:example.com", false, ""},
                      EntryCase{"*.example.com", "domain:example.com", false, ""},
                      EntryCase{"  www.example.com/some/page?x  ", "domain:example.com", false, ""},
                      EntryCase{"example.com#frag", "domain:example.com", false, ""},
                      EntryCase{"пример.рф", "domain:пример.рф", false, ""},
                      EntryCase{"ПРИМЕР.РФ", "domain:пример.рф", false, ""},
                      EntryCase{"sub_1.my-host.io", "domain:sub_1.my-host.io", false, ""},
                      EntryCase{"localhost", nullptr, false, "не понял «localhost»"},
                      EntryCase{"1.2.3.4.5", nullptr, false, "не понял «1.2.3.4.5»"},
                      EntryCase{"-bad.example.com", nullptr, false, "не понял «-bad.example.com»"},
                      EntryCase{"exa mple.com", nullptr, false, "не понял «exa mple.com»"},
                      EntryCase{"/example.com", nullptr, false, "не понял «/example.com»"},
                      EntryCase{"   ", nullptr, false, "пустая запись"},
                      EntryCase{"", nullptr, false, "пустая запись"}));

INSTANTIATE_TEST_SUITE_P(
    Addresses, EntryTable,
    ::testing::Values(EntryCase{"1.2.3.4", "1.2.3.4", true, ""},
                      EntryCase{"2001:DB8:0:0:0:0:0:1", "2001:db8::1", true, ""},
                      EntryCase{"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", true, ""},
                      EntryCase{"10.1.2.3/8", "10.0.0.0/8", true, ""},
                      EntryCase{"2001:db8:ffff::1/32", "2001:db8::/32", true, ""},
                      EntryCase{"192.168.0.1/32", "192.168.0.1/32", true, ""},
                      EntryCase{"http://[2001:db8::5]:80/x", "2001:db8::5", true, ""},
                      EntryCase{"https://10.0.0.1:443/", "10.0.0.1", true, ""},
                      EntryCase{"192.168.0.1/admin", nullptr, false,
                                "не понял «192.168.0.1/admin»"},
                      EntryCase{"10.0.0.0/33", nullptr, false, "не понял «10.0.0.0/33»"},
                      EntryCase{"01.2.3.4", nullptr, false, "не понял «01.2.3.4»"}));

INSTANTIATE_TEST_SUITE_P(
    Prefixed, EntryTable,
    ::testing::Values(
        EntryCase{"GEOIP:RU", "geoip:RU", true, ""},
        EntryCase{"geoip:private", "geoip:private", true, ""},
        EntryCase{"geosite:category-ads-all", "geosite:category-ads-all", false, ""},
        EntryCase{"GeoSite:category-ai-!cn", "geosite:category-ai-!cn", false, ""},
        EntryCase{"geosite:bad name", nullptr, false, "не понял «geosite:bad name»"},
        EntryCase{"geoip:", nullptr, false, "не понял «geoip:»"},
        EntryCase{"keyword:Foo", "keyword:foo", false, ""},
        EntryCase{"KEYWORD:ПОИСК", "keyword:поиск", false, ""},
        EntryCase{"keyword:two words", nullptr, false, "не понял «keyword:two words»"},
        EntryCase{"keyword:a,b", nullptr, false, "не понял «keyword:a,b»"},
        EntryCase{"keyword:", nullptr, false, "не понял «keyword:»"},
        EntryCase{"Domain:Sub.Example.COM", "domain:sub.example.com", false, ""},
        EntryCase{"FULL:WWW.Example.com", "full:www.example.com", false, ""},
        EntryCase{"domain:*.example.com", nullptr, false, "не понял «domain:*.example.com»"},
        EntryCase{"full:", nullptr, false, "не понял «full:»"},
        EntryCase{"regexp:\\.(ru|su)$", "regexp:\\.(ru|su)$", false, ""},
        EntryCase{"RegExp:^Mixed[A-Z]+$", "regexp:^Mixed[A-Z]+$", false, ""},
        EntryCase{"regexp:(unbalanced", nullptr, false, "ошибка в выражении «(unbalanced»"},
        EntryCase{"regexp:", nullptr, false, "ошибка в выражении «»"}));

TEST(Tags, FormsAndCounterKeys) {
  EXPECT_EQ(SetTag("abc"), "tw:u:abc");
  EXPECT_EQ(PackTag("ru"), "tw:p:ru");
  // Everything from the first "#" is cut, so "#vpn#2" goes as a whole and all rules of one pack or
  // set share one counter. A tag without "#" comes back unchanged.
  EXPECT_EQ(CounterKey("tw:p:ru#vpn#2"), "tw:p:ru");
  EXPECT_EQ(CounterKey("tw:u:abc#1"), "tw:u:abc");
  EXPECT_EQ(CounterKey("tw:s:0011aabb"), "tw:s:0011aabb");
  EXPECT_EQ(SiteTag(""), "tw:s:811c9dc5");  // the FNV-1a 32 offset basis
  // The address is trimmed and lower-cased before hashing, so two spellings of one site get one
  // tag; the duplicate check in Config::Rules shows the same equality.
  EXPECT_EQ(SiteTag("  Example.COM "), SiteTag("example.com"));
}

// The vector file the web interface's tests read too, so that both sides hash alike.
TEST(Tags, SiteTagVectorsShared) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/tests/vectors/site-tags.json");
  // Stops here with the file's name; reading on would report a JSON error about empty text
  // instead.
  ASSERT_TRUE(in) << "tests/vectors/site-tags.json";
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = ojson::DecodeObject(ss.str());
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const auto& cases = ojson::ArrayOf(*doc, "cases");
  // With too few cases the loop below would check little or nothing and still pass.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    const auto& o = c.asObject();
    EXPECT_EQ(SiteTag(ojson::String(o, "addr")), ojson::String(o, "tag"))
        << ojson::String(o, "note");
    // The hashed text is what the address turns into after trimming and lower-casing.
    EXPECT_EQ(SiteTag(ojson::String(o, "hashed")), ojson::String(o, "tag"));
  }
}

}  // namespace
}  // namespace tw::routes
