#include "ojson/records.h"

#include "ojson/texts.h"

namespace tw::ojson {

Result<Object> recordOf(const Value& v) {
  if (v.isObject()) return v.asObject();
  if (v.isOrdered()) return ToObject(v.asOrdered());
  if (v.isNull()) return Object{};
  return Error(texts::kNotObject);
}

void readTexts(Fields& in, std::string_view key, std::vector<std::string>& out) {
  const Array* list = in.list(key);
  if (!list) return;
  std::vector<std::string> items;
  items.reserve(list->size());
  for (const auto& v : *list) {
    if (!v.isString() && !v.isNull()) {
      in.fail(Error(texts::mistyped(key, texts::kWantTextList)));
      return;
    }
    items.push_back(v.isString() ? v.asString() : std::string());
  }
  out = std::move(items);
}

void readTextMap(Fields& in, std::string_view key, std::map<std::string, std::string>& out) {
  const Object* map = in.object(key);
  if (!map) return;
  std::map<std::string, std::string> items;
  for (const auto& [name, v] : *map) {
    if (!v.isString() && !v.isNull()) {
      in.fail(Error(texts::mistyped(key, texts::kWantTextMap)));
      return;
    }
    items[name] = v.isString() ? v.asString() : std::string();
  }
  out = std::move(items);
}

}  // namespace tw::ojson
