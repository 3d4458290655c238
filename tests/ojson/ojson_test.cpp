#include "ojson/ojson.h"

#include "ojson/bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tw::ojson {
namespace {

std::string enc(const Value& v, std::string_view indent = "") {
  Result<std::string> r = Encode(v, indent);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string();
}

std::string roundTrip(std::string_view text, std::string_view indent = "") {
  Result<Value> v = Decode(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().text();
  return v.ok() ? enc(*v, indent) : std::string();
}

std::string decodeError(std::string_view text) {
  Result<Value> v = Decode(text);
  EXPECT_FALSE(v.ok()) << text;
  return v.ok() ? std::string() : v.error().text();
}

TEST(Decode, NumbersKeepTheirWrittenText) {
  for (const char* n : {"1.50", "1e5", "1E+05", "-0", "-0.0e-0", "18446744073709551616",
                        "123456789012345678901234567890.000000000000000000001", "0", "2.5e-310"}) {
    Result<Value> v = Decode(n);
    ASSERT_TRUE(v.ok()) << n;
    ASSERT_TRUE(v->isNumber()) << n;
    EXPECT_EQ(v->asNumber().text, n);
    EXPECT_EQ(enc(*v), n);
  }
  EXPECT_EQ(roundTrip(R"({"a":[1.50,1e5,18446744073709551616]})"),
            R"({"a":[1.50,1e5,18446744073709551616]})");
}

TEST(Decode, Kinds) {
  Result<Value> v = Decode(R"( {"s":"x","t":true,"f":false,"n":null,"a":[],"o":{}} )");
  ASSERT_TRUE(v.ok());
  const Object& o = v->asObject();
  EXPECT_EQ(o.at("s"), Value("x"));
  EXPECT_EQ(o.at("t"), Value(true));
  EXPECT_EQ(o.at("f"), Value(false));
  EXPECT_TRUE(o.at("n").isNull());
  EXPECT_EQ(o.at("a"), Value(Array{}));
  EXPECT_EQ(o.at("o"), Value(Object{}));
}

TEST(Decode, OnlyTheFirstValueIsRead) {
  struct Case {
    const char* text;
    const char* compact;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"a":1} trailing garbage)", R"({"a":1})"},
           {R"({"a":1}{"b":2})", R"({"a":1})"},
           {"[1,2]]", "[1,2]"},
           {"123abc", "123"},
           {"01", "0"},
           {"truex", "true"},
           {"\"a\"\"b\"", "\"a\""},
           {" \t\r\nnull", "null"},
       }) {
    EXPECT_EQ(roundTrip(c.text), c.compact) << c.text;
  }
}

TEST(Decode, DuplicateMemberLastWins) {
  Result<Object> o = DecodeObject(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->size(), 2u);
  EXPECT_EQ(enc(o->at("a")), R"({"x":3})");
}

TEST(Decode, MalformedTextFails) {
  struct Case {
    const char* text;
    const char* error;  // empty: only that it fails
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "JSON: пустой текст"},
           {" \n\t\r ", "JSON: пустой текст"},
           {"{", "JSON: неожиданный конец текста"},
           {"[1,", "JSON: неожиданный конец текста"},
           {"\"abc", "JSON: неожиданный конец текста"},
           {"x", "JSON: неожиданный символ 'x' в позиции 1"},
           {"[1,]", "JSON: неожиданный символ ']' в позиции 4"},
           {"{\"a\" 1}", "JSON: неожиданный символ '1' в позиции 6"},
           {"{'a':1}", "JSON: неожиданный символ '\\'' в позиции 2"},
           {"{\"a\":1,}", "JSON: неожиданный символ '}' в позиции 8"},
           {"[1 2]", "JSON: неожиданный символ '2' в позиции 4"},
           {"tru", "JSON: неожиданный конец текста"},
           {"nul!", "JSON: неожиданный символ '!' в позиции 4"},
           {"-", "JSON: неожиданный конец текста"},
           {"-a", "JSON: неожиданный символ 'a' в позиции 2"},
           {"1.", "JSON: неожиданный конец текста"},
           {"1.e5", "JSON: неожиданный символ 'e' в позиции 3"},
           {"1e", "JSON: неожиданный конец текста"},
           {"1e+x", "JSON: неожиданный символ 'x' в позиции 4"},
           {"+1", "JSON: неожиданный символ '+' в позиции 1"},
           {".5", "JSON: неожиданный символ '.' в позиции 1"},
           {"\"a\nb\"", "JSON: неожиданный символ '\\n' в позиции 3"},
           {"\"\\x\"", "JSON: неожиданный символ 'x' в позиции 3"},
           {"\"\\u12G4\"", "JSON: неожиданный символ 'G' в позиции 6"},
           {"\"\\u12", "JSON: неожиданный конец текста"},
           {"\xff", "JSON: неожиданный символ '\\xff' в позиции 1"},
           {"NaN", ""},
           {"Infinity", ""},
           {"[\"a\"\"b\"]", ""},
           {"{1:2}", ""},
       }) {
    std::string err = decodeError(c.text);
    if (*c.error) {
      EXPECT_EQ(err, c.error) << c.text;
    }
  }
}

TEST(Decode, DeepNestingFailsInsteadOfOverflowing) {
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Decode(ok).ok());
  std::string okObj;
  for (int i = 0; i < 999; ++i) okObj += "{\"a\":";
  okObj += "[]" + std::string(999, '}');
  EXPECT_TRUE(Decode(okObj).ok());

  EXPECT_EQ(decodeError(std::string(1001, '[') + std::string(1001, ']')),
            "JSON: вложенность глубже 1000 уровней");
  // Far deeper than any stack would take through recursion, and unterminated.
  EXPECT_EQ(decodeError(std::string(1000000, '[')), "JSON: вложенность глубже 1000 уровней");
  std::string deepObj;
  for (int i = 0; i < 200000; ++i) deepObj += "{\"a\":";
  EXPECT_EQ(decodeError(deepObj), "JSON: вложенность глубже 1000 уровней");
}

TEST(Decode, StringEscapes) {
  struct Case {
    const char* json;
    std::string text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
           {R"("\u0041\u00e9\u044F")", "A\xc3\xa9\xd1\x8f"},
           {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
           {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
           {R"("\uD83D")", "\xef\xbf\xbd"},    // lone high surrogate
           {R"("\uDE00x")", "\xef\xbf\xbdx"},  // lone low surrogate
           {R"("\uD83Dx")", "\xef\xbf\xbdx"},  // high then a plain character
           {R"("\uD83D\u0041")",
            "\xef\xbf\xbd"
            "A"},  // high then a non-surrogate
           {R"("\uD83D\uD83D\uDE00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
           {R"("\u0000")", std::string("\0", 1)},
           {"\"\xd1\x8f\xf0\x9f\x98\x80\"", "\xd1\x8f\xf0\x9f\x98\x80"},  // raw UTF-8 kept
       }) {
    Result<Value> v = Decode(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    ASSERT_TRUE(v->isString());
    EXPECT_EQ(v->asString(), c.text) << c.json;
  }
}

TEST(Decode, InvalidUtf8InTextsBecomesReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string json;
    std::string text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"\"a\xff"
            "b\"",
            "a" + fffd + "b"},
           {"\"\xc3\"", fffd},                                   // truncated sequence
           {"\"\xc0\xaf\"", fffd + fffd},                        // overlong
           {"\"\xed\xa0\x80\"", fffd + fffd + fffd},             // encoded surrogate
           {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
       }) {
    Result<Value> v = Decode(c.json);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->asString(), c.text);
  }
  // Member names are repaired the same way.
  Result<Object> o = DecodeObject("{\"k\xff\":1}");
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(Has(*o, "k" + fffd));
}

