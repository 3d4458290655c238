// A stored record's JSON form as one table of its members, so that its writer and its reader go
// over the same keys in the same order and a field cannot be written without being read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "model/model.h"
#include "ojson/ojson.h"

namespace tw::model {

// One member of a record's JSON form: its key, the field it holds (of one of Types), and
// whether an empty text is left out when writing.
template <class Record, class... Types>
struct Field {
  std::string_view key;
  std::variant<Types Record::*...> member;
  bool omitEmpty = false;
};

// Servers and the facts of a panel hold texts, integers and flags only.
template <class Record>
using ScalarField = Field<Record, std::string, int64_t, bool>;
// The tables of their JSON forms, for readers that fill the records straight from a text.
std::span<const ScalarField<ServerConfig>> ServerFields();
std::span<const ScalarField<SubscriptionInfo>> InfoFields();
// The values a stored record starts from: what its stored form leaves out or gives as null.
const ServerConfig& StoredServerStart();
const Subscription& StoredSubscriptionStart();

// Calls visit(index, field, value) for every field of the table in order, value being the
// record's field (const when the record is).
template <class Record, class Table, class Visit>
void visitFields(Record& r, const Table& fields, Visit visit) {
  for (size_t k = 0; k < fields.size(); ++k) {
    std::visit([&](auto member) { visit(k, fields[k], r.*member); }, fields[k].member);
  }
}

// Texts, integers and flags are JSON values as they are.
struct AsValue {
  template <class T>
  ojson::Value operator()(const T& v) const {
    return ojson::Value(v);
  }
};

// The members in table order; json(value) gives the JSON of one field's value.
template <class Record, class Table, class Json = AsValue>
ojson::Ordered writeFields(const Record& r, const Table& fields, Json json = {}) {
  ojson::Ordered out;
  out.reserve(fields.size());
  visitFields(r, fields, [&](size_t, const auto& f, const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      if (f.omitEmpty && v.empty()) return;
    }
    out.emplace_back(std::string(f.key), json(v));
  });
  return out;
}

// The keys of the table in order, for reading many records of the kind.
template <class Table>
ojson::Names namesOf(const Table& fields) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.key);
  return ojson::Names(std::move(names));
}

}  // namespace tw::model
