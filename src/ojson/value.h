// A JSON value that keeps numbers exactly as written.
//   Number      a number as its written text
//   Kind        what a value is
//   Array, Ordered   lists of values, and of members in the order given
//   Encoded     a value kept as the text the writer made of it
//   Value       one JSON value: null, a flag, a number, a text, an array, an object or an
//               ordered object
//   ToObject    the members of an ordered value as an object
// Object's inline members close the file: they need Value whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ojson/object.h"

namespace tw::ojson {

// Members in the order given; for records whose JSON form fixes the member order.
using Ordered = std::vector<Member>;
using Array = std::vector<Value>;

// A number kept as its written text ("1.50", "18446744073709551616").
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

class StreamText;

// A value kept as the compact JSON text the writer made of it, for a large payload that is
// written out whole and never read: the text of a table of thousands of records is a fraction
// of its tree. Only the writer makes one (StreamText), so the text is always one valid
// value.
class Encoded {
 public:
  const std::string& text() const { return text_; }
  bool operator==(const Encoded&) const = default;

 private:
  friend class StreamText;
  explicit Encoded(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

enum class Kind { Null, Bool, Number, String, Array, Object, Ordered, Encoded };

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
  Value(Encoded e) : kind_(Kind::Encoded), enc_(std::move(e)) {}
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
  bool isEncoded() const { return kind() == Kind::Encoded; }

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
  const Encoded& asEncoded() const { return (expect(Kind::Encoded), enc_); }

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
      case Kind::Encoded:
        std::destroy_at(&enc_);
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
      case Kind::Encoded:
        std::construct_at(&enc_, std::forward<V>(other).enc_);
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
    Encoded enc_;
  };
};

// ---- Object's inline members and templates, here because they need Value whole.

template <class K, class... Args>
requires std::convertible_to<K, std::string_view> std::pair<Object::iterator, bool>
Object::try_emplace(K&& name, Args&&... args) {
  auto [at, found] = place(name);
  if (found) return {begin() + static_cast<ptrdiff_t>(at), false};
  // Made before it is placed, so a value taken from this object's own members is read whole.
  auto m = std::make_unique<FixedMember>(std::piecewise_construct,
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
  Value& v = const_cast<FixedMember&>(memberAt(at)).second;
  v = std::forward<V>(value);
  return {begin() + static_cast<ptrdiff_t>(at), false};
}
inline Object::iterator Object::iteratorAt(size_t i) {
  return listing_ ? iterator(listing_->order.data() + i) : iterator(block_.data() + i);
}
inline const FixedMember& Object::memberAt(size_t i) const {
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

// Removes the members for which pred is true, as std::erase_if does for a map; gives how many.
template <class Pred>
size_t erase_if(Object& o, Pred pred) {
  o.list();
  std::vector<FixedMember*>& order = o.listing_->order;
  const size_t before = order.size();
  std::erase_if(order, [&](FixedMember* m) {
    if (!pred(std::as_const(*m))) return false;
    o.release(m);
    return true;
  });
  return before - order.size();
}

// The members of an ordered value as an object; a later duplicate name wins.
Object ToObject(const Ordered& o);

}  // namespace tw::ojson