// What a text with these members decodes to by the rule: byte order, the last of a name wins.
std::map<std::string, std::string> lastWins(const std::vector<std::pair<std::string, int>>& ms) {
  std::map<std::string, std::string> out;
  for (const auto& [name, n] : ms) out[name] = std::to_string(n);
  return out;
}

std::string objectText(const std::vector<std::pair<std::string, int>>& ms) {
  std::string t = "{";
  for (const auto& [name, n] : ms)
    t += (t.size() > 1 ? ",\"" : "\"") + name + "\":" + std::to_string(n);
  return t + "}";
}

void expectMembers(const Value& v, const std::map<std::string, std::string>& want,
                   const std::string& text) {
  ASSERT_TRUE(v.isObject()) << text;
  const Object& o = v.asObject();
  ASSERT_EQ(o.size(), want.size()) << text;
  auto w = want.begin();
  for (const auto& [name, member] : o) {
    EXPECT_EQ(name, w->first) << text;
    EXPECT_EQ(member, Value(Number{w->second})) << text;
    ++w;
  }
}

// Objects of one array often share their names and their order; the order worked out for one
// must only serve another with the very same names.
TEST(Decode, MembersOfManyObjectsInByteOrder) {
  using Ms = std::vector<std::pair<std::string, int>>;
  const std::vector<Ms> shapes = {
      {{"b", 1}, {"a", 2}, {"c", 3}},
      {{"b", 1}, {"a", 2}, {"d", 3}},  // same count, one name other
      {{"b", 1}, {"c", 2}, {"a", 3}},  // same names, other order
      {{"a", 1}, {"b", 2}, {"a", 3}},  // a repeat, last wins
      {{"a", 1}, {"a", 2}, {"a", 3}},
      {{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}},
      {{"z", 1}, {"", 2}, {"zz", 3}, {"y", 4}, {"\xd1\x8f", 5}, {"Z", 6}},
      {{"a", 1}, {"b", 2}, {"c", 3}},  // already in order
      {{"a", 1}},
      {},
  };
  // Every shape after every other, with the shapes cycling more often than any cache holds.
  std::string text = "[";
  std::vector<const Ms*> order;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < shapes.size(); ++i) {
      for (size_t j = 0; j < shapes.size(); ++j) {
        for (const Ms* m : {&shapes[i], &shapes[j], &shapes[i]}) {
          text += (order.empty() ? "" : ",") + objectText(*m);
          order.push_back(m);
        }
      }
    }
  }
  text += "]";
  Result<Value> v = Decode(text);
  ASSERT_TRUE(v.ok()) << v.error().text();
  ASSERT_EQ(v->asArray().size(), order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    expectMembers(v->asArray()[k], lastWins(*order[k]), objectText(*order[k]));
  }
}

// Objects of one kind may differ in a name, or have one more or one fewer, than another seen
// before with the same first names; read after each other in every order, inside an object
// whose own members are being placed, each must still read to its own members.
TEST(Decode, ObjectsThatDifferFromOthersOfTheirKindInAName) {
  using Ms = std::vector<std::pair<std::string, int>>;
  const std::vector<Ms> shapes = {
      {{"z", 1}, {"y", 2}, {"x", 3}},
      {{"z", 1}, {"y", 2}, {"w", 3}, {"x", 4}},  // one more on the way
      {{"z", 1}, {"y", 2}},                      // one fewer at the end
      {{"z", 1}, {"y", 2}, {"z", 3}},            // a repeat, last wins
      {{"z", 1}, {"y", 2}, {"x", 3}, {"v", 4}},  // one more at the end
  };
  for (size_t i = 0; i < shapes.size(); ++i) {
    for (size_t j = 0; j < shapes.size(); ++j) {
      for (size_t l = 0; l < shapes.size(); ++l) {
        std::vector<const Ms*> order;
        std::string list;
        for (int round = 0; round < 2; ++round) {
          for (size_t s : {i, j, l}) {
            list += (order.empty() ? "" : ",") + objectText(shapes[s]);
            order.push_back(&shapes[s]);
          }
        }
        // The first outer object gives its names to the second, which holds the list.
        const std::string text = R"([{"r":0,"q":1,"p":[]},{"r":0,"q":2,"p":[)" + list + "]}]";
        Result<Value> v = Decode(text);
        ASSERT_TRUE(v.ok()) << text << ": " << v.error().text();
        const Value& outer = v->asArray()[1];
        ASSERT_EQ(outer.asObject().size(), 3u) << text;
        const Array& got = outer.asObject().at("p").asArray();
        ASSERT_EQ(got.size(), order.size()) << text;
        for (size_t k = 0; k < order.size(); ++k) expectMembers(got[k], lastWins(*order[k]), text);
      }
    }
  }
}

TEST(Decode, RandomObjectsMatchTheLastWinsRule) {
  std::mt19937 rng(7);
  const std::vector<std::string> names = {"a", "b", "c", "aa", "B", "port", "Port", "x", ""};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<std::string, int>> ms;
    size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) ms.emplace_back(names[rng() % names.size()], int(rng() % 100));
    // The same members in two objects, nested: both must read alike.
    std::string one = objectText(ms);
    Result<Value> v = Decode("{\"in\":" + one + ",\"list\":[" + one + "," + one + "]}");
    ASSERT_TRUE(v.ok()) << one;
    expectMembers(v->asObject().at("in"), lastWins(ms), one);
    for (const Value& e : v->asObject().at("list").asArray()) expectMembers(e, lastWins(ms), one);
  }
}

// A random object of one of a few kinds of names, now and then with a name changed, left out,
// added or repeated; its members hold further such objects, lists of them and numbers. want
// gets the tree it stands for, built by Object's own rules.
std::string nestedObject(std::mt19937& rng, int depth, Value& want) {
  static const std::vector<std::vector<std::string>> kinds = {
      {"zz", "port", "name"},    {"b", "a"},
      {"y", "x", "w", "v", "u"}, {"q", "p"},
      {"n", "o", "m"},           {"kcpDownlinkCapacity", "alterId"}};
  std::vector<std::string> names = kinds[rng() % kinds.size()];
  switch (rng() % 8) {
    case 0:
      names[rng() % names.size()] = "other";
      break;
    case 1:
      names.pop_back();
      break;
    case 2:
      names.push_back("more");
      break;
    case 3:
      names.push_back(names[rng() % names.size()]);
      break;
    default:  // as its kind writes it
      break;
  }
  Object& o = want.isObject() ? want.asObject() : (want = Object()).asObject();
  std::string text = "{";
  for (const std::string& name : names) {
    text += (text.size() > 1 ? ",\"" : "\"") + name + "\":";
    Value v;
    const unsigned pick = depth < 3 ? rng() % 6 : 5;
    if (pick < 2) {
      text += nestedObject(rng, depth + 1, v);
    } else if (pick == 2) {
      Array& items = (v = Array()).asArray();
      text += "[";
      for (unsigned i = 0, n = rng() % 4; i < n; ++i) {
        text += i ? "," : "";
        text += nestedObject(rng, depth + 1, items.emplace_back());
      }
      text += "]";
    } else {
      const int n = static_cast<int>(rng() % 1000);
      text += std::to_string(n);
      v = n;
    }
    o.insert_or_assign(name, std::move(v));
  }
  return text + "}";
}

