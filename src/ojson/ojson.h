// A JSON tree that keeps numbers exactly as written, with readers that never throw and writers
// that give sorted (or, for records with a fixed member order, ordered) output.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace tw::ojson {

class Value;
class Object;
using Member = std::pair<std::string, Value>;

namespace detail {
// The decoder's way in: it makes values in place and objects from members it has put in order.
struct Access;
}  // namespace detail

// An iterator over the members of an Object, in byte order of their names: through the
// object's list of members in order, or straight over its block while that is all it has.
template <class M>  // Member or const Member
class MemberIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = M*;
  using reference = M&;

  MemberIterator() = default;
  template <class N>
  requires(std::is_const_v<M> && !std::is_const_v<N>) MemberIterator(MemberIterator<N> other)
      : listed_(other.listed_), direct_(other.direct_) {}

  reference operator*() const { return *operator->(); }
  pointer operator->() const { return listed_ ? *listed_ : direct_; }
  reference operator[](difference_type n) const { return *(*this + n); }
  MemberIterator& operator+=(difference_type n) {
    if (listed_) {
      listed_ += n;
    } else {
      direct_ += n;
    }
    return *this;
  }
  MemberIterator& operator-=(difference_type n) { return *this += -n; }
  MemberIterator& operator++() { return *this += 1; }
  MemberIterator& operator--() { return *this += -1; }
  MemberIterator operator++(int) {
    MemberIterator was = *this;
    ++*this;
    return was;
  }
  MemberIterator operator--(int) {
    MemberIterator was = *this;
    --*this;
    return was;
  }
  friend MemberIterator operator+(MemberIterator i, difference_type n) { return i += n; }
  friend MemberIterator operator+(difference_type n, MemberIterator i) { return i += n; }
  friend MemberIterator operator-(MemberIterator i, difference_type n) { return i -= n; }
  friend difference_type operator-(MemberIterator a, MemberIterator b) {
    return a.listed_ ? a.listed_ - b.listed_ : a.direct_ - b.direct_;
  }
  friend bool operator==(MemberIterator a, MemberIterator b) {
    return a.listed_ == b.listed_ && a.direct_ == b.direct_;
  }
  friend auto operator<=>(MemberIterator a, MemberIterator b) {
    return a.listed_ ? a.listed_ <=> b.listed_ : a.direct_ <=> b.direct_;
  }

 private:
  template <class>
  friend class MemberIterator;
  friend class Object;
  explicit MemberIterator(Member* const* listed) : listed_(listed) {}
  explicit MemberIterator(M* direct) : direct_(direct) {}

  Member* const* listed_ = nullptr;
  M* direct_ = nullptr;  // of the dependent type, so that its arithmetic waits for Value whole
};

// Members in ascending byte order of their names, one member a name; what Decode produces. Used
// like a std::map: a member stays where it is while it is in the object, so references and
// pointers to members stay good while other members come and go. Lookups are binary searches
// over a list of the members in order; a decoded or copied object keeps all its members in one
// block, so it costs two allocations instead of one for each member. Unlike a map's, iterators
// do not survive adding or removing a member. Renaming a member breaks the order: don't.
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = Member;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Member&;
  using const_reference = const Member&;
  using iterator = MemberIterator<Member>;
  using const_iterator = MemberIterator<const Member>;

  Object() = default;
  // As a map is built from a list: the first of a repeated name stays.
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;
  bool empty() const { return size() == 0; }
  void clear();

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  bool contains(std::string_view name) const { return place(name).second; }
  // The first member whose name is not below the name.
  iterator lower_bound(std::string_view name);
  const_iterator lower_bound(std::string_view name) const;
  // Throws std::out_of_range when there is no such member, as a map does.
  Value& at(std::string_view name);
  const Value& at(std::string_view name) const;

  // The member under the name, added as null when there is none.
  template <class K>
  requires std::convertible_to<K, std::string_view> Value& operator[](K&& name);
  // Adds the member unless one of its name is there; the iterator is at the member of the name.
  std::pair<iterator, bool> insert(Member m);
  template <class K, class... Args>
  requires std::convertible_to<K, std::string_view> std::pair<iterator, bool> try_emplace(
      K&& name, Args&&... args);
  template <class K, class... Args>
  requires std::convertible_to<K, std::string_view> std::pair<iterator, bool> emplace(
      K&& name, Args&&... args);
  // Adds the member, or replaces the value of the one of its name.
  template <class K, class V>
  requires std::convertible_to<K, std::string_view> std::pair<iterator, bool> insert_or_assign(
      K&& name, V&& value);

  iterator erase(iterator at);
  iterator erase(const_iterator at);
  iterator erase(const_iterator first, const_iterator last);
  size_t erase(std::string_view name);

  friend bool operator==(const Object& a, const Object& b);
  template <class Pred>
  friend size_t erase_if(Object& o, Pred pred);

 private:
  friend struct detail::Access;
  iterator iteratorAt(size_t i);
  const Member& memberAt(size_t i) const;
  // Before the first change of which members there are: the listing takes the block's members.
  void list();
  // Where a member of the name is, or would go; whether it is there.
  std::pair<size_t, bool> place(std::string_view name) const;
  // Adds the member at the place.
  iterator add(size_t at, std::unique_ptr<Member> m);
  // Frees what the member holds; it is no longer in the listing's order.
  void release(Member* m);

  std::vector<Member> block_;  // members made together; never resized while they are in use
  // Kept apart so that an object, and so every value, stays small.
  struct Listing {
    std::vector<std::unique_ptr<Member>> added;  // members added one at a time
    std::vector<Member*> order;                  // every member, in byte order of its name
  };
  std::unique_ptr<Listing> listing_;  // none: the members are the block's, all in order
};

