/*
 * Keeps an object's members sorted by name in one of two layouts: a single block read directly, or
 * a listing of pointers that covers block members and singly allocated ones. Bulk construction
 * fills the block; the first insertion or removal builds the listing, and the block is not resized
 * after that, so member addresses hold. Lookups and insertions share one binary search, whose
 * index serves both layouts.
 */
#include "ojson/object.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "ojson/access.h"
#include "ojson/value.h"

namespace tw::ojson {

// The members must already be sorted with no name repeated, as nothing is checked here. The object
// must have no listing, since its pointers would still refer to the old block.
void detail::Access::adopt(Object& o, std::vector<FixedMember>&& members) {
  o.block_ = std::move(members);
}

void Object::list() {
  if (listing_) return;
  listing_ = std::make_unique<Listing>();
  listing_->order.resize(block_.size());
  for (size_t i = 0; i < block_.size(); ++i) listing_->order[i] = &block_[i];
}

Object::Object(std::initializer_list<Member> members) {
  for (const Member& m : members) insert(m);
}

// Walking the other object in name order gives a sorted block, so the copy needs no listing and
// leaves behind slots emptied by removals.
Object::Object(const Object& other) {
  std::vector<FixedMember> copy;
  copy.reserve(other.size());
  for (const FixedMember& m : other) copy.push_back(m);
  detail::Access::adopt(*this, std::move(copy));
}

Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

Object& Object::operator=(const Object& other) {
  // The copy is complete before anything here is freed, so other may be nested inside this object.
  if (this != &other) *this = Object(other);
  return *this;
}

void Object::clear() {
  listing_.reset();
  block_.clear();
}

// With names a, c, e and the name d: c is below d, so lo becomes 2 and n 1; e is not, so n becomes
// 0 and the result is {2, false}.
std::pair<size_t, bool> Object::place(std::string_view name) const {
  size_t lo = 0, n = size();
  while (n > 0) {
    size_t half = n / 2;
    if (std::string_view(memberAt(lo + half).first) < name) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return {lo, lo < size() && memberAt(lo).first == name};
}

Object::const_iterator Object::lower_bound(std::string_view name) const {
  return begin() + static_cast<ptrdiff_t>(place(name).first);
}

Object::iterator Object::lower_bound(std::string_view name) {
  return begin() + static_cast<ptrdiff_t>(place(name).first);
}

Object::const_iterator Object::find(std::string_view name) const {
  auto [at, found] = place(name);
  return found ? begin() + static_cast<ptrdiff_t>(at) : end();
}

Object::iterator Object::find(std::string_view name) {
  auto [at, found] = place(name);
  return found ? begin() + static_cast<ptrdiff_t>(at) : end();
}

const Value& Object::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("ojson::Object::at");
  return it->second;
}

Value& Object::at(std::string_view name) {
  return const_cast<Value&>(std::as_const(*this).at(name));
}

std::pair<Object::iterator, bool> Object::insert(Member m) {
  auto [at, found] = place(m.first);
  if (found) return {begin() + static_cast<ptrdiff_t>(at), false};
  return {add(at, std::make_unique<FixedMember>(std::move(m.first), std::move(m.second))), true};
}

Object::iterator Object::add(size_t at, std::unique_ptr<FixedMember> m) {
  list();
  // The index must come from place() with no change since, or the order breaks.
  listing_->order.insert(listing_->order.begin() + static_cast<ptrdiff_t>(at), m.get());
  listing_->added.push_back(std::move(m));
  return begin() + static_cast<ptrdiff_t>(at);
}

void Object::release(FixedMember* m) {
  if (!block_.empty() && m >= block_.data() && m < block_.data() + block_.size()) {
    // The block stays whole; only what the member holds goes. Made anew, as its name is fixed.
    std::destroy_at(m);
    std::construct_at(m);
    return;
  }
  std::vector<std::unique_ptr<FixedMember>>& added = listing_->added;
  auto it = std::find_if(added.begin(), added.end(), [&](const auto& p) { return p.get() == m; });
  if (it == added.end()) return;
  // The added members are in no particular order, so swapping with the last avoids shifting the
  // rest.
  std::swap(*it, added.back());
  added.pop_back();
}

Object::iterator Object::erase(const_iterator first, const_iterator last) {
  // Positions are taken before list(), which may switch begin() from the block to the listing and
  // make the given iterators incomparable with it.
  const ptrdiff_t from = first - begin();
  const ptrdiff_t to = last - begin();
  list();
  std::vector<FixedMember*>& order = listing_->order;
  for (ptrdiff_t i = from; i < to; ++i) release(order[static_cast<size_t>(i)]);
  order.erase(order.begin() + from, order.begin() + to);
  return begin() + from;
}

size_t Object::erase(std::string_view name) {
  auto it = find(name);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

bool operator==(const Object& a, const Object& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
Object ToObject(const Ordered& o) {
  // take() moves members out of the range it is given, so it works on a copy.
  Ordered copy = o;
  Object out;
  detail::MemberOrder().take(copy.data(), copy.data() + copy.size(), out);
  return out;
}

}  // namespace tw::ojson
