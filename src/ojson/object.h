// The object container: a JSON object's members, one a name, in byte order of their names.
//   MemberIterator      random access over the members, their names read-only
//   Object              the container, used like a std::map
//   erase_if            removes the members a predicate picks
// Value is declared here and defined in ojson/value.h, which defines Object's inline members
// too (they need Value whole); include that one, or ojson/ojson.h.
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tw::ojson {

class Value;
class Object;
// A member as it is given or as an ordered value holds it.
using Member = std::pair<std::string, Value>;
// A member as an Object holds it: its name cannot change while it is in the object, since the
// object's order, and so every lookup, rests on it.
using FixedMember = std::pair<const std::string, Value>;

namespace detail {
// The decoder's way in: it makes values in place and objects from members it has put in order.
struct Access;
}  // namespace detail

// An iterator over the members of an Object, in byte order of their names: through the
// object's list of members in order, or straight over its block while that is all it has.
template <class M>  // FixedMember or const FixedMember
class MemberIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = FixedMember;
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
  explicit MemberIterator(FixedMember* const* listed) : listed_(listed) {}
  explicit MemberIterator(M* direct) : direct_(direct) {}

  FixedMember* const* listed_ = nullptr;
  M* direct_ = nullptr;  // of the dependent type, so that its arithmetic waits for Value whole
};

// Members in ascending byte order of their names, one member a name; what Decode produces. Used
// like a std::map: a member stays where it is while it is in the object, so references and
// pointers to members stay good while other members come and go. Lookups are binary searches
// over a list of the members in order; a decoded or copied object keeps all its members in one
// block, so it costs two allocations instead of one for each member. Unlike a map's, iterators
// do not survive adding or removing a member. As in a map, names are read-only through the
// iterators.
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = FixedMember;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = FixedMember&;
  using const_reference = const FixedMember&;
  using iterator = MemberIterator<FixedMember>;
  using const_iterator = MemberIterator<const FixedMember>;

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
  const FixedMember& memberAt(size_t i) const;
  // Before the first change of which members there are: the listing takes the block's members.
  void list();
  // Where a member of the name is, or would go; whether it is there.
  std::pair<size_t, bool> place(std::string_view name) const;
  // Adds the member at the place.
  iterator add(size_t at, std::unique_ptr<FixedMember> m);
  // Frees what the member holds; it is no longer in the listing's order.
  void release(FixedMember* m);

  std::vector<FixedMember> block_;  // members made together; never resized while they are in use
  // Kept apart so that an object, and so every value, stays small.
  struct Listing {
    std::vector<std::unique_ptr<FixedMember>> added;  // members added one at a time
    std::vector<FixedMember*> order;                  // every member, in byte order of its name
  };
  std::unique_ptr<Listing> listing_;  // none: the members are the block's, all in order
};

}  // namespace tw::ojson
