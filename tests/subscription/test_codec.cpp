/*
 * Runs text decoders and splitters over literal inputs and compares the results with expected
 * ones. A row without an expected value means the decoder must refuse the input, so the checks
 * leave such a row before they would read a result. Lenient Base64 runs its rows as separate
 * parameterised tests, while MIME Base64 and percent decoding share one loop that takes the
 * decoder as a function pointer. Where decoded bytes are not UTF-8, each run of bad bytes is
 * expected back as one replacement character.
 */
#include "subscription/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::subscription {
namespace {

struct DecodeCase {
  const char* name;
  std::string input;
  std::optional<std::string> want;  // nullopt: must fail
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase; without it a failure would dump the bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class LenientBase64 : public testing::TestWithParam<DecodeCase> {};

TEST_P(LenientBase64, Decodes) {
  const DecodeCase& c = GetParam();
  auto got = decodeBase64Lenient(c.input);
  if (!c.want) {
    EXPECT_FALSE(got.ok()) << "decoded to " << (got.ok() ? *got : "");
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, *c.want);
}

// Length decides what added padding can repair: seven characters lack one "=" and pass, nine leave
// one over and fail. "/+4=" decodes to 0xFF 0xEE, two bad bytes that become one replacement.
INSTANTIATE_TEST_SUITE_P(
    Cases, LenientBase64,
    testing::Values(
        DecodeCase{"padded", "aGVsbG8=", "hello"}, DecodeCase{"padding added", "aGVsbG8", "hello"},
        DecodeCase{"two padding added", "aGk", "hi"},
        DecodeCase{"outer white space trimmed", " \t aGVsbG8=\n ", "hello"},
        DecodeCase{"CR LF inside", "aGVs\r\nbG8=", "hello"},
        DecodeCase{"space inside fails", "aGVs bG8=", std::nullopt},
        DecodeCase{"single character over fails", "aGVsbG8xx", std::nullopt},
        DecodeCase{"lone character fails", "a", std::nullopt},
        DecodeCase{"misplaced padding fails", "aG=sbG8=", std::nullopt},
        DecodeCase{"url alphabet", "Pz8_", "???"},
        DecodeCase{"url alphabet unpadded", "Pz8_aGk", "???hi"},
        DecodeCase{"plus with url alphabet fails", "+-__", std::nullopt},
        DecodeCase{"standard alphabet", "Pz8/", "???"},
        // "YR==" has non-zero bits after the last byte; generators emit it.
        DecodeCase{"non-canonical trailing bits", "YR==", "a"}, DecodeCase{"empty", "", ""},
        DecodeCase{"invalid UTF-8 run becomes one replacement", "/+4=", "\xEF\xBF\xBD"}));

TEST(LenientBase64, InvalidBytesBecomeReplacementRuns) {
  // 0xFF 0xFE 'a' 0xC3: a run of two bad bytes, a letter, then a truncated sequence.
  auto got = decodeBase64Lenient("//5hww==");
  ASSERT_TRUE(got.ok());
  // The literal is split because a hex escape swallows all hex digits after it, and "a" is one.
  EXPECT_EQ(*got,
            "\xEF\xBF\xBD"
            "a\xEF\xBF\xBD");
}

struct TableCase {
  std::string input;
  std::optional<std::string> want;  // nullopt: must fail
};

// N is deduced from the array, so a table carries its own length. A failed ASSERT returns from
// this function, leaving the later rows unchecked.
template <size_t N>
void expectDecodes(Result<std::string> (*decode)(std::string_view), const TableCase (&cases)[N]) {
  for (const auto& c : cases) {
    auto got = decode(c.input);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.input;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.input;
    EXPECT_EQ(*got, *c.want) << c.input;
  }
}

// Unlike the lenient decoder, this one skips unknown characters: "-_aGk" shrinks to "aGk" and
// gives "hi". A single leftover character is still refused, as its six bits cannot fill a byte.
TEST(Base64MIME, DropsForeignCharactersAndPadding) {
  TableCase cases[] = {
      {"0J/RgNC40LLQtdGC", "Привет"},
      {"0J/R gNC4\n0LLQ tdGC", "Привет"},  // foreign characters dropped
      {"aGk=trailing", "hi"},              // everything from "=" dropped
      {"aGk", "hi"},
      {"a", std::nullopt},  // single character left over
      {"-_aGk", "hi"},      // URL characters are not in the alphabet
      {"", ""},
  };
  expectDecodes(decodeBase64MIME, cases);
}

// UTF-8 is judged after the escapes are resolved: "%ff%fe" is one run and gives one replacement,
// while the "x" in "%ffx%ff" makes two runs.
TEST(UrlDecode, QueryStyle) {
  TableCase cases[] = {
      {"a+b", "a b"},
      {"a%2Bb", "a+b"},
      {"%D0%9C%D0%B8%D1%80", "Мир"},
      {"%e2%82%ac", "€"},
      {"100%", std::nullopt},
      {"%zz", std::nullopt},
      {"%4", std::nullopt},
      {"ok%", std::nullopt},
      {"%ff%fe", "\xEF\xBF\xBD"},
      {"%ffx%ff", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"plain", "plain"},
      {"", ""},
  };
  expectDecodes(urlDecode, cases);
}

TEST(UrlDecode, RawInvalidUtf8IsRepairedWithoutEscapes) {
  auto got = urlDecode("a\xC0\xC1z");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "a\xEF\xBF\xBDz");
}

// Parts are read a word at a time: an escape, a "+", a lone "%" or a byte that is not UTF-8 is
// seen at every place of texts of every length up to a few words.
TEST(UrlDecode, EverySpecialByteIsSeenWhereverItStands) {
  struct Special {
    std::string_view raw;
    std::optional<std::string_view> decoded;
  };
  const Special specials[] = {
      {"%41", "A"}, {"+", " "}, {"%", std::nullopt}, {"\xC0", "\xEF\xBF\xBD"}, {"é", "é"}};
  const std::string letters = "ghijklmnopqrstuvwxyzg";  // no hex digit to complete a lone "%"
  // Lengths 0 to 21 with their insertion points make 253 places, each tried with the five
  // specials.
  for (size_t length = 0; length <= letters.size(); ++length) {
    const std::string plain = letters.substr(0, length);
    auto same = urlDecode(plain);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, plain);
    for (const Special& special : specials) {
      for (size_t at = 0; at <= plain.size(); ++at) {
        std::string raw = plain;
        raw.insert(at, special.raw);
        auto got = urlDecode(raw);
        SCOPED_TRACE(testing::Message() << "\"" << raw << "\"");
        if (!special.decoded) {
          EXPECT_FALSE(got.ok());
          continue;
        }
        std::string want = plain;
        want.insert(at, *special.decoded);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, want);
      }
    }
  }
}