// Members in the order given; for records whose JSON form fixes the member order.
using Ordered = std::vector<Member>;
using Array = std::vector<Value>;

// A number kept as its written text ("1.50", "18446744073709551616").
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

enum class Kind { Null, Bool, Number, String, Array, Object, Ordered };

class Value {
 public:
  Value() noexcept {}  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : kind_(Kind::Bool), b_(b) {}
  Value(Number n) : kind_(Kind::Number), n_(std::move(n)) {}
  Value(int v) : Value(Number{std::to_string(v)}) {}
  Value(int64_t v) : Value(Number{std::to_string(v)}) {}
  Value(uint64_t v) : Value(Number{std::to_string(v)}) {}
  Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), s_(s) {}
  Value(const char* s) : kind_(Kind::String), s_(s) {}
  Value(Array a) : kind_(Kind::Array), a_(std::move(a)) {}
  Value(Object o) : kind_(Kind::Object), o_(std::move(o)) {}
  Value(Ordered o) : kind_(Kind::Ordered), ord_(std::move(o)) {}
  Value(const Value& other) { make(other); }
  // The value moved from is null afterwards.
  Value(Value&& other) noexcept { take(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    if (kind_ == Kind::Null || kind_ == Kind::Bool) {
      take(other);
    } else {  // taken out first: the other may be held inside this value
      Value held(std::move(other));
      reset();
      take(held);
    }
    return *this;
  }
  ~Value() { reset(); }

  Kind kind() const { return kind_; }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isOrdered() const { return kind() == Kind::Ordered; }

  // Accessors for the matching kind only; another kind throws std::bad_variant_access.
  bool asBool() const { return (expect(Kind::Bool), b_); }
  const Number& asNumber() const { return (expect(Kind::Number), n_); }
  const std::string& asString() const { return (expect(Kind::String), s_); }
  std::string& asString() { return (expect(Kind::String), s_); }
  const Array& asArray() const { return (expect(Kind::Array), a_); }
  Array& asArray() { return (expect(Kind::Array), a_); }
  const Object& asObject() const { return (expect(Kind::Object), o_); }
  Object& asObject() { return (expect(Kind::Object), o_); }
  const Ordered& asOrdered() const { return (expect(Kind::Ordered), ord_); }
  Ordered& asOrdered() { return (expect(Kind::Ordered), ord_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::Access;
  template <class T>
  static constexpr Kind kindOf() {
    constexpr Kind kinds[] = {Kind::Bool,  Kind::Number, Kind::String,
                              Kind::Array, Kind::Object, Kind::Ordered};
    constexpr size_t at = std::is_same_v<T, bool>          ? 0
                          : std::is_same_v<T, Number>      ? 1
                          : std::is_same_v<T, std::string> ? 2
                          : std::is_same_v<T, Array>       ? 3
                          : std::is_same_v<T, Object>      ? 4
                                                           : 5;
    static_assert(at < 5 || std::is_same_v<T, Ordered>);
    return kinds[at];
  }
  void expect(Kind k) const {
    if (kind_ != k) throw std::bad_variant_access();
  }
  // Back to null. Inline, with a switch rather than a variant's table of calls: a tree is mostly
  // made and freed value by value.
  void reset() noexcept {
    switch (kind_) {
      case Kind::Null:
      case Kind::Bool:
        break;
      case Kind::Number:
        std::destroy_at(&n_);
        break;
      case Kind::String:
        std::destroy_at(&s_);
        break;
      case Kind::Array:
        std::destroy_at(&a_);
        break;
      case Kind::Object:
        std::destroy_at(&o_);
        break;
      case Kind::Ordered:
        std::destroy_at(&ord_);
        break;
    }
    kind_ = Kind::Null;
  }
  // This null value becomes a copy of the other (V const&) or takes what it holds (V&&).
  template <class V>
  void make(V&& other) {
    switch (other.kind_) {
      case Kind::Null:
        break;
      case Kind::Bool:
        b_ = other.b_;
        break;
      case Kind::Number:
        std::construct_at(&n_, std::forward<V>(other).n_);
        break;
      case Kind::String:
        std::construct_at(&s_, std::forward<V>(other).s_);
        break;
      case Kind::Array:
        std::construct_at(&a_, std::forward<V>(other).a_);
        break;
      case Kind::Object:
        std::construct_at(&o_, std::forward<V>(other).o_);
        break;
      case Kind::Ordered:
        std::construct_at(&ord_, std::forward<V>(other).ord_);
        break;
    }
    kind_ = other.kind_;
  }
  // This null value takes what the other holds; the other is left null.
  void take(Value& other) noexcept {
    make(std::move(other));
    // The moved-from members still need their destructors; reset runs them and leaves it null.
    other.reset();  // NOLINT(bugprone-use-after-move)
  }

  Kind kind_ = Kind::Null;
  union {
    bool b_;
    Number n_;
    std::string s_;
    Array a_;
    Object o_;
    Ordered ord_;
  };
};

// ---- Object's templates, defined here because they need Value whole.

template <class K, class... Args>
requires std::convertible_to<K, std::string_view> std::pair<Object::iterator, bool>
Object::try_emplace(K&& name, Args&&... args) {
  auto [at, found] = place(name);
  if (found) return {begin() + static_cast<ptrdiff_t>(at), false};
  // Made before it is placed, so a value taken from this object's own members is read whole.
  auto m = std::make_unique<Member>(std::piecewise_construct,
                                    std::forward_as_tuple(std::forward<K>(name)),
                                    std::forward_as_tuple(std::forward<Args>(args)...));
  return {add(at, std::move(m)), true};
}
template <class K, class... Args>
requires std::convertible_to<K, std::string_view> std::pair<Object::iterator, bool> Object::emplace(
    K&& name, Args&&... args) {
  return try_emplace(std::forward<K>(name), std::forward<Args>(args)...);
}
template <class K>
requires std::convertible_to<K, std::string_view> Value& Object::operator[](K&& name) {
  return try_emplace(std::forward<K>(name)).first->second;
}
template <class K, class V>
requires std::convertible_to<K, std::string_view> std::pair<Object::iterator, bool>
Object::insert_or_assign(K&& name, V&& value) {
  auto [at, found] = place(name);
  if (!found) return try_emplace(std::forward<K>(name), std::forward<V>(value));
  Value& v = const_cast<Member&>(memberAt(at)).second;
  v = std::forward<V>(value);
  return {begin() + static_cast<ptrdiff_t>(at), false};
}
inline Object::iterator Object::iteratorAt(size_t i) {
  return listing_ ? iterator(listing_->order.data() + i) : iterator(block_.data() + i);
}
inline const Member& Object::memberAt(size_t i) const {
  return listing_ ? *listing_->order[i] : block_[i];
}
inline size_t Object::size() const {
  return listing_ ? listing_->order.size() : block_.size();
}
inline Object::iterator Object::begin() {
  return iteratorAt(0);
}
inline Object::iterator Object::end() {
  return iteratorAt(size());
}
inline Object::const_iterator Object::begin() const {
  return const_cast<Object*>(this)->iteratorAt(0);
}
inline Object::const_iterator Object::end() const {
  return const_cast<Object*>(this)->iteratorAt(size());
}
inline Object::iterator Object::erase(iterator at) {
  return erase(const_iterator(at));
}
inline Object::iterator Object::erase(const_iterator at) {
  return erase(at, at + 1);
}
struct detail::Access {
  // The value made anew as a T.
  template <class T, class... Args>
  static T& emplace(Value& v, Args&&... args) {
    v.reset();
    T* at = slot<T>(v);
    std::construct_at(at, std::forward<Args>(args)...);
    v.kind_ = Value::kindOf<T>();
    return *at;
  }
  template <class T>
  static T* slot(Value& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return &v.b_;
    } else if constexpr (std::is_same_v<T, Number>) {
      return &v.n_;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return &v.s_;
    } else if constexpr (std::is_same_v<T, Array>) {
      return &v.a_;
    } else if constexpr (std::is_same_v<T, Object>) {
      return &v.o_;
    } else {
      return &v.ord_;
    }
  }
  // Makes the empty object the object of the members, which are in byte order of their names,
  // no name twice.
  static void adopt(Object& o, std::vector<Member>&& members);
};

// Removes the members for which pred is true, as std::erase_if does for a map; gives how many.
template <class Pred>
size_t erase_if(Object& o, Pred pred) {
  o.list();
  std::vector<Member*>& order = o.listing_->order;
  const size_t before = order.size();
  std::erase_if(order, [&](Member* m) {
    if (!pred(std::as_const(*m))) return false;
    o.release(m);
    return true;
  });
  return before - order.size();
}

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
// Whether Encode writes the text as it stands between its quotes: nothing in it to escape.
bool WrittenAsItStands(std::string_view text, const EncodeOptions& opts);

// The JSON text laid out again, one member or element a line, each level indented once more
// by indent, an empty object or array kept as "{}" or "[]", no line break at the end. Every
// token stays exactly as written (texts with their escapes, numbers with their digits, members
// in their order, repeated names too), so the result reads back to what the text reads to.
// Fails, as Decode does, on a text that is no single JSON value or nests deeper than 1000
// levels.
Result<std::string> Reindent(std::string_view text, std::string_view indent);

}  // namespace tw::ojson
