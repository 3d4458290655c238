// A record's JSON form as one table of its members, so that every reader and writer of the
// record goes over the same keys in the same order: a member added to the table is read and
// written everywhere.
//   Field           one member: its key, the record's field, how it is written while empty
//   Empty           the ways of writing an empty value
//   Table<Record>   where a kind of record names its table, and where they are not a
//                   default-made record's, its start values, its check and its items' context
//   Codec<T>        the JSON of a field type of its own (neither scalar nor record)
//   visitFields     the fields of a record in table order
//   WriteRecord     the record's JSON form, members in table order
//   ReadRecord      a record from a tree, over its start values
//   NamesOf         the table's names, for finding many records' members
//   readValue       one scalar value of a field straight from a text (ojson::Reader)
// Field types: texts, integers (int64_t, int), flags, lists of texts, maps of texts, records
// with a table, lists of them, and types with a Codec; an optional one of these holds none
// while it is written as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ojson/reader.h"
#include "ojson/records.h"
#include "ojson/texts.h"
#include "ojson/value.h"
#include "util/result.h"
#include "util/text.h"

namespace tw::ojson {

// How a member is written while its value is empty (an empty text, list or map, 0, false).
enum class Empty : uint8_t {
  AsType,   // as any value of its type: empty lists of texts and maps as null, lists of records
            // as []
  Omitted,  // left out
  Null,     // a list of records as null
  List,     // a list of texts as []
};

template <class Record, class... Types>
struct Field {
  std::string_view key;
  std::variant<Types Record::*...> member;
  Empty empty = Empty::AsType;
};

// Specialised for each kind of record with a JSON form:
//   static std::span<const Field<Record, ...>> fields();
// and, where needed:
//   static const Record& start();           the values a read starts from (else Record{})
//   static Status check(const Record& r);   run after a read (else none)
//   static std::string itemContext(size_t i);   the context of the i-th of a list of them
template <class Record>
struct Table;

template <class T>
concept Tabled = requires {
  Table<T>::fields();
};

// Specialised for a field type of its own: static Value write(const T&), static Result<T>
// read(const Value&).
template <class T>
struct Codec;

template <class T>
concept Coded = requires(const T& t, const Value& v) {
  Codec<T>::write(t);
  Codec<T>::read(v);
};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {
  using Item = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A list of records with a table.
template <class T>
concept RecordList = IsList<T>::value && Tabled<typename IsList<T>::Item>;

template <class Record>
const Record& startOf() {
  if constexpr (requires { Table<Record>::start(); }) {
    return Table<Record>::start();
  } else {
    static const Record kStart{};
    return kStart;
  }
}

// Calls visit(index, field, value) for every field of the table in order, value being the
// record's field (const when the record is).
template <class Record, class Fields, class Visit>
void visitFields(Record& r, const Fields& fields, Visit visit) {
  for (size_t k = 0; k < fields.size(); ++k) {
    std::visit([&](auto member) { visit(k, fields[k], r.*member); }, fields[k].member);
  }
}

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <Tabled Record>
Ordered WriteRecord(const Record& r);

// Whether a member is written as its own value (valueOf): always, but while empty where its
// field says otherwise.
template <class F, class T>
bool writtenItself(const F& f, const T& v) {
  return f.empty == Empty::AsType || !isEmptyValue(v);
}

// Writes an empty member as its field says: left out, null or []. Kept out of line, so that
// the writers' loop over the members stays as small as it is without it.
[[gnu::noinline]] inline void writeEmpty(Ordered& out, std::string_view key, Empty e) {
  if (e == Empty::Omitted) return;
  out.emplace_back(std::string(key), e == Empty::List ? Value(Array()) : Value());
}

// The JSON of one field's value: empty lists and maps of texts as null, lists of records always
// as lists.
template <class T>
Value valueOf(const T& v) {
  if constexpr (Tabled<T>) {
    return WriteRecord(v);
  } else if constexpr (Coded<T>) {
    return Codec<T>::write(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (v.empty()) return nullptr;
    return Array(v.begin(), v.end());
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (v.empty()) return nullptr;
    Object o;
    for (const auto& [name, text] : v) o.emplace(name, text);
    return o;
  } else if constexpr (RecordList<T>) {
    Array items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(WriteRecord(item));
    return items;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    return valueOf(*v);
  } else {
    static_assert(std::is_same_v<T, std::string> || std::is_integral_v<T>);
    return Value(v);
  }
}

template <Tabled Record>
Ordered WriteRecord(const Record& r) {
  const auto fields = Table<Record>::fields();
  Ordered out;
  out.reserve(fields.size());
  visitFields(r, fields, [&](size_t, const auto& f, const auto& v) {
    if (writtenItself(f, v)) {
      out.emplace_back(std::string(f.key), valueOf(v));
    } else {
      writeEmpty(out, f.key, f.empty);
    }
  });
  return out;
}

// The keys of the record's table in order; made once.
template <Tabled Record>
const Names& NamesOf() {
  static const Names kNames = [] {
    std::vector<std::string_view> keys;
    for (const auto& f : Table<Record>::fields()) keys.push_back(f.key);
    return Names(std::move(keys));
  }();
  return kNames;
}

template <Tabled Record>
Status ReadRecord(const Value& v, Record& r);

namespace detail {

template <class Record>
std::string itemContext(std::string_view key, size_t i) {
  if constexpr (requires { Table<Record>::itemContext(i); }) {
    return Table<Record>::itemContext(i);
  } else {
    return texts::field(key) + ", элемент " + std::to_string(i + 1);
  }
}

// Reads the member found under the key over the field; absent or null keeps it.
template <class T>
void readMember(Fields& in, std::string_view key, const Value* found, T& out) {
  if (!in.ok() || !found || found->isNull()) return;
  if constexpr (std::is_same_v<T, int>) {
    int64_t wide = out;
    in.read(key, found, wide);
    if (in.ok()) out = static_cast<int>(wide);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> ||
                       std::is_same_v<T, bool>) {
    in.read(key, found, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    readTexts(in, key, found, out);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    readTextMap(in, key, found, out);
  } else if constexpr (Tabled<T>) {
    const Value* record = in.record(key, found);
    if (!record) return;
    T item = startOf<T>();
    Status st = ReadRecord(*record, item);
    if (!st.ok()) return in.fail(st.error().wrap(texts::field(key)));
    out = std::move(item);
  } else if constexpr (Coded<T>) {
    auto read = Codec<T>::read(*found);
    if (!read.ok()) return in.fail(read.error().wrap(texts::field(key)));
    out = std::move(read).value();
  } else if constexpr (IsOptional<T>::value) {
    using Held = typename T::value_type;
    Held held{};
    if constexpr (Tabled<Held>) held = startOf<Held>();
    readMember(in, key, found, held);
    if (in.ok()) out = std::move(held);
  } else {
    static_assert(RecordList<T>);
    using Item = typename IsList<T>::Item;
    const Array* list = in.list(key, found);
    if (!list) return;
    T items;
    items.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      Status st = ReadRecord((*list)[i], items.emplace_back(startOf<Item>()));
      if (!st.ok()) return in.fail(st.error().wrap(itemContext<Item>(key, i)));
    }
    out = std::move(items);
  }
}

}  // namespace detail

// Reads the record's members of the value over r, which holds the start values: names matched
// exactly first, then without regard to letter case; absent or null members keep their start
// values; a mistyped member fails. An ordered value reads as the object it stands for; null as
// one without members.
template <Tabled Record>
Status ReadRecord(const Value& v, Record& r) {
  Object scratch;
  const Object* o = &scratch;
  if (v.isObject()) {
    o = &v.asObject();
  } else if (v.isOrdered()) {
    scratch = ToObject(v.asOrdered());
  } else if (!v.isNull()) {
    return Error(texts::kNotObject);
  }
  const auto fields = Table<Record>::fields();
  const Names& names = NamesOf<Record>();
  constexpr size_t kFew = 64;
  const Value* few[kFew];
  std::vector<const Value*> many;
  const Value** found = few;
  if (fields.size() > kFew) {
    many.resize(fields.size());
    found = many.data();
  }
  names.Match(*o, found);
  Fields in(*o);
  visitFields(r, fields, [&](size_t k, const auto& f, auto& value) {
    detail::readMember(in, f.key, found[k], value);
  });
  TW_TRY(in.status());
  if constexpr (requires { Table<Record>::check(r); }) TW_TRY(Table<Record>::check(r));
  return {};
}

template <Tabled Record>
Result<Record> ReadRecord(const Value& v) {
  Record r = startOf<Record>();
  TW_TRY(ReadRecord(v, r));
  return r;
}

// One value straight from the text into a field of a scalar kind or a list of texts (null items
// read as empty texts); false when the value is of another kind, or for a field of another type
// (the caller then reads the text another way). A null value is the caller's to handle.
template <class T>
bool readValue(Reader& r, T& out) {
  std::optional<Kind> kind = r.peek();
  if constexpr (std::is_same_v<T, std::string>) {
    return kind == Kind::String && r.text(out);
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
    std::string_view written;
    int64_t wide = 0;
    if (kind != Kind::Number || !r.number(written) || !parseInt64(written, &wide)) return false;
    out = static_cast<T>(wide);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return kind == Kind::Bool && r.boolean(out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (kind != Kind::Array || !r.enterArray()) return false;
    T items;
    while (r.item()) {
      std::string& item = items.emplace_back();
      if (r.peek() == Kind::Null ? !r.null() : !readValue(r, item)) return false;
    }
    if (r.failed()) return false;
    out = std::move(items);
    return true;
  } else {
    return false;
  }
}

}  // namespace tw::ojson