// The views are kept, not copied, so the text must outlive the returned vector; the callers pass
// string literals.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  forEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

// A line end also opens a new line, so text ending in LF yields a last empty line, and empty text
// yields one line rather than none.
TEST(SplitLines, AllLineEnds) {
  std::vector<std::string_view> want{"a", "b", "", "c", "d", ""};
  EXPECT_EQ(splitLines("a\r\nb\n\nc\rd\n"), want);
  EXPECT_EQ(splitLines(""), std::vector<std::string_view>{""});
  // CR CR LF: the first CR ends a line, the CR LF ends the next (empty) one.
  EXPECT_EQ(splitLines("x\r\r\ny"), (std::vector<std::string_view>{"x", "", "y"}));
}

TEST(TextHelpers, SplitOnceSubstringAfterOlcrtc) {
  EXPECT_EQ(splitOnce("a#b#c", "#"), (std::pair<std::string_view, std::string_view>{"a", "b#c"}));
  EXPECT_EQ(splitOnce("abc", "#"), (std::pair<std::string_view, std::string_view>{"abc", ""}));
  EXPECT_EQ(substringAfter("k=v=w", "=", "d"), "v=w");
  EXPECT_EQ(substringAfter("kv", "=", "d"), "d");
  EXPECT_TRUE(isOlcrtcLink("  OLCRTC://x"));
  EXPECT_FALSE(isOlcrtcLink("olcrtc:/x"));
}

// The output is 64 bits wide, but the accepted range is that of 32 bits: -2147483648 passes and
// 2147483648 is refused.
TEST(ParseInt32, RangeSignAndSpaces) {
  int64_t v = 0;
  EXPECT_TRUE(parseInt32("+443", &v));
  EXPECT_EQ(v, 443);
  EXPECT_TRUE(parseInt32("-2147483648", &v));
  EXPECT_EQ(v, INT32_MIN);
  EXPECT_FALSE(parseInt32("2147483648", &v));
  EXPECT_FALSE(parseInt32(" 1", &v));
  EXPECT_FALSE(parseInt32("", &v));
  EXPECT_FALSE(parseInt32("1.0", &v));
}

}  // namespace
}  // namespace tw::subscription
