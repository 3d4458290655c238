#include <gtest/gtest.h>

#include "brand/brand.h"
#include "desktop/importlink.h"
#include "desktop/importlink_internal.h"

namespace tw::desktop {
namespace {

TEST(ImportLink, Table) {
  struct Case {
    const char* scheme;
    const char* link;
    const char* address;
  } cases[] = {
      // Scheme in any case, "import/" and a percent-encoded address.
      {"tarnwick", "TARNWICK://import/https%3A%2F%2Fpanel.example%2Fsub%2Fabc",
       "https://panel.example/sub/abc"},
      {"tarnwick", "Tarnwick://Import/https%3A%2F%2Fpanel.example%2Fs", "https://panel.example/s"},
      // "add/" and a plain address stay as they are.
      {"tarnwick", "tarnwick://add/https://panel.example/sub/Abc?x=1&y=%41",
       "https://panel.example/sub/Abc?x=1&y=%41"},
      {"tarnwick", "tarnwick://ADD/http://panel.example/s", "http://panel.example/s"},
      {"tarnwick", "tarnwick://https://panel.example/s", "https://panel.example/s"},
      // Only one of the two prefixes is taken off.
      {"tarnwick", "tarnwick://add/import/https://panel.example/s", ""},
      // A trailing fragment without a slash after it is dropped; one followed by a path stays.
      {"tarnwick", "tarnwick://add/https://panel.example/sub#Моя подписка",
       "https://panel.example/sub"},
      {"tarnwick", "tarnwick://add/https://panel.example/#/sub/abc",
       "https://panel.example/#/sub/abc"},
      {"tarnwick", "tarnwick://import/https%3A%2F%2Fpanel.example%2Fs#name",
       "https://panel.example/s"},
      // A collapsed double slash gets its second slash back.
      {"tarnwick", "tarnwick://add/https:/panel.example/s", "https://panel.example/s"},
      {"tarnwick", "tarnwick://add/http:/panel.example/s", "http://panel.example/s"},
      {"tarnwick", "tarnwick://import/https%3A%2Fpanel.example%2Fs", "https://panel.example/s"},
      // "+" in an encoded address is a space.
      {"tarnwick", "tarnwick://import/https%3A%2F%2Fpanel.example%2Fa+b",
       "https://panel.example/a b"},
      // A malformed escape leaves the text undecoded, which is then no web address.
      {"tarnwick", "tarnwick://import/https%3A%2F%2Fpanel.example%2F%zz", ""},
      // Invalid UTF-8 after decoding is replaced.
      {"tarnwick", "tarnwick://import/https%3A%2F%2Fpanel.example%2F%FF",
       "https://panel.example/\xEF\xBF\xBD"},
      // White space around the address goes.
      {"tarnwick", "tarnwick://add/https://panel.example/s%20%0A", "https://panel.example/s%20%0A"},
      {"tarnwick", "tarnwick://import/https%3A%2F%2Fpanel.example%2Fs%20%0A",
       "https://panel.example/s"},
      // Only lower-case "http://" and "https://" give an address.
      {"tarnwick", "tarnwick://add/HTTPS://panel.example/s", ""},
      {"tarnwick", "tarnwick://add/vless://uuid@host:443#name", ""},
      {"tarnwick", "tarnwick://add/ftp://panel.example/s", ""},
      {"tarnwick", "tarnwick://", ""},
      // Other schemes, and the other edition's scheme, are no import links of this edition.
      {"tarnwick", "https://panel.example/s", ""},
      {"tarnwick", "tarnwick-dev://add/https://panel.example/s", ""},
      {"tarnwick-dev", "tarnwick-dev://add/https://panel.example/s", "https://panel.example/s"},
      {"tarnwick-dev", "tarnwick://add/https://panel.example/s", ""},
      {"tarnwick", "tarnwick:add/https://panel.example/s", ""},
      {"tarnwick", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseImportLinkFor(c.scheme, c.link), c.address) << c.link;
  }
}

TEST(ImportLink, UsesTheEditionsScheme) {
  std::string link = brand::Current().Scheme + "://add/https://panel.example/s";
  EXPECT_EQ(ParseImportLink(link), "https://panel.example/s");
  EXPECT_EQ(ParseImportLink(brand::Other().Scheme + "://add/https://panel.example/s"), "");
}

TEST(QueryUnescape, EscapesAndErrors) {
  EXPECT_EQ(queryUnescape("a%20b+c%2b"), "a b c+");
  EXPECT_EQ(queryUnescape("%41%6a"), "Aj");
  EXPECT_EQ(queryUnescape(""), "");
  EXPECT_FALSE(queryUnescape("%"));
  EXPECT_FALSE(queryUnescape("%4"));
  EXPECT_FALSE(queryUnescape("ab%g1"));
}

}  // namespace
}  // namespace tw::desktop
