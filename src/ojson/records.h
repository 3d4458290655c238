// Reading of stored records beyond what Fields offers: lists and maps of texts and lists
// of nested records, with the same rules (absent or null keeps the start value, a member of the
// wrong kind fails the read).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"
#include "util/result.h"

namespace tw::ojson {

// The members of a record: an object, an ordered value, or none for null.
Result<Object> recordOf(const Value& v);

// A list of texts; a null element reads as an empty text.
void readTexts(Fields& in, std::string_view key, std::vector<std::string>& out);
// A map of texts; a null value reads as an empty text.
void readTextMap(Fields& in, std::string_view key, std::map<std::string, std::string>& out);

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
      in.fail(st.error().wrap("поле " + std::string(key) + ", элемент " + std::to_string(i + 1)));
      return;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

}  // namespace tw::ojson
