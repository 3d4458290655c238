/*
 * Checks the encoding, hashing, random, gzip and file helpers with fixed vectors, round trips and
 * input that must be refused. The codecs are tested in both directions, and a refusal is an empty
 * optional for base64 and a failed result for gzip and files. The tests share no state, and the
 * file test works in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include <set>

#include "util/base64.h"
#include "util/gzip.h"
#include "util/hash.h"
#include "util/random.h"

namespace tw {
namespace {

using base64::Alphabet;

TEST(Base64, EncodeBothAlphabetsWithAndWithoutPadding) {
  // The literal is split because a hex escape takes every hex digit that follows, so "ab" would
  // become part of \xbe. The first three bytes give the 6-bit values 62, 63, 62, 62, which are the
  // characters the two alphabets write differently; the two bytes left over need one padding sign.
  const std::string data(
      "\xfb\xff\xbe"
      "ab",
      5);
  EXPECT_EQ(base64::encode(data), "+/++YWI=");
  EXPECT_EQ(base64::encode(data, Alphabet::Url), "-_--YWI=");
  EXPECT_EQ(base64::encode(data, Alphabet::Url, false), "-_--YWI");
  EXPECT_EQ(base64::encode(""), "");
  EXPECT_EQ(base64::encode("f"), "Zg==");
  EXPECT_EQ(base64::encode("fo", Alphabet::Standard, false), "Zm8");
}

// Two characters carry 12 bits for one byte, so the last 4 must be zero. In "Zg" they are; in "Zh"
// the lowest bit is set, which strict decoding refuses and lenient decoding drops. The pad flag is
// exact in both directions: padding must be there when it is true and must not be when it is
// false.
TEST(Base64, StrictDecode) {
  struct Case {
    std::string in;
    Alphabet a;
    bool pad;
    bool lenient;
    std::optional<std::string> out;
  } cases[] = {
      {"Zm9v", Alphabet::Standard, true, false, "foo"},
      {"Zg==", Alphabet::Standard, true, false, "f"},
      {"Zg", Alphabet::Standard, false, false, "f"},
      {"Zg", Alphabet::Standard, true, false, std::nullopt},     // padding missing
      {"Zg==", Alphabet::Standard, false, false, std::nullopt},  // padding not allowed
      {"Zh==", Alphabet::Standard, true, false, std::nullopt},   // non-zero trailing bits
      {"Zh==", Alphabet::Standard, true, true, "f"},
      {"-_8=", Alphabet::Standard, true, false, std::nullopt},
      {"-_8=", Alphabet::Url, true, false, std::string("\xfb\xff", 2)},
      {"Z===", Alphabet::Standard, true, false, std::nullopt},
      {"Zm9v\n", Alphabet::Standard, false, false, std::nullopt},
      {"", Alphabet::Standard, true, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base64::decode(c.in, c.a, c.pad, c.lenient), c.out) << c.in;
}

TEST(Base64, RoundTripEveryLength) {
  std::string data;
  for (int n = 0; n < 70; ++n) {
    for (auto a : {Alphabet::Standard, Alphabet::Url})
      for (bool pad : {true, false})
        EXPECT_EQ(base64::decode(base64::encode(data, a, pad), a, pad), data) << n;
    // Grows the data by one byte per round after the checks, so lengths 0 to 69 are covered and
    // with them every remainder of 3. The step of 37 spreads the bytes over the whole range,
    // including those above 127.
    data.push_back(static_cast<char>(n * 37));
  }
}

TEST(Hashes, KnownVectors) {
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Random, UuidV4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = uuidV4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    // The variant bits are binary 10 followed by two free bits, so this digit can only be 8, 9, a
    // or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[23], '-');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(randomBelow(7), 7u);
}

TEST(Gzip, RoundTripAndRefusals) {
  std::string data(200000, 'x');
  // Breaks up the run of x with changing bytes, so the data is not one repeated character.
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i);
  std::string packed = gzip::compress(data);
  ASSERT_GT(packed.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
  auto back = gzip::decompress(packed);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, data);

  EXPECT_FALSE(gzip::decompress("not gzip at all").ok());
  // A stream cut in half must be an error and not a shorter success.
  EXPECT_FALSE(gzip::decompress(packed.substr(0, packed.size() / 2)).ok());
  // The limit applies to the unpacked size, here 200000 bytes against 1000. The text is checked
  // too, so that another failure cannot pass for this one.
  auto capped = gzip::decompress(packed, 1000);
  ASSERT_FALSE(capped.ok());
  EXPECT_NE(capped.error().text().find("слишком велики"), std::string::npos);
  EXPECT_EQ(*gzip::decompress(gzip::compress("")), "");
}

}  // namespace
}  // namespace tw

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "util/file.h"

namespace tw {
namespace {

// A missing file must be told apart from one that exists but cannot be read, and the content must
// survive a zero byte in the middle.
TEST(File, ReadKeepsTheReasonOfAFailure) {
  char tmpl[] = "/tmp/tw-file-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string path = dir + "/f";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite("a\0b", 1, 3, f);
  std::fclose(f);
  auto ok = readFile(path);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::string("a\0b", 3));

  auto missing = readFile(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNotFound(missing.error()));
  auto folder = readFile(dir);  // a folder opens but does not read
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(isNotFound(folder.error()));
  EXPECT_EQ(tryReadFile(dir + "/none"), std::nullopt);
  // The file goes first, because rmdir removes only an empty folder.
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace tw
