// Records with every field of their tables drawn at random, nested records and lists of them
// too, for the round trips of the readers and writers that go over the tables. A field of a type
// with a codec of its own keeps its value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "ojson/ojson.h"
#include "ojson/table.h"

namespace tw::testsupport {

// Texts the writers copy, escape or repair, and bytes that only look like UTF-8.
inline const std::vector<std::string>& TrickyTexts() {
  static const std::vector<std::string> texts = {
      "",
      "plain ~ \x7f",
      "quote \" backslash \\ slash /",
      "\n\r\t\b\f\x01\x1f",
      std::string("nul \0 inside", 13),
      "<script>&amp;</script>",
      "Сервер 🇩🇪 é",
      "\xe2\x80\xa8 line separator",
      "paragraph separator \xe2\x80\xa9",
      "\xef\xbf\xbd a real U+FFFD",
      "cut at the end \xe2\x80",
      "\xe2\x80x cut inside",
      "\xff\xfe\x80 not UTF-8",
      "\xc0\xaf overlong",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 beyond U+10FFFF",
  };
  return texts;
}

class RandomRecord {
 public:
  explicit RandomRecord(uint32_t seed) : rng_(seed) {}

  template <class Record>
  Record make() {
    Record r{};
    fill(r);
    return r;
  }

  template <class T>
  void fill(T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      v = pick(3) ? text() : std::string();
    } else if constexpr (std::is_same_v<T, bool>) {
      v = pick(2) == 0;
    } else if constexpr (std::is_integral_v<T>) {
      v = static_cast<T>(integer());
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      v.clear();
      for (int n = int(pick(4)); n > 0; --n) v.push_back(text());
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      v.clear();
      for (int n = int(pick(4)); n > 0; --n) v[text()] = text();
    } else if constexpr (ojson::Tabled<T>) {
      ojson::visitFields(v, ojson::Table<T>::fields(),
                         [&](size_t, const auto&, auto& field) { fill(field); });
    } else if constexpr (ojson::RecordList<T>) {
      v.clear();
      for (int n = int(pick(4)); n > 0; --n) fill(v.emplace_back());
    } else if constexpr (ojson::IsOptional<T>::value) {
      v.reset();
      if (pick(2)) fill(v.emplace());
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string text() {
    std::string s;
    for (int n = int(pick(4)); n > 0; --n) s += TrickyTexts()[pick(TrickyTexts().size())];
    return s;
  }
  int64_t integer() {
    static const int64_t edges[] = {0, -1, 1, INT64_MIN, INT64_MAX};
    return pick(2) ? edges[pick(5)] : std::uniform_int_distribution<int64_t>()(rng_);
  }

  std::mt19937 rng_;
};

// The record read back from its table's JSON text (decode, then encode and decode again): the
// first reading gives what the text can hold (texts repaired to UTF-8), the second the same
// record, through the text and straight from the JSON value alike.
template <class Record>
void ExpectRoundTrip(const Record& r) {
  auto readBack = [](const Record& from) -> Result<Record> {
    auto text = ojson::Encode(ojson::WriteRecord(from));
    if (!text.ok()) return text.error();
    auto tree = ojson::Decode(*text);
    if (!tree.ok()) return tree.error();
    return ojson::ReadRecord<Record>(*tree);
  };
  Result<Record> once = readBack(r);
  ASSERT_TRUE(once.ok()) << once.error().text();
  Result<Record> twice = readBack(*once);
  ASSERT_TRUE(twice.ok()) << twice.error().text();
  EXPECT_TRUE(*twice == *once);
  Result<Record> direct = ojson::ReadRecord<Record>(ojson::Value(ojson::WriteRecord(*once)));
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_TRUE(*direct == *once);
}

}  // namespace tw::testsupport
