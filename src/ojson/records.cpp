/*
 * Fills typed records from JSON trees. Names pairs a fixed list of names with an object's members,
 * by exact bytes first and by folded name for the rest. Fields reads single members into typed
 * outputs and keeps the first error, after which its reads do nothing, so a caller can read
 * everything and check status() once. A missing or null member is no error and leaves the output
 * as it was. The free functions build lists and maps on top of Fields.
 */
#include "ojson/records.h"

#include <algorithm>

#include "ojson/texts.h"
#include "util/text.h"

namespace tw::ojson {

// Sorts indexes rather than the names, so results refer to positions in the caller's list: names
// b, a give byBytes_ 1, 0. The names are views, so their characters must outlive this object.
Names::Names(std::vector<std::string_view> names) : names_(std::move(names)) {
  byBytes_.resize(names_.size());
  for (size_t k = 0; k < byBytes_.size(); ++k) byBytes_[k] = k;
  std::sort(byBytes_.begin(), byBytes_.end(),
            [&](size_t a, size_t b) { return names_[a] < names_[b]; });
  for (size_t k = 0; k < names_.size(); ++k) {
    quoted_.push_back('"' + std::string(names_[k]) + '"');
    byFolded_.emplace_back(FoldName(names_[k]), k);
  }
  // Pairs sort by folded name, then index, so equal folds end up side by side with the lowest
  // index first; Fold() therefore returns the earliest of them.
  std::sort(byFolded_.begin(), byFolded_.end());
  for (size_t k = 1; k < byFolded_.size(); ++k) {
    if (byFolded_[k - 1].first == byFolded_[k].first) distinct_ = false;
  }
}

size_t Names::Exact(std::string_view key) const {
  auto it = std::lower_bound(byBytes_.begin(), byBytes_.end(), key,
                             [&](size_t k, std::string_view name) { return names_[k] < name; });
  return it != byBytes_.end() && names_[*it] == key ? *it : std::string::npos;
}

// The folded key is left in the caller's buffer, which can be reused from one call to the next.
size_t Names::Fold(std::string_view key, std::string& folded) const {
  FoldName(key, folded);
  auto it = std::lower_bound(byFolded_.begin(), byFolded_.end(), folded,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  return it != byFolded_.end() && it->first == folded ? it->second : std::string::npos;
}

// found needs one slot per name, in list order, and gets pointers into o, which must stay alive
// and unchanged while they are used. With members a, c and names c, b, the merge passes a, then b,
// then sets found[0] to c; one exact match out of two members sends b on to the folded search.
void Names::Match(const Object& o, const Value** found) const {
  std::fill(found, found + names_.size(), nullptr);
  // Both sides are in byte order, so the exact matches come out of one merge.
  size_t exact = 0;
  auto member = o.begin();
  for (size_t k = 0; k < byBytes_.size() && member != o.end();) {
    int order = member->first.compare(names_[byBytes_[k]]);
    if (order < 0) {
      ++member;
    } else if (order > 0) {
      ++k;
    } else {
      found[byBytes_[k]] = &member->second;
      ++exact;
      ++member;
      ++k;
    }
  }
  // With every member taken by its exact name, no other name can match one of them.
  if (exact == o.size() && distinct_) return;
  // One member may serve several names that fold alike, which is why the shortcut above also needs
  // distinct_.
  for (size_t k = 0; k < names_.size(); ++k) {
    if (!found[k]) found[k] = FindFold(o, names_[k]);
  }
}

const Value* Fields::member(std::string_view key) const {
  const Value* v = FindFold(o_, key);
  // A null member counts as missing.
  return v && !v->isNull() ? v : nullptr;
}

void Fields::fail(Error e) {
  // Later errors are dropped, so status() reports the first one.
  if (!err_) err_ = std::move(e);
}

Status Fields::status() const {
  if (err_) return *err_;
  return {};
}

void Fields::mistyped(std::string_view key, std::string_view expected, std::string_view got) {
  std::string text = texts::mistyped(key, expected);
  if (!got.empty()) text += texts::mistypedGot(got);
  fail(Error(std::move(text)));
}

void Fields::read(std::string_view key, std::string& out) {
  if (ok()) read(key, member(key), out);
}

void Fields::read(std::string_view key, int64_t& out) {
  if (ok()) read(key, member(key), out);
}

void Fields::read(std::string_view key, bool& out) {
  if (ok()) read(key, member(key), out);
}

void Fields::read(std::string_view key, const Value* v, std::string& out) {
  // v may come straight from Names::Match, which does not filter nulls as member() does, so both
  // cases are checked here. key then serves only the error text.
  if (!ok() || !v || v->isNull()) return;
  if (!v->isString()) return mistyped(key, texts::kWantText);
  out = v->asString();
}

void Fields::read(std::string_view key, const Value* v, int64_t& out) {
  if (!ok() || !v || v->isNull()) return;
  if (!v->isNumber()) return mistyped(key, texts::kWantInteger);
  // Parsed into a local so that out keeps its value when the number is refused.
  int64_t i = 0;
  if (!parseInt64(v->asNumber().text, &i))
    return mistyped(key, texts::kWantInteger, v->asNumber().text);
  out = i;
}

void Fields::read(std::string_view key, const Value* v, bool& out) {
  if (!ok() || !v || v->isNull()) return;
  if (!v->isBool()) return mistyped(key, texts::kWantBool);
  out = v->asBool();
}

const Array* Fields::list(std::string_view key) {
  return ok() ? list(key, member(key)) : nullptr;
}

// A null result means missing, null, mistyped or an earlier error; only ok() separates the
// harmless cases from the failed ones. The pointer refers into v.
const Array* Fields::list(std::string_view key, const Value* v) {
  if (!ok() || !v || v->isNull()) return nullptr;
  if (!v->isArray()) {
    mistyped(key, texts::kWantList);
    return nullptr;
  }
  return &v->asArray();
}

const Object* Fields::object(std::string_view key) {
  return ok() ? object(key, member(key)) : nullptr;
}

const Object* Fields::object(std::string_view key, const Value* v) {
  if (!ok() || !v || v->isNull()) return nullptr;
  if (!v->isObject()) {
    mistyped(key, texts::kWantObject);
    return nullptr;
  }
  return &v->asObject();
}

// Unlike object(), this also takes an ordered object, and hands back the Value itself because the
// two kinds have different containers; recordOf() turns either into an Object.
const Value* Fields::record(std::string_view key, const Value* v) {
  if (!ok() || !v || v->isNull()) return nullptr;
  if (!v->isObject() && !v->isOrdered()) {
    mistyped(key, texts::kWantObject);
    return nullptr;
  }
  return v;
}

Result<Object> recordOf(const Value& v) {
  if (v.isObject()) return v.asObject();
  if (v.isOrdered()) return ToObject(v.asOrdered());
  // Null reads as a record with no members, not as an error.
  if (v.isNull()) return Object{};
  return Error(texts::kNotObject);
}

void readTexts(Fields& in, std::string_view key, std::vector<std::string>& out) {
  readTexts(in, key, in.ok() ? in.member(key) : nullptr, out);
}

void readTexts(Fields& in, std::string_view key, const Value* found,
               std::vector<std::string>& out) {
  const Array* list = in.list(key, found);
  if (!list) return;
  // Collected aside so that a bad element leaves out untouched. On success the old contents are
  // replaced, so an empty list empties out.
  std::vector<std::string> items;
  items.reserve(list->size());
  for (const auto& v : *list) {
    if (!v.isString() && !v.isNull()) {
      in.fail(Error(texts::mistyped(key, texts::kWantTextList)));
      return;
    }
    // A null element keeps its place as an empty text: ["a", null] gives two items.
    items.push_back(v.isString() ? v.asString() : std::string());
  }
  out = std::move(items);
}

void readTextMap(Fields& in, std::string_view key, std::map<std::string, std::string>& out) {
  readTextMap(in, key, in.ok() ? in.member(key) : nullptr, out);
}

void readTextMap(Fields& in, std::string_view key, const Value* found,
                 std::map<std::string, std::string>& out) {
  const Object* map = in.object(key, found);
  if (!map) return;
  std::map<std::string, std::string> items;
  for (const auto& [name, v] : *map) {
    if (!v.isString() && !v.isNull()) {
      in.fail(Error(texts::mistyped(key, texts::kWantTextMap)));
      return;
    }
    items[name] = v.isString() ? v.asString() : std::string();
  }
  // The map is replaced, not merged, so names absent from the object disappear from out.
  out = std::move(items);
}

}  // namespace tw::ojson
