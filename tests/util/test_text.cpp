#include <gtest/gtest.h>

#include "util/text.h"

namespace tw {
namespace {

TEST(Text, TrimAndBlankUseUnicodeWhiteSpace) {
  struct Case {
    std::string in, trimmed;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\n", "x"},
      {"\u00a0\u2003имя\u3000", "имя"},  // no-break, em and ideographic spaces
      {"\u0085x\u2028", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\xff  ", "\xff"},      // an invalid byte is kept, not eaten as space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.trimmed) << quote(c.in);
    EXPECT_EQ(isBlank(c.in), c.trimmed.empty()) << quote(c.in);
  }
}

TEST(Text, RepairUtf8ReplacesEachBadByte) {
  EXPECT_EQ(repairUtf8("ok"), "ok");
  EXPECT_EQ(repairUtf8("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(repairUtf8("\xe2\x82"), "\uFFFD\uFFFD");            // cut-short sequence
  EXPECT_EQ(repairUtf8("\xc0\xaf"), "\uFFFD\uFFFD");            // overlong "/"
  EXPECT_EQ(repairUtf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate half
  EXPECT_EQ(repairUtf8("€𝄞"), "€𝄞");
  EXPECT_TRUE(isValidUtf8("привет"));
  EXPECT_FALSE(isValidUtf8("\xf5\x80\x80\x80"));
}

// Every lead byte with every second byte and a choice of later ones, alone and within other
// text, against a walk of the decoder's code points.
TEST(Text, ValidUtf8AsTheDecoderReadsIt) {
  auto decodes = [](std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      size_t n;
      if (decodeRune(s, i, &n) == 0xFFFD && n == 1) return false;
      i += n;
    }
    return true;
  };
  const unsigned char later[] = {0x80, 0xBF, 0x41, 0xC0, 0x9F};
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int second = 0; second <= 0xFF; ++second) {
      for (unsigned char third : later) {
        for (unsigned char fourth : later) {
          const char seq[] = {static_cast<char>(lead), static_cast<char>(second),
                              static_cast<char>(third), static_cast<char>(fourth)};
          for (size_t len = 1; len <= 4; ++len) {
            const std::string alone(seq, len);
            const std::string within = "ab" + alone + "cd";
            ASSERT_EQ(isValidUtf8(alone), decodes(alone)) << quote(alone);
            ASSERT_EQ(isValidUtf8(within), decodes(within)) << quote(within);
          }
        }
      }
    }
  }
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"vless", "\"vless\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"Привет ☺", "\"Привет ☺\""},
      {"\u200b", "\"\\u200b\""},
      {"\U000e0001", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(Text, CaseMappingPerCodePoint) {
  EXPECT_EQ(toLower("ПРИВЕТ World"), "привет world");
  EXPECT_EQ(toLower("ẞ"), "ß");
  EXPECT_EQ(toUpper("straße"), "STRAßE");  // simple mapping keeps ß
  EXPECT_EQ(toLower("A\xffZ"), "a\xffz");
  EXPECT_EQ(asciiLower("VLESS Ш"), "vless Ш");
  EXPECT_EQ(upperFirst("настройки не сохранены"), "Настройки не сохранены");
  EXPECT_EQ(upperFirst("\xff"), "\xff");
  EXPECT_EQ(upperFirst(""), "");
  EXPECT_TRUE(equalsFoldAscii("Host", "hOST"));
  EXPECT_FALSE(equalsFoldAscii("Host", "Hos"));
}

TEST(Text, SplitJoinReplace) {
  EXPECT_EQ(split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(join({"a", "b"}, " · "), "a · b");
  EXPECT_EQ(replaceAll("a+b+c", "+", " "), "a b c");
}

TEST(Text, OneOfMatchesWholeTextsExactly) {
  EXPECT_TRUE(oneOf("tun", {"proxy", "tun"}));
  EXPECT_FALSE(oneOf("TUN", {"proxy", "tun"}));  // letter case counts
  EXPECT_FALSE(oneOf("tu", {"tun"}));
  EXPECT_FALSE(oneOf("", {}));
  EXPECT_TRUE(oneOf("", {"a", ""}));
}

TEST(Text, ParseInt64) {
  struct Case {
    std::string in;
    bool ok;
    int64_t v;
  } cases[] = {
      {"443", true, 443},
      {"+443", true, 443},
      {"-7", true, -7},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"+", false, 0},
      {"--1", false, 0},
      {"+-1", false, 0},
      {"1e3", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(parseInt64(c.in, &v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.in;
    }
  }
}

}  // namespace
}  // namespace tw
