/*
 * Finds members of an object by name, exactly or without regard to letter case, and reads them
 * leniently as texts, integers, objects or arrays. A missing member or one of the wrong kind gives
 * a null pointer, an empty array or the caller's default instead of an error. Pointers to members
 * point into the object passed in, so they last no longer than it does. Integers are parsed from
 * the written text, and parseWrappedInt32 falls back on parseFloat for what parseInt64 refuses.
 */
#include "ojson/lookup.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "ojson/bytes.h"
#include "ojson/encode.h"
#include "util/text.h"

namespace tw::ojson {

namespace {

using detail::isDigit;

// Tells overflow from underflow, which from_chars reports with the same code. For decimals the
// place of the first significant digit is added to the exponent: 1e400 gives 1 + 400, an overflow,
// and 0.001e-400 gives -2 - 400, an underflow that parseFloat turns into zero. Call it only for
// digits already found out of range, as a plain 5 also gives a positive sum.
bool overflows(std::string_view digits, bool hex) {
  constexpr int64_t kHuge = int64_t{1} << 40;
  size_t expAt = digits.find_first_of(hex ? "pP" : "eE");
  int64_t exp = 0;
  if (expAt != std::string_view::npos) {
    std::string_view e = digits.substr(expAt + 1);
    if (!parseInt64(e, &exp)) exp = e.front() == '-' ? -kHuge : kHuge;
    // An exponent that parseInt64 refuses keeps just its sign, and the clamp leaves room to add
    // mag without overflowing int64_t.
    exp = std::clamp(exp, -kHuge, kHuge);
  }
  if (hex) return exp > 0;
  std::string_view mant = digits.substr(0, expAt);
  size_t dot = mant.find('.');
  size_t intLen = dot == std::string_view::npos ? mant.size() : dot;
  size_t first = mant.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;
  // Decimal position of the first significant digit: 1 for "5", 0 for "0.5", -1 for "0.05".
  int64_t mag = first < intLen ? static_cast<int64_t>(intLen - first)
                               : -static_cast<int64_t>(first - intLen - 1);
  return mag + exp > 0;
}

// Go's float syntax without underscores: decimal with an optional fraction and exponent,
// hexadecimal with a binary exponent, or the words for infinity. Not-a-number fails.
bool parseFloat(std::string_view s, double* out) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower = asciiLower(body);
  if (lower == "inf" || lower == "infinity") {
    *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  bool hex = startsWith(lower, "0x");
  std::string_view digits = hex ? body.substr(2) : body;
  // Checked here so that from_chars never sees the words and forms it would take on its own.
  bool seenDigit = false, seenDot = false, seenExp = false;
  for (size_t i = 0; i < digits.size() && !seenExp; ++i) {
    char c = digits[i];
    char lc = static_cast<char>(c | 0x20);
    if (isDigit(c) || (hex && lc >= 'a' && lc <= 'f')) {
      seenDigit = true;
    } else if (c == '.' && !seenDot) {
      seenDot = true;
    } else if (seenDigit && lc == (hex ? 'p' : 'e')) {
      seenExp = true;
      size_t k = i + 1;
      if (k < digits.size() && (digits[k] == '+' || digits[k] == '-')) ++k;
      if (k >= digits.size()) return false;
      for (; k < digits.size(); ++k) {
        if (!isDigit(digits[k])) return false;
      }
    } else {
      return false;
    }
  }
  // A hexadecimal number must carry its exponent: 0x1p4 is 16, while 0x10 is refused.
  if (!seenDigit || (hex && !seenExp)) return false;
  double v = 0;
  auto format = hex ? std::chars_format::hex : std::chars_format::general;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, format);
  if (ptr != digits.data() + digits.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    if (overflows(digits, hex)) return false;
    v = 0;
  } else if (ec != std::errc()) {
    return false;
  }
  *out = neg ? -v : v;
  return true;
}

}  // namespace