// The objects of one kind are read into their places as their names come, and the objects
// they hold, of other kinds, are guessed from meanwhile: whatever an object holds and however
// its names turn out, it reads to the members it has; and a text cut short anywhere in it
// fails at its end.
TEST(Decode, NestedObjectsOfManyKindsReadAsTheyAreWritten) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    Value want = Array();
    std::string text = "[";
    for (int i = 0; i < 30; ++i) {
      text += i ? "," : "";
      text += nestedObject(rng, 0, want.asArray().emplace_back());
    }
    text += "]";
    Result<Value> got = Decode(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    ASSERT_EQ(*got, want) << text;
    for (int k = 0; k < 40; ++k) {
      const size_t cut = 1 + rng() % (text.size() - 1);
      EXPECT_EQ(decodeError(std::string_view(text).substr(0, cut)),
                "JSON: неожиданный конец текста")
          << text.substr(0, cut);
    }
  }
}

// Texts are scanned many bytes at a time: a byte that needs attention must be found at every
// position of such a step, and one that needs none must pass at every position.
TEST(Decode, EveryByteOfATextAtEveryPosition) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string written;  // inside the quotes
    std::string read;     // empty: fails at its first byte
  };
  const std::vector<Case> cases = {
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\n", "\n"},
      {"\\u0041", "A"},
      {"\xff", fffd},
      {"\xc3", fffd},
      {"\xd1\x8f", "\xd1\x8f"},
      {"\x80", fffd},
      {"\x1f", ""},
      {std::string(1, '\0'), ""},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"!", "!"},
      {"#", "#"},
      {"[", "["},
      {"]", "]"},
      {"<", "<"},
      {"&", "&"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\\u00e9\\\"", "\xc3\xa9\""},
  };
  // Alone, a text ends the document; in a list, more of the document follows it, which the
  // look at many bytes at a time takes in as well.
  const std::string more = ",\"and more text after the quote\"]";
  for (const Case& c : cases) {
    for (size_t n = 0; n < 20; ++n) {
      for (size_t k = 0; k <= n; ++k) {
        std::string before(k, 'a'), after(n - k, 'b');
        std::string text = "\"" + before + c.written + after + "\"";
        for (bool inList : {false, true}) {
          const std::string doc = inList ? "[" + text + more : text;
          Result<Value> v = Decode(doc);
          if (c.read.empty()) {
            ASSERT_FALSE(v.ok()) << doc;
            EXPECT_EQ(v.error().text(), "JSON: неожиданный символ '" +
                                            (c.written[0] ? "\\x1f" : std::string("\\x00")) +
                                            "' в позиции " + std::to_string(k + 2 + inList));
            continue;
          }
          ASSERT_TRUE(v.ok()) << doc;
          EXPECT_EQ(inList ? v->asArray()[0].asString() : v->asString(), before + c.read + after)
              << doc;
        }
      }
    }
  }
}

// Names are compared a word at a time, the last word overlapping the one before it: a
// difference at any place of a name of any length up to a few words must show.
TEST(SameBytes, ADifferenceAnywhereShows) {
  const std::string a = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  for (size_t n = 0; n <= a.size(); ++n) {
    std::string b = a.substr(0, n);
    EXPECT_TRUE(detail::sameBytes(a.substr(0, n), b)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string c = b;
      c[at] = '\x80';
      EXPECT_FALSE(detail::sameBytes(a.substr(0, n), c)) << n << " " << at;
    }
  }
  EXPECT_FALSE(detail::sameBytes("abc", "abcd"));
}

// The objects of a list mostly repeat the names of the one before, so their names are read by
// comparing the text with the names seen before. Whatever stands in a name at any place, the
// object must read as it reads where nothing was seen before: the same members, or the same
// failure at the same position.
TEST(Decode, NamesLikeOnesSeenBeforeReadAsAnyOther) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<std::string> specials = {"\\\"",
                                             "\\\\",
                                             "\\u0041",
                                             "\\u00e9",
                                             "\\n",
                                             "\\ud83d\\ude00",
                                             "\"",
                                             "\x01",
                                             std::string(1, '\0'),
                                             "\xff",
                                             "\xc3",
                                             "\xd1\x8f",
                                             "\xe2\x80\xa8",
                                             "\xf0\x9f\x98\x80",
                                             "\xed\xa0\x80",
                                             "\xc0\xaf",
                                             "a",
                                             "",
                                             ":",
                                             "\\u0000"};
  // Out of byte order, so that their order is worked out once and kept.
  const std::vector<std::string> names = {"zz", "port", "name", "kcpDownlinkCapacity"};
  auto object = [&](const std::vector<std::string>& ns) {
    std::string t = "{";
    for (size_t i = 0; i < ns.size(); ++i)
      t += (i ? ",\"" : "\"") + ns[i] + "\":" + std::to_string(i);
    return t + "}";
  };
  for (size_t k = 1; k < names.size(); ++k) {
    for (const std::string& special : specials) {
      for (size_t at = 0; at <= names[k].size(); ++at) {
        std::vector<std::string> changed = names;
        changed[k].insert(at, special);
        std::string second = object(changed);
        // The first object of the same length either gives its names to guess from or not.
        std::vector<std::string> other = names;
        other[0] = "zy";
        const std::string guessed = "[" + object(names) + "," + second + "]";
        const std::string plain = "[" + object(other) + "," + second + "]";
        SCOPED_TRACE(guessed);
        Result<Value> got = Decode(guessed), want = Decode(plain);
        ASSERT_EQ(got.ok(), want.ok());
        if (!want.ok()) {
          EXPECT_EQ(got.error().text(), want.error().text());
          continue;
        }
        EXPECT_EQ(got->asArray()[1], want->asArray()[1]);
        EXPECT_EQ(got->asArray()[1], *Decode(second));
      }
    }
  }
  // And once more with the names as they were, and with one left out or one more.
  for (const std::vector<std::string>& ns :
       {names, std::vector<std::string>(names.begin(), names.end() - 1), [&] {
          auto more = names;
          more.push_back("x");
          return more;
        }()}) {
    Result<Value> got = Decode("[" + object(names) + "," + object(ns) + "]");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->asArray()[1], *Decode(object(ns)));
  }
}

TEST(DecodeObject, RefusesOtherKinds) {
  for (const char* t : {"[1]", "1", "\"x\"", "null", "true"}) {
    Result<Object> o = DecodeObject(t);
    ASSERT_FALSE(o.ok()) << t;
    EXPECT_EQ(o.error().text(), "JSON-значение не является объектом");
  }
  Result<Object> bad = DecodeObject("{");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "JSON: неожиданный конец текста");
  Result<Object> o = DecodeObject(R"({"a":1} [2])");
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(Has(*o, "a"));
}

TEST(Encode, SortedByBytesAndOrderedAsGiven) {
  Object o{{"b", 1}, {"a", 2}, {"B", 3}, {"\xd1\x8f", 4}, {"aa", 5}, {"", 6}};
  EXPECT_EQ(enc(o), "{\"\":6,\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\xd1\x8f\":4}");
  Ordered ord{{"z", 1}, {"a", Object{{"y", true}, {"x", nullptr}}}, {"m", Array{}}};
  EXPECT_EQ(enc(ord), R"({"z":1,"a":{"x":null,"y":true},"m":[]})");
}

