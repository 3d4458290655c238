/*
 * Feeds subscription bodies and headers to Parse and Links and compares the servers, title, info
 * and DNS that come back. The bodies are built in place from link lines and "#" or "##" setting
 * lines, sometimes Base64-encoded whole, and no network is involved. Titles and renames run as
 * parameterised tables, where a row holds the input and the wanted result; the other tests state
 * their input inline. The huge page test also reads the process's own memory map, so it depends on
 * Linux.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "subscription/subscription.h"
#include "util/base64.h"

namespace tw::subscription {
namespace {

using testing_fixtures::b64;
using testing_fixtures::mixedLinks;

// Comes back as the subscription's URL, and also as its Title when neither header nor body gives
// one, so tests use it as the expected fallback.
constexpr char kAddr[] = "https://panel.example/sub/abc";

// Keeps the order of the servers, so one comparison checks their count, order and names together.
std::vector<std::string> names(const model::Subscription& s) {
  std::vector<std::string> out;
  for (const auto& server : s.Servers) out.push_back(server.Name);
  return out;
}

TEST(ParseBody, Base64BodyGivesTheSameServersAsItsLinks) {
  // The plain parse is the reference for the encoded forms below; its own names and protocols are
  // checked first, so that two equally wrong results cannot pass as equal.
  model::Subscription plain = Parse(mixedLinks(), kAddr);
  ASSERT_EQ(names(plain), (std::vector<std::string>{"VL", "VM", "TR", "SS", "HY"}));
  EXPECT_EQ(plain.Servers[0].Protocol, "VLESS");
  EXPECT_EQ(plain.Servers[1].Protocol, "VMESS");
  EXPECT_EQ(plain.Servers[4].Protocol, "HYSTERIA2");

  std::string wrapped = b64(mixedLinks());
  // Breaks the text into lines of 76 characters. The step is 78 because each insertion adds two:
  // the first goes in at 76, the next at 154, which is 76 + 2 + 76. The size is read again on each
  // pass as the string grows.
  for (size_t i = 76; i < wrapped.size(); i += 78) wrapped.insert(i, "\r\n");
  std::string urlSafe = base64::encode(mixedLinks(), base64::Alphabet::Url, false);
  // The last body puts white space around the URL-safe form, which must not stop it from being
  // recognised as Base64.
  for (const std::string& body : {b64(mixedLinks()), wrapped, urlSafe, "\n " + urlSafe + " \n"}) {
    EXPECT_EQ(Parse(body, kAddr).Servers, plain.Servers) << body.substr(0, 40);
  }
}

TEST(ParseBody, BodyWithCommentLineIsNotDecoded) {
  // With the extra line the body is read line by line: the Base64 line is no link and gives no
  // server, while the title line still counts.
  model::Subscription s = Parse(b64(mixedLinks()) + "\n#profile-title: T", kAddr);
  EXPECT_TRUE(s.Servers.empty());
  EXPECT_EQ(s.Title, "T");
}

TEST(ParseBody, EmptyOrUnreadableBodies) {
  // None of these bodies is an error to the caller: the result has no servers and carries the
  // defaults.
  for (const char* body : {"", "  \r\n\t ", "not a subscription", "@@@"}) {
    model::Subscription s = Parse(body, kAddr);
    EXPECT_TRUE(s.Servers.empty()) << body;
    EXPECT_EQ(s.Title, kAddr) << body;
    EXPECT_EQ(s.DNS, "8.8.8.8") << body;
    EXPECT_EQ(s.URL, kAddr) << body;
  }
}

TEST(ParseBody, TimesFromTheClockReadOnce) {
  // Counting the calls shows that both times come from a single reading; two readings could differ
  // by a millisecond on a real clock.
  int calls = 0;
  Parser p{[&] {
    ++calls;
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  }};
  model::Subscription s = p.Parse(mixedLinks(), kAddr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.AddedAtMillis, 1700000000123);
  EXPECT_EQ(s.UpdatedAtMillis, 1700000000123);

  // Taken before the parse, which uses the real clock here, so only a lower bound can be checked.
  // Equality is allowed because both may fall in the same millisecond.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_GE(Parse("", kAddr).AddedAtMillis, before);
}

struct TitleCase {
  const char* name;
  std::string body;
  Headers headers;
  std::string want;
};

// GoogleTest finds this overload by the argument's type and shows the case's name instead of the
// raw bytes of the struct.
void PrintTo(const TitleCase& c, std::ostream* os) {
  *os << c.name;
}

class Title : public testing::TestWithParam<TitleCase> {};

TEST_P(Title, Resolves) {
  const TitleCase& c = GetParam();
  EXPECT_EQ(Parse(c.body, kAddr, c.headers).Title, c.want);
}

// The line end lets a case put setting lines in front and still have a complete link line. Its
// name "L" must not become the title.
const std::string kLink = "vless://id@h.example:1#L\n";
// Its Base64 holds "+", which panels and percent decoding turn into spaces.
const std::string kPlusText = "Скидки >>> до 1 мая";
// Gives the Base64 as it looks after its plus signs were lost; the title reads right only if the
// parser puts them back.
std::string spacedB64(std::string_view s) {
  std::string t = b64(s);
  for (char& c : t) c = c == '+' ? ' ' : c;
  return t;
}

// The order of sources is header, then the first matching body line, then the address. A blank
// header, or one with only the prefix, passes the choice on, but an empty first body line does
// not: it gives the address even when "#name: Later" follows. Body titles are percent-decoded, so
// "%3D" becomes "=", yet their "base64:" prefix is left alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Title,
    testing::Values(
        TitleCase{
            "base64 header", kLink, {{"profile-title", "base64:" + b64("Мой VPN")}}, "Мой VPN"},
        TitleCase{"base64 header prefix in capitals with spaces for plus",
                  kLink,
                  {{"Profile-Title", "  BASE64: " + spacedB64(kPlusText) + " "}},
                  kPlusText},
        TitleCase{"plain header wins over body line",
                  "#profile-title: Body\n" + kLink,
                  {{"profile-title", "Header"}},
                  "Header"},
        TitleCase{"blank header falls back to body line",
                  "#profile-title: Body\n" + kLink,
                  {{"profile-title", "  "}},
                  "Body"},
        TitleCase{"header of only the prefix falls back",
                  "#name: Body\n" + kLink,
                  {{"profile-title", "base64:"}},
                  "Body"},
        TitleCase{"undecodable base64 header kept as written",
                  kLink,
                  {{"profile-title", "base64:a"}},
                  "base64:a"},
        TitleCase{"body line keeps base64 as written",
                  "#profile-title: base64:0J/RgNC4%3D\n" + kLink,
                  {},
                  "base64:0J/RgNC4="},
        TitleCase{
            "body line is percent-decoded", "#PROFILE-TITLE: My%20Sub+1\n" + kLink, {}, "My Sub 1"},
        TitleCase{"body line with = instead of :", "#profile-title=Eq\n" + kLink, {}, "Eq"},
        TitleCase{
            "colon value wins over a later equals", "#profile-title: a=b\n" + kLink, {}, "a=b"},
        TitleCase{"#name before #profile-title decides",
                  "#name: First\n#profile-title: Second\n" + kLink,
                  {},
                  "First"},
        TitleCase{"first matching line empty gives the address",
                  "#profile-title:\n#name: Later\n" + kLink,
                  {},
                  kAddr},
        TitleCase{"a longer key word also matches", "#profile-titles: P\n" + kLink, {}, "P"},
        TitleCase{"no title anywhere", kLink, {}, kAddr},
        TitleCase{"title line inside a Base64 body", b64("#name: Inside\n" + kLink), {}, "Inside"},
        TitleCase{
            "bad escape in a body line kept trimmed", "#name:  100%  \n" + kLink, {}, "100%"}));

TEST(ParseBody, InfoFromHeaders) {
  const std::string& announceText = kPlusText;
  // Guards the test data: with a text whose Base64 has no plus sign, the restoring of plus signs
  // would go untested here and in the body line test.
  ASSERT_NE(b64(announceText).find('+'), std::string::npos);
  // The user info mixes ";" and "," as separators, with and without spaces, and the health report
  // has words after its number, which are ignored.
  Headers h{{"Subscription-Userinfo", "upload=1; download=2, total=3;expire=1700000000"},
            {"announce", "base64:" + b64(announceText)},
            {"support-url", "https://t.me/support"},
            {"profile-web-page-url", "https://panel.example"},
            {"profile-update-interval", "12"},
            {"tarnwick-health-report", "300; every five minutes"}};
  model::SubscriptionInfo info = Parse(kLink, kAddr, h).Info;
  EXPECT_EQ(info.Upload, 1);
  EXPECT_EQ(info.Download, 2);
  EXPECT_EQ(info.Total, 3);
  EXPECT_EQ(info.ExpireEpochSec, 1700000000);
  EXPECT_EQ(info.Announce, announceText);
  EXPECT_EQ(info.SupportURL, "https://t.me/support");
  EXPECT_EQ(info.WebPageURL, "https://panel.example");
  EXPECT_EQ(info.UpdateIntervalHours, 12);
  EXPECT_EQ(info.HealthEvery, 300);
}

TEST(ParseBody, InfoFromBodyLines) {
  const std::string& announceText = kPlusText;
  // Covers both separators, a key in capitals and percent escapes in one body.
  std::string body =
      "#subscription-userinfo: upload=5; TOTAL=9\n"
      "#announce: base64:" +
      b64(announceText) +
      "\n"
      "#support-url: https://t.me/s%20x\n"
      "#profile-web-page-url=https://w.example\n"
      "#profile-update-interval: -3\n"
      "#tarnwick-health-report: 60\n" +
      kLink;
  model::SubscriptionInfo info = Parse(body, kAddr).Info;
  EXPECT_EQ(info.Upload, 5);
  EXPECT_EQ(info.Total, 9);
  // The "+" of the Base64 became a space in percent decoding and is put back.
  EXPECT_EQ(info.Announce, announceText);
  EXPECT_EQ(info.SupportURL, "https://t.me/s x");
  EXPECT_EQ(info.WebPageURL, "https://w.example");  // the colons after "=" are the value's
  // A negative interval is kept as given, unlike a negative health report, which reads as 0.
  EXPECT_EQ(info.UpdateIntervalHours, -3);
  EXPECT_EQ(info.HealthEvery, 0);  // never read from the body
}

TEST(ParseBody, InfoValuesThatDoNotRead) {
  struct Case {
    Headers headers;
    model::SubscriptionInfo want;
  };
  // Fields not set here keep their defaults, so comparing the whole struct also catches a value
  // that landed in the wrong field.
  auto info = [](int64_t up, int64_t down, int64_t total, int64_t hours, int64_t health) {
    model::SubscriptionInfo i;
    i.Upload = up;
    i.Download = down;
    i.Total = total;
    i.UpdateIntervalHours = hours;
    i.HealthEvery = health;
    return i;
  };
  // A bad item spoils only itself: an empty upload and a download of "1.5" stay 0 while total=7
  // beside them is read. A repeated key takes its last value, so "total=1,total=2" gives 2. For
  // the health report the part before ";" decides, so "abc; 90" gives 0.
  Case cases[] = {
      {{{"subscription-userinfo", "upload=; download=1.5; total=7; =4; junk"}},
       info(0, 0, 7, 0, 0)},
      {{{"subscription-userinfo", "total=1,total=2"}}, info(0, 0, 2, 0, 0)},
      {{{"subscription-userinfo", " Upload = 10 ;;, DOWNLOAD=20"}}, info(10, 20, 0, 0, 0)},
      {{{"profile-update-interval", "1.5"}}, info(0, 0, 0, 0, 0)},
      {{{"profile-update-interval", "99999999999"}}, info(0, 0, 0, 0, 0)},
      {{{"tarnwick-health-report", "-5"}}, info(0, 0, 0, 0, 0)},
      {{{"tarnwick-health-report", " 90 "}}, info(0, 0, 0, 0, 90)},
      {{{"tarnwick-health-report", "abc; 90"}}, info(0, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    // Taking the first header for the message is valid because each case has exactly one.
    EXPECT_EQ(Parse(kLink, kAddr, c.headers).Info, c.want) << c.headers.begin()->second;
  }
}

TEST(ParseBody, BlankHeaderFallsBackToBodyLine) {
  // White space alone counts as no value, so the header does not hide the body line.
  Headers h{{"support-url", " "}};
  EXPECT_EQ(Parse("#support-url: https://s.example\n" + kLink, kAddr, h).Info.SupportURL,
            "https://s.example");
}

TEST(ParseBody, DnsFromHeaderOrBodyLine) {
  EXPECT_EQ(Parse(kLink, kAddr, {{"DNS", "1.1.1.1"}}).DNS, "1.1.1.1");
  // The list of addresses is kept as one text, not split; an empty value, as in the next check,
  // leaves the default.
  EXPECT_EQ(Parse("#dns: 9.9.9.9, 1.0.0.1\n" + kLink, kAddr).DNS, "9.9.9.9, 1.0.0.1");
  EXPECT_EQ(Parse("#dns:\n" + kLink, kAddr).DNS, "8.8.8.8");
  EXPECT_EQ(Parse(kLink, kAddr).DNS, "8.8.8.8");
}

struct RenameCase {
  const char* name;
  std::string body;
  // Names of all the servers, so a rename that hits the wrong one shows too.
  std::vector<std::string> want;
};

void PrintTo(const RenameCase& c, std::ostream* os) {
  *os << c.name;
}

class Rename : public testing::TestWithParam<RenameCase> {};

TEST_P(Rename, Applies) {
  const RenameCase& c = GetParam();
  EXPECT_EQ(names(Parse(c.body, kAddr)), c.want);
}

const std::string kA = "vless://id@a.example:1#A\n";
const std::string kB = "trojan://pw@b.example:1#B\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Rename,
    testing::Values(
        RenameCase{"renames the last server", kA + kB + "##name: New%20Name\n", {"A", "New Name"}},
        RenameCase{"name in capitals", kA + "##NAME: X\n", {"X"}},
        RenameCase{"equals with nothing after renames to empty", kA + "##name=\n", {""}},
        RenameCase{"colon with nothing after renames nothing", kA + "##name:\n", {"A"}},
        RenameCase{"colon with a value wins over equals", kA + "##name:  =Z\n", {"=Z"}},
        RenameCase{"first line renames nothing", "##name: X\n" + kA, {"A"}},
        RenameCase{"other setting ignored", kA + "##title: X\n", {"A"}},
        RenameCase{"right after olcrtc renames nothing", kA + "olcrtc://x\n##name: X\n", {"A"}},
        RenameCase{"olcrtc then comment renames the last server",
                   kA + "olcrtc://x\n#comment\n##name: X\n",
                   {"X"}},
        RenameCase{"setting lines keep the olcrtc flag",
                   kA + "OLCRTC://x\n##other: y\n##name: X\n",
                   {"A"}},
        RenameCase{
            "after a refused line renames the last accepted", kA + "bogus://x\n##name: X\n", {"X"}},
        RenameCase{
            "each renames its own server", kA + "##name: 1\n" + kB + "##name: 2\n", {"1", "2"}}));

// The mapping flags of the memory at the address ("VmFlags" of /proc/self/smaps).
std::string vmFlagsAt(const void* at) {
  // The file lists each mapping as a header line with its address range, followed by "Key: value"
  // lines about it, so the loop must remember whether the last header covered the address.
  std::ifstream smaps("/proc/self/smaps");
  const auto a = reinterpret_cast<uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t from = 0, to = 0;
    // Two hexadecimal numbers are not proof enough of a header, so the colon is checked too: in a
    // header it comes after the first space, in the device field, while in a line like "Rss: 4 kB"
    // it comes before.
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 &&
        line.find(':') > line.find(' ')) {
      // The end is exclusive: that address already belongs to whatever mapping follows.
      inside = a >= from && a < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  // No mapping matched; the caller's search in the empty text then fails the test.
  return "";
}

// A large body's list is megabytes of fresh memory on every parse: it is asked for in huge pages,
// and the servers in it are the body's, in order.
TEST(ParseBody, ALargeListIsReservedInHugePages) {
  std::string body;
  for (int i = 0; i < 8000; ++i)
    body += "trojan://pw@h" + std::to_string(i) + ".example:443#S" + std::to_string(i) + "\n";
  model::Subscription sub = Parse(body, kAddr);
  ASSERT_EQ(sub.Servers.size(), 8000u);
  EXPECT_EQ(sub.Servers[7999].Address, "h7999.example");
  EXPECT_EQ(sub.Servers[7999].Name, "S7999");
  // The middle is far from both ends of the list, where memory outside the page-aligned range may
  // lack the flag.
  const auto* middle = sub.Servers.data() + sub.Servers.size() / 2;
  // "hg" marks memory for which huge pages were requested; it does not show that the kernel
  // supplied them.
  EXPECT_NE(vmFlagsAt(middle).find(" hg"), std::string::npos) << vmFlagsAt(middle);
}

TEST(Links, OnlyAcceptedLinkLinesTrimmed) {
  // Two good links among a title, a rename, a comment, a refused link and an empty line, with
  // leading white space that must not appear in the result.
  std::string body =
      "#profile-title: T\n  " + kA + "##name: renamed\n# comment\nbogus://x\n\n" + "\t" + kB;
  std::vector<Link> links = Links(body);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].Line, "vless://id@a.example:1#A");
  EXPECT_EQ(links[0].Server.Name, "A");  // setting lines do not rename here
  EXPECT_EQ(links[1].Line, "trojan://pw@b.example:1#B");
  EXPECT_EQ(links[1].Server.Protocol, "TROJAN");
}

TEST(Links, Base64BodyAndJsonBody) {
  // One link for each of the five lines, so the body was decoded as a whole first.
  EXPECT_EQ(Links(b64(mixedLinks())).size(), 5u);
  // The JSON names an outbound but holds no link lines, so the list is empty.
  EXPECT_TRUE(Links(R"([{"outbounds":[{"protocol":"vless"}]}])").empty());
}

}  // namespace
}  // namespace tw::subscription