const Value* Find(const Object& o, std::string_view name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

namespace {

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether a member's name equals the name without regard to letter case; *folded keeps the
// folded name for the next call with the same name.
bool equalFold(std::string_view key, std::string_view name, std::string* folded) {
  // One name outside ASCII is enough to need full folding, as the Kelvin sign folds to a plain k
  // in Unicode. An empty *folded means not folded yet, so the string must start empty and serve
  // one name only.
  if (isAscii(key) && isAscii(name)) return equalsFoldAscii(key, name);
  if (folded->empty()) *folded = FoldName(name);
  return FoldName(key) == *folded;
}

}  // namespace

Value* FindFold(Object& o, std::string_view name) {
  // as_const picks the const overload; without it this would call itself for ever. Casting const
  // away is allowed because o came in as non-const.
  return const_cast<Value*>(FindFold(std::as_const(o), name));
}

// Removes every member that matches, an exact match and its case variants alike, and returns how
// many went, where FindFold gives just one.
size_t EraseFold(Object& o, std::string_view name) {
  std::string folded;
  return erase_if(o, [&](const FixedMember& m) { return equalFold(m.first, name, &folded); });
}

std::string FoldName(std::string_view name) {
  std::string folded;
  FoldName(name, folded);
  return folded;
}

void FoldName(std::string_view name, std::string& out) {
  if (!isAscii(name)) {
    out = foldCase(name);
    return;
  }
  out.assign(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::string folded;
  return equalFold(a, b, &folded);
}

const Value* FindFold(const Object& o, std::string_view name) {
  // An exact match wins over variants: with members ID and Id, asking for Id gives Id, while
  // asking for id gives whichever comes first in the object.
  if (const Value* v = Find(o, name)) return v;
  std::string folded;
  for (const auto& [key, value] : o) {
    if (equalFold(key, name, &folded)) return &value;
  }
  return nullptr;
}

bool Has(const Object& o, std::string_view name) {
  return Find(o, name) != nullptr;
}

const Object* ObjectOf(const Object& o, std::string_view name) {
  const Value* v = Find(o, name);
  return v && v->isObject() ? &v->asObject() : nullptr;
}

const Array& ArrayOf(const Object& o, std::string_view name) {
  // Static, so that the reference returned for a missing member stays valid after the call.
  static const Array kEmpty;
  const Value* v = Find(o, name);
  return v && v->isArray() ? v->asArray() : kEmpty;
}

const Object* ObjectAt(const Array& a, size_t index) {
  if (index >= a.size() || !a[index].isObject()) return nullptr;
  return &a[index].asObject();
}

std::string String(const Object& o, std::string_view name) {
  return StringOr(o, name, "");
}

std::string StringOr(const Object& o, std::string_view name, std::string_view def) {
  const Value* v = Find(o, name);
  if (!v || v->isNull()) return std::string(def);
  return Stringify(*v);
}

std::string StringAt(const Array& a, size_t index) {
  return index < a.size() ? Stringify(a[index]) : std::string();
}

std::string Stringify(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return {};
    case Kind::Bool:
      return v.asBool() ? "true" : "false";
    case Kind::String:
      return v.asString();
    case Kind::Number:
      return v.asNumber().text;
    default: {
      // Lists, objects and the other kinds come out as compact JSON; a value that Encode refuses
      // gives an empty text.
      Result<std::string> s = Encode(v);
      return s.ok() ? std::move(*s) : std::string();
    }
  }
}

// Whole numbers wrap to their low 32 bits, others are truncated towards zero and clamped:
// 4294967297 gives 1, -1.9 gives -1, 1e10 gives 2147483647. On failure *out is left alone.
bool parseWrappedInt32(std::string_view text, int64_t* out) {
  int64_t i = 0;
  if (parseInt64(text, &i)) {
    *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(i)));
    return true;
  }
  double f = 0;
  if (!parseFloat(text, &f) || std::isnan(f)) return false;
  // The limits are tested before the cast, as converting infinity or a huge double to int64_t is
  // undefined.
  if (f >= 2147483647.0) {
    *out = 2147483647;
  } else if (f <= -2147483648.0) {
    *out = -2147483648LL;
  } else {
    *out = static_cast<int64_t>(std::trunc(f));
  }
  return true;
}

namespace {

// The integer a text or number member reads to by the rule; def when it does not.
int64_t integerMember(const Object& o, std::string_view name, int64_t def,
                      bool (*parse)(std::string_view, int64_t*)) {
  const Value* v = Find(o, name);
  int64_t out = 0;
  // Text and number members follow the same rule, so "12" and 12 read alike; flags, null and the
  // rest give def.
  if (v && v->isString() && parse(v->asString(), &out)) return out;
  if (v && v->isNumber() && parse(v->asNumber().text, &out)) return out;
  return def;
}

}  // namespace

int64_t WrappedInt32(const Object& o, std::string_view name, int64_t def) {
  return integerMember(o, name, def, parseWrappedInt32);
}

int64_t Int64(const Object& o, std::string_view name, int64_t def) {
  return integerMember(o, name, def, parseInt64);
}
}  // namespace tw::ojson