TEST(Encode, IndentedLayout) {
  Value v = Ordered{{"a", 1},
                    {"b", Array{Value(true), Value(Object{{"c", "d"}}), Value(Array{})}},
                    {"e", Object{}}};
  EXPECT_EQ(enc(v, "  "),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    {\n"
            "      \"c\": \"d\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"e\": {}\n"
            "}");
  EXPECT_EQ(enc(Array{1, 2}, "\t"), "[\n\t1,\n\t2\n]");
  EXPECT_EQ(enc(Value("x"), "  "), "\"x\"");
  EXPECT_EQ(enc(Object{}, "  "), "{}");
  EXPECT_EQ(roundTrip("{ \"b\" : [ 1 , 2 ] , \"a\" : { } }"), R"({"a":{},"b":[1,2]})");
}

TEST(Encode, StringEscaping) {
  struct Case {
    std::string text;
    std::string json;
    std::string html;  // with escapeHtml
  };
  for (const Case& c : std::initializer_list<Case>{
           {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")",
            R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
           {"back\\slash/", R"("back\\slash/")", R"("back\\slash/")"},
           {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
           {std::string("\0\x01\b\f\x1f\x7f", 6),
            R"("\u0000\u0001\u0008\u000c\u001f)"
            "\x7f\"",
            R"("\u0000\u0001\u0008\u000c\u001f)"
            "\x7f\""},
           {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
           {"a\xff\xc3", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
           {"\xd1\x8f\xf0\x9f\x98\x80", "\"\xd1\x8f\xf0\x9f\x98\x80\"",
            "\"\xd1\x8f\xf0\x9f\x98\x80\""},
       }) {
    EXPECT_EQ(enc(Value(c.text)), c.json);
    Result<std::string> html = Encode(Value(c.text), EncodeOptions{"", true});
    ASSERT_TRUE(html.ok());
    EXPECT_EQ(*html, c.html);
  }
  // Names are escaped like texts.
  EXPECT_EQ(enc(Object{{"<\n>", 1}}), R"({"<\n>":1})");
  Result<std::string> html = Encode(Object{{"<&>", "&"}}, EncodeOptions{"  ", true});
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(*html, "{\n  \"\\u003c\\u0026\\u003e\": \"\\u0026\"\n}");
}

TEST(Encode, EveryByteOfATextAtEveryPosition) {
  struct Case {
    std::string text;
    std::string json;  // as written
    std::string html;  // with escapeHtml; empty: as json
  };
  const std::vector<Case> cases = {
      {"\"", "\\\"", ""},
      {"\\", "\\\\", ""},
      {"\n", "\\n", ""},
      {"\x1f", "\\u001f", ""},
      {std::string(1, '\0'), "\\u0000", ""},
      {"\x7f", "\x7f", ""},
      {" ", " ", ""},
      {"!", "!", ""},
      {"#", "#", ""},
      {"[", "[", ""},
      {"]", "]", ""},
      {"<", "<", "\\u003c"},
      {">", ">", "\\u003e"},
      {"&", "&", "\\u0026"},
      {";", ";", ""},
      {"=", "=", ""},
      {"%", "%", ""},
      {"'", "'", ""},
      {"\xd1\x8f", "\xd1\x8f", ""},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", ""},
      {"\xff", "\\ufffd", ""},
      {"\xe2\x80\xa8", "\\u2028", ""},
      {"\xe2\x80\xa9", "\\u2029", ""},
      {"\xe2\x80\xaa", "\xe2\x80\xaa", ""},
  };
  for (const Case& c : cases) {
    for (size_t n = 0; n < 20; ++n) {
      for (size_t k = 0; k <= n; ++k) {
        std::string before(k, 'a'), after(n - k, 'b');
        Value v(before + c.text + after);
        EXPECT_EQ(enc(v), "\"" + before + c.json + after + "\"") << c.json << " at " << k;
        Result<std::string> html = Encode(v, EncodeOptions{"", true});
        ASSERT_TRUE(html.ok());
        EXPECT_EQ(*html, "\"" + before + (c.html.empty() ? c.json : c.html) + after + "\"")
            << c.json << " at " << k;
      }
    }
  }
}

// What the writer makes of one byte below 0x80, spelled out as a byte-at-a-time writer would.
std::string escapedAscii(unsigned char c, bool html) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (c >= 0x20 && !(html && (c == '<' || c == '>' || c == '&'))) return std::string(1, char(c));
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
}

// Every byte that the writer escapes, and every rule for multi-byte sequences, at every position
// of texts across the writer's 16-byte blocks, alone and repeated. The string's spare room,
// which the writer's blocks read into, holds bytes that would stop a run or bytes of a run:
// neither may matter.
TEST(Encode, EveryEscapeWhereverItStandsAndWhateverLiesPastTheText) {
  struct Special {
    std::string raw;
    std::string json, html;
  };
  std::vector<Special> specials;
  std::vector<unsigned char> ascii = {'"', '\\', '<', '>', '&', '/', ' ', 0x7f};
  for (unsigned char c = 0; c < 0x20; ++c) ascii.push_back(c);
  for (unsigned char c : ascii) {
    specials.push_back({std::string(1, char(c)), escapedAscii(c, false), escapedAscii(c, true)});
  }
  const std::string bad = "\\ufffd";
  auto bad4 = bad + bad + bad + bad;
  for (auto [raw, json] : std::initializer_list<std::pair<std::string, std::string>>{
           {"\xc2\x80", "\xc2\x80"},                  // the lowest of two bytes
           {"\xd1\x8f", "\xd1\x8f"},                  //
           {"\xc1\xbf", bad + bad},                   // overlong
           {"\xe0\xa0\x80", "\xe0\xa0\x80"},          // the lowest of three bytes
           {"\xe0\x9f\xbf", bad + bad + bad},         // overlong
           {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // just below the surrogates
           {"\xed\xa0\x80", bad + bad + bad},         // a surrogate
           {"\xef\xbf\xbf", "\xef\xbf\xbf"},          //
           {"\xe2\x80\xa7", "\xe2\x80\xa7"},          // beside the line separators
           {"\xe2\x80\xa8", "\\u2028"},               //
           {"\xe2\x80\xa9", "\\u2029"},               //
           {"\xe2\x80\xaa", "\xe2\x80\xaa"},          //
           {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},  // the lowest of four bytes
           {"\xf0\x8f\xbf\xbf", bad4},                // overlong
           {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
           {"\xf4\x90\x80\x80", bad4},                // beyond it
           {"\xf5\x80\x80\x80", bad4},                //
           {"\x80", bad},                             // a continuation alone
           {"\xff", bad},                             //
           {"\xd1", bad},                             // cut off
           {"\xe2\x80", bad + bad},                   //
           {"\xf0\x9f\x98", bad + bad + bad},         //
       }) {
    specials.push_back({raw, json, json});
  }

  auto check = [](const std::string& text, const std::string& want, bool html) {
    EncodeOptions opts{"", html};
    for (size_t room : {size_t{0}, size_t{15}, size_t{80}}) {
      for (char spare : {'"', 'z'}) {
        if (room != 0 && room < text.size()) continue;
        Value v{std::string()};
        std::string& s = v.asString();
        s.assign(room, spare);
        s.assign(text);
        if (room == 0) s.shrink_to_fit();
        Result<std::string> got = Encode(v, opts);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, "\"" + want + "\"") << testing::PrintToString(text) << " html " << html
                                            << " room " << room << " spare " << int(spare);
      }
    }
    EXPECT_EQ(WrittenAsItStands(text, opts), want == text) << testing::PrintToString(text);
  };
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
  for (const Special& sp : specials) {
    for (bool html : {false, true}) {
      const std::string& json = html ? sp.html : sp.json;
      for (size_t n = 0; n <= letters.size(); ++n) {
        for (size_t k = 0; k <= n; ++k) {
          std::string text = letters.substr(0, n);
          std::string want = text;
          text.insert(k, sp.raw);
          want.insert(k, json);
          check(text, want, html);
        }
      }
      std::string text, want;
      for (int r = 0; r < 20; ++r, text += sp.raw, want += json) check(text, want, html);
    }
  }
}

TEST(Encode, MalformedNumberFails) {
  for (const char* n : {"", "1.", "+1", "0x10", "NaN", "1e", "01", " 1", "1 "}) {
    Result<std::string> r = Encode(Array{Value(Number{n})});
    EXPECT_FALSE(r.ok()) << n;
  }
  for (const char* n : {"0", "-1.5e+10", "1E5"}) EXPECT_TRUE(Encode(Number{n}).ok()) << n;
  EXPECT_EQ(Stringify(Array{Value(Number{"bad"})}), "");
}

// The members written a token at a time as an object, or their values as a list, kept as the text.
Value streamed(const Ordered& members, bool object) {
  StreamText text;
  object ? text.beginObject() : text.beginArray();
  for (const auto& [name, v] : members) {
    if (object) text.name(name);
    text.value(v);
  }
  object ? text.endObject() : text.endArray();
  return std::move(text).value().value();
}

// A value kept as its text goes out, under every writer's options and at any depth, as the text
// its tree would have given.
TEST(StreamText, ItsValueGoesOutAsTheTreeWouldUnderEveryOptionAndAtAnyDepth) {
  const Ordered members{
      {"html", "<a href=\"x\">&amp;</a>"},
      {"escapes", std::string("\"\\\n\0\x1f\xe2\x80\xa8", 8)},
      {"repaired\xff", "a\xff\xc3 кириллица 🇩🇪"},
      {"<&>", Object{{"b", Array{Value(1), Value(Number{"-1.5e+10"}), Value(Array{})}},
                     {"a", Object{}},
                     {"c", Ordered{{"z", nullptr}, {"y", false}}}}},
      {"", Array{Value("&"), Value(Object{{"k", "<"}})}},
      {"dup", 1},
      {"dup", true},
  };
  Array items;
  for (const auto& [name, v] : members) items.push_back(v);
  const Value encoded = streamed(members, true);
  ASSERT_TRUE(encoded.isEncoded());
  const Value tree = members;
  const Value encodedList = streamed(members, false);

  const Value empty = streamed({}, true);
  for (const EncodeOptions& opts : {EncodeOptions{}, EncodeOptions{"  ", false},
                                    EncodeOptions{"", true}, EncodeOptions{"\t", true}}) {
    const std::string how =
        "indent \"" + opts.indent + "\", html " + (opts.escapeHtml ? "on" : "off");
    EXPECT_EQ(Encode(encoded, opts).value(), Encode(tree, opts).value()) << how;
    EXPECT_EQ(Encode(encodedList, opts).value(), Encode(items, opts).value()) << how;
    EXPECT_EQ(Encode(Array{encoded, Value(Ordered{{"x", encoded}, {"y", empty}})}, opts).value(),
              Encode(Array{tree, Value(Ordered{{"x", tree}, {"y", Object{}}})}, opts).value())
        << how;
  }
  EXPECT_EQ(enc(empty), "{}");
  EXPECT_EQ(enc(streamed({}, false)), "[]");

  // Copied, moved and compared by its text, and never equal to the tree it was written from.
  Value copy = encoded;
  EXPECT_EQ(copy, encoded);
  Value moved = std::move(copy);
  EXPECT_EQ(moved, encoded);
  EXPECT_TRUE(copy.isNull());
  EXPECT_NE(encoded, tree);
  EXPECT_NE(encoded, empty);
}

// A value written a token at a time is, under every writer's options, the text its tree would
// have given: texts of every length around the sixteen bytes read at once, with each kind of
// escape at each place, names among them, nested objects and lists, numbers and flags.
TEST(StreamText, WritesWhatTheTreeWouldUnderEveryOption) {
  std::vector<std::string> texts;
  for (std::string_view special :
       {"", "\"", "\\", "\n", "\x01", "\xe2\x80\xa8", "\xff", "\xc3", "я", "🇩🇪", "<&>"})
    for (size_t n = 0; n <= 40; n += 3)
      for (size_t at : {size_t{0}, n / 2, n})
        texts.push_back(std::string(n, 'a').insert(at, special));
  StreamText stream;
  Ordered tree;
  stream.beginObject();
  Array list;
  for (size_t i = 0; i < texts.size(); ++i) {
    stream.name(texts[i]);
    stream.text(texts[(i * 7) % texts.size()]);
    tree.emplace_back(texts[i], texts[(i * 7) % texts.size()]);
  }
  stream.name("numbers");
  stream.beginArray();
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{443}, INT64_MIN, INT64_MAX}) {
    stream.number(n);
    list.emplace_back(n);
  }
  stream.boolean(true);
  stream.boolean(false);
  list.emplace_back(true);
  list.emplace_back(false);
  stream.beginObject();
  stream.endObject();
  stream.beginArray();
  stream.endArray();
  list.emplace_back(Object{});
  list.emplace_back(Array{});
  const Value inPlace = Ordered{{"b", Array{Value(1), Value(Number{"-1.5e+10"})}}, {"a", "<"}};
  stream.value(inPlace);
  list.push_back(inPlace);
  stream.endArray();
  tree.emplace_back("numbers", list);
  stream.endObject();
  auto written = std::move(stream).value();
  ASSERT_TRUE(written.ok()) << written.error().text();
  ASSERT_TRUE(written->isEncoded());
  for (const EncodeOptions& opts : {EncodeOptions{}, EncodeOptions{"  ", false},
                                    EncodeOptions{"", true}, EncodeOptions{"\t", true}})
    EXPECT_EQ(Encode(*written, opts).value(), Encode(Value(tree), opts).value())
        << "indent \"" << opts.indent << "\", html " << opts.escapeHtml;

  StreamText alone;
  alone.text(texts.back());
  EXPECT_EQ(enc(std::move(alone).value().value()), enc(Value(texts.back())));

  // The room made beforehand changes nothing written, whether it is too short, right or long.
  const std::string whole = Encode(Value(tree)).value();
  for (size_t expected : {size_t{1}, whole.size() / 2, whole.size(), whole.size() * 3}) {
    StreamText sized(expected);
    sized.beginArray();
    for (const auto& [name, v] : tree) sized.value(v);
    sized.endArray();
    Array items;
    for (const auto& [name, v] : tree) items.push_back(v);
    EXPECT_EQ(std::move(sized).text().value(), Encode(Value(items)).value()) << expected;
  }
}

// A token out of its place spoils the text, which then gives no value.
TEST(StreamText, ATokenOutOfItsPlaceSpoilsTheText) {
  const std::vector<std::pair<std::string, std::function<void(StreamText&)>>> cases = {
      {"nothing written", [](StreamText&) {}},
      {"a member without its name",
       [](StreamText& t) {
         t.beginObject();
         t.number(1);
         t.endObject();
       }},
      {"a name outside an object",
       [](StreamText& t) {
         t.beginArray();
         t.name("a");
         t.number(1);
         t.endArray();
       }},
      {"a name at the top", [](StreamText& t) { t.name("a"); }},
      {"two names in a row",
       [](StreamText& t) {
         t.beginObject();
         t.name("a");
         t.name("b");
         t.number(1);
         t.endObject();
       }},
      {"a name without its value",
       [](StreamText& t) {
         t.beginObject();
         t.name("a");
         t.endObject();
       }},
      {"a close that matches no open",
       [](StreamText& t) {
         t.beginObject();
         t.endArray();
       }},
      {"a close with nothing open",
       [](StreamText& t) {
         t.number(1);
         t.endObject();
       }},
      {"a list left open", [](StreamText& t) { t.beginArray(); }},
      {"a second value at the top",
       [](StreamText& t) {
         t.number(1);
         t.number(2);
       }},
      {"a malformed number", [](StreamText& t) { t.value(Array{Value(Number{"01"})}); }},
  };
  for (const auto& [name, write] : cases) {
    StreamText text;
    write(text);
    EXPECT_FALSE(std::move(text).value().ok()) << name;
  }
}

std::string names(const Object& o) {
  std::string out;
  for (const auto& [name, v] : o) out += name + "=" + Stringify(v) + ";";
  return out;
}

// Object is used as a map by many callers; each change must keep the members in byte order,
// one a name, and follow the map's rule for whether it replaces a value.
// Names are read-only through the iterators, as a map's keys are: a member renamed in place would
// leave the object out of order and every later lookup wrong.
template <class It>
constexpr bool kNameFixed =
    std::is_const_v<std::remove_reference_t<decltype(std::declval<It>()->first)>>;
static_assert(kNameFixed<Object::iterator> && kNameFixed<Object::const_iterator>);
static_assert(
    !std::is_assignable_v<decltype((std::declval<Object&>().begin()->first)), std::string>);

TEST(Object, ChangesLikeAMap) {
  Object o{{"b", 1}, {"a", 2}, {"b", 3}};  // from a list the first of a name stays
  EXPECT_EQ(names(o), "a=2;b=1;");

  o["c"] = "x";
  o[std::string("0")];  // added as null
  EXPECT_EQ(names(o), "0=;a=2;b=1;c=x;");
  o["a"] = 5;
  EXPECT_EQ(names(o), "0=;a=5;b=1;c=x;");

  EXPECT_FALSE(o.insert({"a", 9}).second);
  EXPECT_FALSE(o.try_emplace("a", 9).second);
  EXPECT_FALSE(o.emplace("a", 9).second);
  EXPECT_EQ(o.at("a"), Value(5));
  auto [it, added] = o.insert({"ab", 9});
  EXPECT_TRUE(added);
  EXPECT_EQ(it->first, "ab");
  EXPECT_TRUE(o.try_emplace(std::string_view("B"), true).second);
  EXPECT_TRUE(o.emplace("d", Array{1}).second);
  EXPECT_FALSE(o.insert_or_assign("a", "y").second);
  EXPECT_TRUE(o.insert_or_assign("e", Object{{"k", 1}}).second);
  EXPECT_EQ(names(o), "0=;B=true;a=y;ab=9;b=1;c=x;d=[1];e={\"k\":1};");

  EXPECT_EQ(o.count("ab"), 1u);
  EXPECT_EQ(o.count("A"), 0u);
  EXPECT_TRUE(o.contains("0"));
  EXPECT_EQ(o.find("zz"), o.end());
  EXPECT_EQ(o.find("b")->second, Value(1));
  EXPECT_EQ(o.lower_bound("aa")->first, "ab");
  EXPECT_THROW((void)o.at("zz"), std::out_of_range);
  EXPECT_THROW((void)std::as_const(o).at("zz"), std::out_of_range);

  EXPECT_EQ(o.erase("zz"), 0u);
  EXPECT_EQ(o.erase("0"), 1u);
  auto next = o.erase(o.find("ab"));
  EXPECT_EQ(next->first, "b");
  EXPECT_EQ(erase_if(o, [](const FixedMember& m) { return m.second.isString(); }), 2u);
  EXPECT_EQ(names(o), "B=true;b=1;d=[1];e={\"k\":1};");
  EXPECT_EQ(o, (Object{{"e", Object{{"k", 1}}}, {"d", Array{1}}, {"b", 1}, {"B", true}}));
  EXPECT_NE(o, Object{});
  o.clear();
  EXPECT_TRUE(o.empty());
}

// A value taken from the object's own members must be read before the members move to make
// room for a new one.
TEST(Object, AddsAValueTakenFromItsOwnMembers) {
  Object o;
  for (int i = 0; i < 8; ++i)
    o[std::string(1, char('b' + i))] = "a long text that is kept on the heap";
  for (char c : std::string("aAzZ")) {
    const std::string name(1, c);
    o.insert_or_assign(name, o.at("b"));
    EXPECT_EQ(o.at(name), o.at("b")) << name;
  }
  o.insert({"0", o.at("c")});
  o.try_emplace("1", o.at("d"));
  EXPECT_EQ(o.at("0"), o.at("c"));
  EXPECT_EQ(o.at("1"), o.at("d"));
}

// Callers keep references to members while they add others, as they may with a map.
TEST(Object, MembersStayWhereTheyAreWhileOthersComeAndGo) {
  Result<Object> decoded =
      DecodeObject(R"({"m":{"k":1},"list":[1,2],"t":"a text longer than fifteen","gone":0})");
  ASSERT_TRUE(decoded.ok());
  for (Object o : {*decoded, Object{{"m", Object{{"k", 1}}},
                                    {"list", Array{1, 2}},
                                    {"t", "a text longer than fifteen"},
                                    {"gone", 0}}}) {
    Object& m = o["m"].asObject();
    Array& list = o.at("list").asArray();
    std::string& t = o.find("t")->second.asString();
    Value* late = &o["late"];
    for (int i = 0; i < 100; ++i) o[std::to_string(i)] = i;  // before and after them in order
    for (int i = 0; i < 100; i += 3) o.erase(std::to_string(i));
    o.erase("gone");
    m["x"] = 2;
    list.push_back(3);
    t += "!";
    *late = "late";
    Object moved = std::move(o);
    m["y"] = 3;  // still the member, now of the object it moved to
    EXPECT_EQ(Stringify(moved.at("m")), R"({"k":1,"x":2,"y":3})");
    EXPECT_EQ(Stringify(moved.at("list")), "[1,2,3]");
    EXPECT_EQ(moved.at("t"), Value("a text longer than fifteen!"));
    EXPECT_EQ(moved.at("late"), Value("late"));
    EXPECT_EQ(moved.size(), 4u + 66u);
    EXPECT_FALSE(moved.contains("gone"));
    EXPECT_FALSE(moved.contains("3"));
    EXPECT_EQ(moved.at("4"), Value(4));
    // A copy is whole and on its own.
    Object copy = moved;
    m["z"] = 4;
    EXPECT_FALSE(Has(copy.at("m").asObject(), "z"));
    EXPECT_EQ(copy.size(), moved.size());
  }
}

TEST(ToObject, LastOfANameWins) {
  Object o = ToObject(Ordered{{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"a", 5}});
  EXPECT_EQ(names(o), "a=5;b=3;c=4;");
  EXPECT_TRUE(ToObject(Ordered{}).empty());
}

TEST(Accessors, MembersAndElements) {
  Result<Object> r = DecodeObject(
      R"({"o":{"x":1},"a":[{"k":2},3,"t",null],"s":"text","e":"","n":null,"num":1.50,"b":false})");
  ASSERT_TRUE(r.ok());
  const Object& o = *r;

  EXPECT_TRUE(Has(o, "n"));
  EXPECT_FALSE(Has(o, "missing"));
  EXPECT_FALSE(Has(o, "S"));

  ASSERT_NE(ObjectOf(o, "o"), nullptr);
  EXPECT_TRUE(Has(*ObjectOf(o, "o"), "x"));
  EXPECT_EQ(ObjectOf(o, "a"), nullptr);
  EXPECT_EQ(ObjectOf(o, "missing"), nullptr);

  EXPECT_EQ(ArrayOf(o, "a").size(), 4u);
  EXPECT_TRUE(ArrayOf(o, "o").empty());
  EXPECT_TRUE(ArrayOf(o, "missing").empty());

  const Array& a = ArrayOf(o, "a");
  ASSERT_NE(ObjectAt(a, 0), nullptr);
  EXPECT_EQ(ObjectAt(a, 1), nullptr);
  EXPECT_EQ(ObjectAt(a, 4), nullptr);
  EXPECT_EQ(StringAt(a, 0), R"({"k":2})");
  EXPECT_EQ(StringAt(a, 1), "3");
  EXPECT_EQ(StringAt(a, 2), "t");
  EXPECT_EQ(StringAt(a, 3), "");
  EXPECT_EQ(StringAt(a, 99), "");

  EXPECT_EQ(String(o, "s"), "text");
  EXPECT_EQ(String(o, "missing"), "");
  EXPECT_EQ(StringOr(o, "missing", "def"), "def");
  EXPECT_EQ(StringOr(o, "n", "def"), "def");
  EXPECT_EQ(StringOr(o, "e", "def"), "");
  EXPECT_EQ(StringOr(o, "num", "def"), "1.50");
  EXPECT_EQ(StringOr(o, "b", "def"), "false");
  EXPECT_EQ(StringOr(o, "o", "def"), R"({"x":1})");
}

// Copies, moves and comparisons of every kind, between kinds too: a copy equals its original
// and nothing else, a moved value arrives whole and leaves null behind.
TEST(Value, CopiesMovesAndComparesEveryKind) {
  const std::vector<Value> values = {
      Value(),
      Value(true),
      Value(false),
      Value(Number{"1.50"}),
      Value(Number{"1.5"}),
      Value("a text long enough to live on the heap"),
      Value(""),
      Value(Array{Value(1), Value("x"), Value(Array{})}),
      Value(Array{}),
      Value(Object{{"a", Value(1)}, {"b", Value(Object{{"c", Value("d")}})}}),
      Value(Object{}),
      Value(Ordered{{"z", Value(1)}, {"a", Value(2)}}),
      Value(Ordered{}),
  };
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      EXPECT_EQ(values[i] == values[j], i == j) << i << " " << j;
      Value v = values[j];
      v = values[i];  // over a value of another kind
      EXPECT_EQ(v, values[i]) << i << " over " << j;
      Value moved = values[j];
      moved = std::move(v);
      EXPECT_EQ(moved, values[i]) << i << " moved over " << j;
      EXPECT_TRUE(v.isNull()) << i;
    }
    Value v = values[i];
    const Value& same = v;
    v = same;
    EXPECT_EQ(v, values[i]) << i << " over itself";
    Value taken(std::move(v));
    EXPECT_EQ(taken, values[i]) << i;
    EXPECT_TRUE(v.isNull()) << i;
  }
  // A value given from inside the one it is assigned to is read before that one goes.
  Value nested(Array{Value(Array{Value("inner long enough for the heap")})});
  nested = nested.asArray()[0];
  EXPECT_EQ(nested, Value(Array{Value("inner long enough for the heap")}));
  nested = std::move(nested.asArray()[0]);
  EXPECT_EQ(nested, Value("inner long enough for the heap"));
  // An accessor of another kind throws rather than reading the wrong member.
  EXPECT_THROW(Value(1).asString(), std::bad_variant_access);
  EXPECT_THROW(Value("1").asNumber(), std::bad_variant_access);
}

