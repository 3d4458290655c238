/*
 * Reads loosely typed JSON into objects, text lists and text maps. The list and map readers gather
 * into a local and move it to out only once all items have passed, so a missing member or a bad
 * item leaves out untouched; a bad item is reported through in.fail().
 */
#include "routes/records.h"

namespace tw::routes {

Result<ojson::Object> recordOf(const ojson::Value& v) {
  if (v.isObject()) return v.asObject();
  if (v.isOrdered()) return ojson::ToObject(v.asOrdered());
  if (v.isNull()) return ojson::Object{};
  return Error("JSON-значение не является объектом");
}

void readTexts(ojson::Fields& in, std::string_view key, std::vector<std::string>& out) {
  const ojson::Array* list = in.list(key);
  if (!list) return;
  std::vector<std::string> items;
  items.reserve(list->size());
  for (const auto& v : *list) {
    if (!v.isString() && !v.isNull()) {
      in.fail(Error("поле " + std::string(key) + ": ожидался список текстов"));
      return;
    }
    // A null item becomes an empty text instead of being dropped, so later items keep their
    // positions.
    items.push_back(v.isString() ? v.asString() : std::string());
  }
  out = std::move(items);
}

void readTextMap(ojson::Fields& in, std::string_view key, std::map<std::string, std::string>& out) {
  const ojson::Object* map = in.object(key);
  if (!map) return;
  std::map<std::string, std::string> items;
  for (const auto& [name, v] : *map) {
    if (!v.isString() && !v.isNull()) {
      in.fail(Error("поле " + std::string(key) + ": ожидался словарь текстов"));
      return;
    }
    items[name] = v.isString() ? v.asString() : std::string();
  }
  out = std::move(items);
}

}  // namespace tw::routes
