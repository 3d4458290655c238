// Reading stored records from a tree: a member that is absent or null keeps the record's start
// value, a member of the wrong kind fails the read.
//   Names        the member names of one kind of record, found in one pass
//   Fields       a record's texts, integers and flags, and its lists and objects
//   recordOf     the members of a record's value
//   readTexts, readTextMap, readRecords   lists and maps of texts, lists of records
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/lookup.h"
#include "ojson/texts.h"
#include "ojson/value.h"
#include "util/result.h"

namespace tw::ojson {

// The member names of one kind of stored record, for reading many records of that kind: Match
// finds the member of every name in one pass over the members instead of one search each. The
// names must outlive it.
class Names {
 public:
  explicit Names(std::vector<std::string_view> names);
  size_t size() const { return names_.size(); }
  std::string_view name(size_t k) const { return names_[k]; }
  // The name as its text is written, between quotes (names need no escapes).
  std::string_view quoted(size_t k) const { return quoted_[k]; }
  // No two names are equal without regard to letter case.
  bool distinct() const { return distinct_; }
  // found[k] = FindFold(o, names[k]) for each of the size() names.
  void Match(const Object& o, const Value** found) const;
  // The index of the name the member name is, byte for byte; npos when none.
  size_t Exact(std::string_view key) const;
  // The index of a name that the member name equals without regard to letter case (FoldName);
  // npos when none. folded is scratch space.
  size_t Fold(std::string_view key, std::string& folded) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<std::string> quoted_;
  std::vector<size_t> byBytes_;  // indexes of names_ in ascending byte order of the names
  std::vector<std::pair<std::string, size_t>> byFolded_;  // folded names, in byte order
  bool distinct_ = true;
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
  // The same for a member the caller found under the key.
  const Array* list(std::string_view key, const Value* found);
  const Object* object(std::string_view key, const Value* found);
  // The member when it is a record's value: an object, or an ordered value.
  const Value* record(std::string_view key, const Value* found);

  // Records a failure of the caller's own (the first one stays).
  void fail(Error e);
  bool ok() const { return !err_.has_value(); }
  Status status() const;

 private:
  void mistyped(std::string_view key, std::string_view expected, std::string_view got = {});

  const Object& o_;
  std::optional<Error> err_;
};

// The members of a record: an object, an ordered value, or none for null.
Result<Object> recordOf(const Value& v);

// A list of texts; a null element reads as an empty text.
void readTexts(Fields& in, std::string_view key, std::vector<std::string>& out);
void readTexts(Fields& in, std::string_view key, const Value* found, std::vector<std::string>& out);
// A map of texts; a null value reads as an empty text.
void readTextMap(Fields& in, std::string_view key, std::map<std::string, std::string>& out);
void readTextMap(Fields& in, std::string_view key, const Value* found,
                 std::map<std::string, std::string>& out);

// A list of records read one by one; a null element stays a record with its start values.
template <class T, class Read>
void readRecords(Fields& in, std::string_view key, std::vector<T>& out, Read read) {
  const Array* list = in.list(key);
  if (!list) return;
  std::vector<T> items;
  items.reserve(list->size());
  for (size_t i = 0; i < list->size(); i++) {
    T item;
    auto members = recordOf((*list)[i]);
    Status st = members.ok() ? read(*members, item) : Status(members.error());
    if (!st.ok()) {
      in.fail(st.error().wrap(texts::field(key) + ", элемент " + std::to_string(i + 1)));
      return;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

}  // namespace tw::ojson