TEST(Stringify, EveryKind) {
  EXPECT_EQ(Stringify(Value()), "");
  EXPECT_EQ(Stringify(true), "true");
  EXPECT_EQ(Stringify(false), "false");
  EXPECT_EQ(Stringify("a<b>&"), "a<b>&");
  EXPECT_EQ(Stringify(Number{"1.50"}), "1.50");
  EXPECT_EQ(Stringify(Object{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
  EXPECT_EQ(Stringify(Array{1, "x"}), R"([1,"x"])");
  EXPECT_EQ(Stringify(Ordered{{"b", 1}, {"a", 2}}), R"({"b":1,"a":2})");
}

TEST(ParseWrappedInt32, Table) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"443", true, 443},
           {"+443", true, 443},
           {"-7", true, -7},
           {"007", true, 7},
           {"-0", true, 0},
           {"4294967297", true, 1},              // 2^32 + 1: low 32 bits
           {"2147483648", true, -2147483648LL},  // 2^31
           {"4294967295", true, -1},
           {"-2147483649", true, 2147483647},
           {"9223372036854775807", true, -1},
           {"-9223372036854775808", true, 0},
           {"9223372036854775808", true, 2147483647},  // past int64: read as a float
           {"-9223372036854775809", true, -2147483648LL},
           {"18446744073709551616", true, 2147483647},
           {"443.9", true, 443},
           {"-7.9", true, -7},
           {"1e10", true, 2147483647},
           {"-1e10", true, -2147483648LL},
           {"2147483646.9", true, 2147483646},
           {"2147483647", true, 2147483647},
           {"-2147483648.5", true, -2147483648LL},
           {"1E2", true, 100},
           {"1e-5", true, 0},
           {"-0.5", true, 0},
           {".5", true, 0},
           {"5.", true, 5},
           {"1e-400", true, 0},
           {"Inf", true, 2147483647},
           {"-inf", true, -2147483648LL},
           {"+INF", true, 2147483647},
           {"infinity", true, 2147483647},
           {"-InFiNiTy", true, -2147483648LL},
           {"0x10p0", true, 16},
           {"0x1.8p1", true, 3},
           {"1e400", false, 0},  // out of the float range
           {"NaN", false, 0},
           {"nan", false, 0},
           {"0x10", false, 0},
           {" 443", false, 0},
           {"443 ", false, 0},
           {"\t443", false, 0},
           {"", false, 0},
           {"+", false, 0},
           {"-", false, 0},
           {".", false, 0},
           {"e5", false, 0},
           {"1e", false, 0},
           {"1_000", false, 0},
           {"12abc", false, 0},
           {"inf.", false, 0},
           {"infin", false, 0},
           {"--5", false, 0},
           {"1,5", false, 0},
       }) {
    int64_t out = 12345;
    bool ok = parseWrappedInt32(c.text, &out);
    EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
    if (c.ok && ok) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
}

