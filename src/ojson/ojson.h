// A JSON tree that keeps numbers exactly as written, with readers that never throw and writers
// that give sorted (or, for records with a fixed member order, ordered) output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace tw::ojson {

class Value;

// Members in ascending byte order of their names; what Decode produces.
using Object = std::map<std::string, Value>;
// Members in the order given; for records whose JSON form fixes the member order.
using Ordered = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;

// A number kept as its written text ("1.50", "18446744073709551616").
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

enum class Kind { Null, Bool, Number, String, Array, Object, Ordered };

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(int v) : v_(Number{std::to_string(v)}) {}
  Value(int64_t v) : v_(Number{std::to_string(v)}) {}
  Value(uint64_t v) : v_(Number{std::to_string(v)}) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Ordered o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isOrdered() const { return kind() == Kind::Ordered; }

  // Unchecked accessors: call only for the matching kind.
  bool asBool() const { return std::get<bool>(v_); }
  const Number& asNumber() const { return std::get<Number>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  std::string& asString() { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Object& asObject() { return std::get<Object>(v_); }
  const Ordered& asOrdered() const { return std::get<Ordered>(v_); }
  Ordered& asOrdered() { return std::get<Ordered>(v_); }

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object, Ordered> v_;
};

// Reads the first JSON value of the text; whatever follows it is not examined. Duplicate member
// names: the last one wins. Fails on an empty or white-space text, on a malformed value and on
// nesting deeper than 1000 levels. Invalid UTF-8 inside texts becomes U+FFFD, as do lone
// surrogate escapes. Error positions count bytes from 1.
Result<Value> Decode(std::string_view text);
// Decode, then the value must be an object: "JSON-значение не является объектом".
Result<Object> DecodeObject(std::string_view text);

bool Has(const Object& o, std::string_view name);
const Object* ObjectOf(const Object& o, std::string_view name);  // named apart from the Object type
const Array& ArrayOf(const Object& o, std::string_view name);    // empty when absent
const Object* ObjectAt(const Array& a, size_t index);
std::string String(const Object& o, std::string_view name);
std::string StringOr(const Object& o, std::string_view name, std::string_view def);
std::string StringAt(const Array& a, size_t index);
std::string Stringify(const Value& v);
// Integer reading of a text or number member: see parseInt.
int64_t Int(const Object& o, std::string_view name, int64_t def);
// A base-10 integer that fits 64 bits gives its low 32 bits as signed; otherwise a float text
// is clamped to the 32-bit range and cut toward zero; anything else fails.
bool parseInt(std::string_view text, int64_t* out);

// The member under the name, or nullptr.
const Value* Find(const Object& o, std::string_view name);
// The member under the exact name, else one whose name is equal without regard to letter case
// (Unicode simple folding); nullptr when there is none. Stored records are read this way.
const Value* FindFold(const Object& o, std::string_view name);
// The members of an ordered value as an object; a later duplicate name wins.
Object ToObject(const Ordered& o);

// The member names of one kind of stored record, for reading many records of that kind: Match
// finds the member of every name in one pass over the members instead of one search each. The
// names must outlive it.
class Names {
 public:
  explicit Names(std::vector<std::string_view> names);
  size_t size() const { return names_.size(); }
  // found[k] = FindFold(o, names[k]) for each of the size() names.
  void Match(const Object& o, const Value** found) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<size_t> byBytes_;  // indexes of names_ in ascending byte order of the names
  bool distinct_ = true;         // no two names are equal without regard to letter case
};

// Reads the members of a stored record over the record's start values: names are found with
// FindFold, a member that is absent or null keeps the start value, and a member of the wrong
// JSON type fails the read. The first failure is kept and later reads do nothing, so a record
// reader reads every field and then asks for status().
class Fields {
 public:
  explicit Fields(const Object& o) : o_(o) {}

  void read(std::string_view key, std::string& out);
  // A number written as a base-10 integer that fits 64 bits; a fraction, an exponent or an
  // out-of-range number fails, as does any other kind.
  void read(std::string_view key, int64_t& out);
  void read(std::string_view key, bool& out);
  // The same reads of a member the caller found under the key (nullptr when there is none).
  void read(std::string_view key, const Value* found, std::string& out);
  void read(std::string_view key, const Value* found, int64_t& out);
  void read(std::string_view key, const Value* found, bool& out);
  // The member when present and not null (any kind), nullptr otherwise.
  const Value* member(std::string_view key) const;
  // The member when it is a list (or an object); nullptr when absent or null; a member of
  // another kind fails the read and gives nullptr.
  const Array* list(std::string_view key);
  const Object* object(std::string_view key);

  // Records a failure of the caller's own (the first one stays).
  void fail(Error e);
  bool ok() const { return !err_.has_value(); }
  Status status() const;

 private:
  void mistyped(std::string_view key, std::string_view expected, std::string_view got = {});

  const Object& o_;
  std::optional<Error> err_;
};

struct EncodeOptions {
  std::string indent;       // empty: compact
  bool escapeHtml = false;  // write <, > and & as \u003c, \u003e, \u0026
};
// Writes the value; members of Object in byte order, of Ordered as given; numbers as written;
// no trailing line feed. Fails only for a value that is not valid JSON (a malformed Number).
Result<std::string> Encode(const Value& v, const EncodeOptions& opts = {});
inline Result<std::string> Encode(const Value& v, std::string_view indent) {
  return Encode(v, EncodeOptions{std::string(indent), false});
}

// The JSON text laid out again, one member or element a line, each level indented once more
// by indent, an empty object or array kept as "{}" or "[]", no line break at the end. Every
// token stays exactly as written (texts with their escapes, numbers with their digits, members
// in their order, repeated names too), so the result reads back to what the text reads to.
// Fails, as Decode does, on a text that is no single JSON value or nests deeper than 1000
// levels.
Result<std::string> Reindent(std::string_view text, std::string_view indent);

}  // namespace tw::ojson
