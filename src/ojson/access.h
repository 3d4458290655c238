// The decoder's way into values and objects: values made in place, objects made from members
// put in order. Not for use outside ojson.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ojson/bytes.h"
#include "ojson/value.h"

namespace tw::ojson {

struct detail::Access {
  // The value, which is null and so holds nothing to free, made a T.
  template <class T, class... Args>
  static T& make(Value& v, Args&&... args) {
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
  static void adopt(Object& o, std::vector<FixedMember>&& members);
};

namespace detail {

// Puts the members of a decoded object in byte order of their names, the last of a repeated
// name kept. The objects of a text are mostly records of a few kinds, each kind with its names
// in one order, so the order found for a list of names is kept for the next object with the
// same list.
class MemberOrder {
  struct Known;

 public:
  // A guess at the names of an object being read, from a list of names seen before with the
  // same first name: the text's names are compared with the guessed ones as they come, which
  // reads them without a scan and, when every one came as guessed, puts the object in order
  // without a search.
  class Guess {
   public:
    // The k-th name as a text without escapes writes it, quotes included; empty when there is
    // no guess, no such name, or the list was replaced since.
    std::string_view quoted(size_t k) const {
      if (!known_ || known_->made != made_ || k >= known_->quoted.size()) return {};
      return known_->quoted[k];
    }
    // A name came otherwise than guessed.
    void miss() { known_ = nullptr; }
    // How many members the guess can place straight into an object's block: all its names
    // when no name repeats among them, else none.
    size_t placeable() const { return known_ && known_->made == made_ ? known_->places.size() : 0; }
    // The place in byte order of the k-th name, once quoted(k) was read.
    uint32_t place(size_t k) const { return known_->places[k]; }
    // The members of an object with the guessed names, in byte order, each null; when
    // placeable().
    std::vector<FixedMember> block() const {
      std::vector<FixedMember> out;
      out.reserve(known_->order.size());
      for (uint32_t i : known_->order)
        out.emplace_back(std::piecewise_construct, std::forward_as_tuple(known_->names[i]),
                         std::forward_as_tuple());
      return out;
    }

   private:
    friend class MemberOrder;
    const Known* known_ = nullptr;
    uint64_t made_ = 0;
  };

  // The guess for an object whose first name, read from its text, is this one.
  Guess guess(std::string_view first) const {
    Guess g;
    for (const Known& k : known_) {
      if (!k.names.empty() && sameBytes(k.names[0], first)) {
        g.known_ = &k;
        g.made_ = k.made;
        break;
      }
    }
    return g;
  }

  // Objects of one kind may differ in a name or two (a member left out while empty), so a guess
  // that missed goes over, where it can, to another list seen before that starts with the same
  // k names: one whose k-th name is written at the start of `text`, or one of just k names.
  bool followName(Guess& g, size_t k, std::string_view text) const {
    return follow(g, k, [&](const Known& c) {
      if (k >= c.quoted.size()) return false;
      const std::string& q = c.quoted[k];
      return !q.empty() && text.size() >= q.size() && sameBytes(text.data(), q.data(), q.size());
    });
  }
  bool followEnd(Guess& g, size_t k) const {
    return follow(g, k, [&](const Known& c) { return c.names.size() == k; });
  }

  // Moves the members out into the object, which is empty. The guess, when every name came
  // as it guessed, gives the order.
  void take(Member* first, Member* last, Object& into) { take(first, last, into, Guess()); }
  void take(Member* first, Member* last, Object& into, const Guess& guessed) {
    std::vector<FixedMember> out;
    auto put = [&](Member& m) { out.emplace_back(std::move(m.first), std::move(m.second)); };
    const size_t n = static_cast<size_t>(last - first);
    if (const Known* k = guessed.known_; k && k->made == guessed.made_ && k->names.size() == n) {
      out.reserve(k->order.size());
      for (uint32_t i : k->order) put(first[i]);
    } else if (inOrder(first, last)) {
      out.reserve(static_cast<size_t>(last - first));
      for (Member* m = first; m < last; ++m) put(*m);
    } else {
      const std::vector<uint32_t>& order = orderOf(first, static_cast<size_t>(last - first));
      out.reserve(order.size());
      for (uint32_t k : order) put(first[k]);
    }
    detail::Access::adopt(into, std::move(out));
  }

 private:
  struct Known {
    std::vector<std::string> names;   // as they came
    std::vector<std::string> quoted;  // each as written without escapes; empty if it needs one
    std::vector<uint32_t> order;      // the positions to take, in byte order of their names
    std::vector<uint32_t> places;     // where each position goes; empty when a name repeats
    uint64_t made = 0;                // when the names were put here
  };

  template <class Goes>
  bool follow(Guess& g, size_t k, Goes goes) const {
    const Known* was = g.known_;
    if (!was || was->made != g.made_) return false;
    for (const Known& c : known_) {
      if (&c == was || c.names.size() < k || !goes(c)) continue;
      size_t i = 0;
      while (i < k && sameBytes(c.names[i], was->names[i])) ++i;
      if (i < k) continue;
      g.known_ = &c;
      g.made_ = c.made;
      return true;
    }
    return false;
  }

  // The name as a text writes it when it needs no escape; empty otherwise.
  static std::string quote(const std::string& name) {
    for (char c : name) {
      if (byteClass(c) == kStop) return {};
    }
    return '"' + name + '"';
  }

  static bool inOrder(const Member* first, const Member* last) {
    for (const Member* p = first + 1; p < last; ++p) {
      if (!(p[-1].first < p->first)) return false;
    }
    return true;
  }

  static bool sameNames(const Known& k, const Member* m, size_t n) {
    if (k.names.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (!sameBytes(k.names[i], m[i].first)) return false;
    }
    return true;
  }

  const std::vector<uint32_t>& orderOf(const Member* m, size_t n) {
    for (const Known& k : known_) {
      if (sameNames(k, m, n)) return k.order;
    }
    Known& k = known_[next_++ % known_.size()];
    k.names.clear();
    k.quoted.clear();
    k.made = ++made_;
    for (size_t i = 0; i < n; ++i) {
      k.names.push_back(m[i].first);
      k.quoted.push_back(quote(m[i].first));
    }
    std::vector<uint32_t> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = static_cast<uint32_t>(i);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](uint32_t a, uint32_t b) { return m[a].first < m[b].first; });
    // Of a run of one name, the last in the text wins: stable sorting leaves it last.
    k.order.clear();
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && m[sorted[i]].first == m[sorted[i + 1]].first) continue;
      k.order.push_back(sorted[i]);
    }
    k.places.clear();
    if (k.order.size() == n) {
      k.places.resize(n);
      for (size_t i = 0; i < n; ++i) k.places[k.order[i]] = static_cast<uint32_t>(i);
    }
    return k.order;
  }

  std::array<Known, 4> known_;
  size_t next_ = 0;
  uint64_t made_ = 0;
};

}  // namespace detail
}  // namespace tw::ojson