// The two readers of integer members: the share-link rule wraps to 32 bits and takes floats,
// the 64-bit one takes whole numbers only and keeps counters past 4 GiB.
TEST(IntegerMembers, WrappedTo32BitsOrRead64Bits) {
  Result<Object> r = DecodeObject(
      R"({"t":"443","n":443,"f":443.9,"neg":-7.9,"big":1e10,"sp":" 443","b":true,"nul":null,
          "o":{},"a":[1],"bad":"x","bytes":6442450944,"bytesText":"6442450944",
          "max":9223372036854775807,"past":9223372036854775808})");
  ASSERT_TRUE(r.ok());
  const Object& o = *r;
  struct Case {
    const char* name;
    int64_t wrapped, wide;
  };
  constexpr int64_t kNone = -99;
  const Case cases[] = {
      {"t", 443, 443},
      {"n", 443, 443},
      {"f", 443, kNone},
      {"neg", -7, kNone},
      {"big", 2147483647, kNone},
      {"bytes", -2147483648LL, 6442450944},  // 6 GiB: 2^32 + 2^31
      {"bytesText", -2147483648LL, 6442450944},
      {"max", -1, 9223372036854775807},
      {"past", 2147483647, kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrappedInt32(o, c.name, kNone), c.wrapped) << c.name;
    EXPECT_EQ(Int64(o, c.name, kNone), c.wide) << c.name;
  }
  for (const char* def : {"sp", "b", "nul", "o", "a", "bad", "missing"}) {
    EXPECT_EQ(WrappedInt32(o, def, kNone), kNone) << def;
    EXPECT_EQ(Int64(o, def, kNone), kNone) << def;
  }
}

TEST(FindFold, ExactMatchFirst) {
  Object o{{"Port", 1}, {"port", 2}, {"NAME", "n"}, {"\xc5\xbfni", "long s"}};
  EXPECT_EQ(*FindFold(o, "port"), Value(2));
  EXPECT_EQ(*FindFold(o, "Port"), Value(1));
  EXPECT_EQ(*FindFold(o, "name"), Value("n"));
  EXPECT_EQ(*FindFold(o, "sni"), Value("long s"));  // U+017F folds to s
  EXPECT_EQ(FindFold(o, "nam"), nullptr);
}

// Names matches many names in one pass; it must find exactly what FindFold finds for each.
TEST(Names, MatchesWhatFindFoldFinds) {
  const std::vector<std::string> docs = {
      R"({"port":1,"Port":2,"name":"n","\u017fni":"long s","zz":0})",
      R"({"PORT":1,"NAME":2})",
      R"({"a":1,"A":2,"b":3})",
      R"({})",
      R"({"Portable":1,"por":2,"port ":3})",
  };
  const std::vector<std::vector<std::string_view>> nameSets = {
      {"port", "name", "sni", "missing"},
      {"a", "A", "b"},  // names that are equal without regard to letter case
      {"port"},
      {},
  };
  for (const auto& doc : docs) {
    auto o = DecodeObject(doc);
    ASSERT_TRUE(o.ok()) << doc;
    for (const auto& names : nameSets) {
      Names matcher(names);
      ASSERT_EQ(matcher.size(), names.size());
      std::vector<const Value*> found(names.size(), nullptr);
      matcher.Match(*o, found.data());
      for (size_t k = 0; k < names.size(); ++k)
        EXPECT_EQ(found[k], FindFold(*o, names[k])) << doc << " / " << names[k];
    }
  }
}

TEST(Fields, ReadsOverStartValuesAndFailsOnMistypedMembers) {
  Result<Object> r = DecodeObject(
      R"({"Text":"t","n":5,"flag":true,"nul":null,"frac":1.5,"big":9223372036854775808,
          "exp":1e2,"str":"5","list":[1],"obj":{"x":1}})");
  ASSERT_TRUE(r.ok());
  {
    Fields f(*r);
    std::string text = "start", kept = "start";
    int64_t n = 0, keptN = 7;
    bool flag = false;
    f.read("text", text);
    f.read("nul", kept);
    f.read("missing", kept);
    f.read("n", n);
    f.read("nul", keptN);
    f.read("flag", flag);
    ASSERT_TRUE(f.ok()) << f.status().error().text();
    EXPECT_EQ(text, "t");
    EXPECT_EQ(kept, "start");
    EXPECT_EQ(n, 5);
    EXPECT_EQ(keptN, 7);
    EXPECT_TRUE(flag);
    ASSERT_NE(f.list("list"), nullptr);
    ASSERT_NE(f.object("obj"), nullptr);
    EXPECT_EQ(f.list("nul"), nullptr);
    EXPECT_TRUE(f.ok());
  }
  struct Case {
    const char* key;
    char type;  // s text, i integer, b flag, l list, o object
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"n", 's', "поле n: ожидался текст"},
           {"str", 'i', "поле str: ожидалось целое число"},
           {"frac", 'i', "поле frac: ожидалось целое число, получено 1.5"},
           {"big", 'i', "поле big: ожидалось целое число, получено 9223372036854775808"},
           {"exp", 'i', "поле exp: ожидалось целое число, получено 1e2"},
           {"flag", 'i', "поле flag: ожидалось целое число"},
           {"n", 'b', "поле n: ожидалось true или false"},
           {"str", 'b', "поле str: ожидалось true или false"},
           {"obj", 'l', "поле obj: ожидался список"},
           {"list", 'o', "поле list: ожидался объект"},
       }) {
    Fields f(*r);
    std::string s;
    int64_t i = 0;
    bool b = false;
    switch (c.type) {
      case 's':
        f.read(c.key, s);
        break;
      case 'i':
        f.read(c.key, i);
        break;
      case 'b':
        f.read(c.key, b);
        break;
      case 'l':
        EXPECT_EQ(f.list(c.key), nullptr);
        break;
      case 'o':
        EXPECT_EQ(f.object(c.key), nullptr);
        break;
    }
    ASSERT_FALSE(f.ok()) << c.key;
    EXPECT_EQ(f.status().error().text(), c.error);
    // The first failure stays and later reads do nothing.
    std::string later = "kept";
    f.read("text", later);
    EXPECT_EQ(later, "kept");
    EXPECT_EQ(f.status().error().text(), c.error);
  }
}

TEST(Reindent, KeepsEveryTokenAsWritten) {
  struct Case {
    const char* text;
    const char* laidOut;
  } cases[] = {
      {R"({"a":1.50})", "{\n  \"a\": 1.50\n}"},
      {R"([1e3,-0.0E+05])", "[\n  1e3,\n  -0.0E+05\n]"},
      {"18446744073709551616123", "18446744073709551616123"},
      {R"({"s":"\u00e9\n\"\/","t":"é<&>"})",
       "{\n  \"s\": \"\\u00e9\\n\\\"\\/\",\n  \"t\": \"é<&>\"\n}"},
      {R"({"b":1,"a":2,"b":3})", "{\n  \"b\": 1,\n  \"a\": 2,\n  \"b\": 3\n}"},
      {" \t\r\n{ \"x\" : [ ] , \"y\" :{}, \"z\": [true,false,null] } \n",
       "{\n  \"x\": [],\n  \"y\": {},\n  \"z\": [\n    true,\n    false,\n    null\n  ]\n}"},
      {R"([[{"k":[1]}]])", "[\n  [\n    {\n      \"k\": [\n        1\n      ]\n    }\n  ]\n]"},
      {"\"\xff\xfe\"", "\"\xff\xfe\""},  // bytes of no UTF-8 stay what they were
  };
  for (const auto& c : cases) {
    Result<std::string> out = Reindent(c.text, "  ");
    ASSERT_TRUE(out.ok()) << c.text << ": " << out.error().text();
    EXPECT_EQ(*out, c.laidOut) << c.text;
    Result<Value> before = Decode(c.text), after = Decode(*out);
    ASSERT_TRUE(before.ok() && after.ok()) << c.text;
    EXPECT_EQ(*before, *after) << c.text;
  }
  EXPECT_EQ(Reindent(R"({"a":[1,2]})", "\t").valueOr(""), "{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t]\n}");
}

TEST(Reindent, RefusesWhatIsNoSingleJsonValue) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "JSON: пустой текст"},
      {"  ", "JSON: пустой текст"},
      {"{} x", "JSON: неожиданный символ 'x' в позиции 4"},
      {"[1,]", "JSON: неожиданный символ ']' в позиции 4"},
      {R"({"a" 1})", "JSON: неожиданный символ '1' в позиции 6"},
      {"{1:2}", "JSON: неожиданный символ '1' в позиции 2"},
      {"[01]", "JSON: неожиданный символ '1' в позиции 3"},
      {"[1.]", "JSON: неожиданный символ ']' в позиции 4"},
      {"tru", "JSON: неожиданный конец текста"},
      {"nul1", "JSON: неожиданный символ '1' в позиции 4"},
      {R"(["\x"])", "JSON: неожиданный символ 'x' в позиции 4"},
      {R"(["\u12G4"])", "JSON: неожиданный символ 'G' в позиции 7"},
      {"[\"a\nb\"]", "JSON: неожиданный символ '\\n' в позиции 4"},
      {R"(["abc)", "JSON: неожиданный конец текста"},
      {"[1", "JSON: неожиданный конец текста"},
      {std::string(1001, '[') + std::string(1001, ']'), "JSON: вложенность глубже 1000 уровней"},
  };
  for (const auto& c : cases) {
    Result<std::string> out = Reindent(c.text, "  ");
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_EQ(out.error().text(), c.error) << c.text;
  }
  EXPECT_TRUE(Reindent(std::string(1000, '[') + std::string(1000, ']'), "  ").ok());
}

}  // namespace
}  // namespace tw::ojson
