#include "routes/fields.h"

#include "util/text.h"

namespace tw::routes {

namespace {

template <class Members>
const ojson::Value* findIn(const Members& members, std::string_view name) {
  const ojson::Value* folded = nullptr;
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
    if (!folded && equalsFoldAscii(key, name)) folded = &value;
  }
  return folded;
}

}  // namespace

std::optional<Fields> Fields::of(const ojson::Value& v) {
  if (!v.isObject() && !v.isOrdered()) return std::nullopt;
  return Fields(v);
}

const ojson::Value* Fields::find(std::string_view name) const {
  const ojson::Value* found =
      v_->isObject() ? findIn(v_->asObject(), name) : findIn(v_->asOrdered(), name);
  if (!found || found->isNull()) return nullptr;
  return found;
}

Error fieldError(std::string_view name, std::string_view what) {
  std::string t = "поле «";
  t.append(name).append("»: ").append(what);
  return Error(std::move(t));
}

bool integerOf(const ojson::Value& v, int64_t* out) {
  return v.isNumber() && parseInt64(v.asNumber().text, out);
}

Status Fields::text(std::string_view name, std::string* out) const {
  const ojson::Value* v = find(name);
  if (!v) return {};
  if (!v->isString()) return fieldError(name, "ожидалась строка");
  *out = v->asString();
  return {};
}

Status Fields::flag(std::string_view name, bool* out) const {
  const ojson::Value* v = find(name);
  if (!v) return {};
  if (!v->isBool()) return fieldError(name, "ожидалось true или false");
  *out = v->asBool();
  return {};
}

Status Fields::integer(std::string_view name, int64_t* out) const {
  const ojson::Value* v = find(name);
  if (!v) return {};
  if (!integerOf(*v, out)) return fieldError(name, "ожидалось целое число");
  return {};
}

Status Fields::texts(std::string_view name, std::vector<std::string>* out) const {
  const ojson::Value* v = find(name);
  if (!v) return {};
  if (!v->isArray()) return fieldError(name, "ожидался список строк");
  std::vector<std::string> list;
  list.reserve(v->asArray().size());
  for (const auto& item : v->asArray()) {
    if (item.isNull()) {
      list.emplace_back();
    } else if (item.isString()) {
      list.push_back(item.asString());
    } else {
      return fieldError(name, "ожидался список строк");
    }
  }
  *out = std::move(list);
  return {};
}

Status Fields::textMap(std::string_view name, std::map<std::string, std::string>* out) const {
  const ojson::Value* v = find(name);
  if (!v) return {};
  std::map<std::string, std::string> map;
  auto put = [&](const std::string& key, const ojson::Value& item) {
    if (item.isNull()) {
      map[key];
    } else if (item.isString()) {
      map[key] = item.asString();
    } else {
      return false;
    }
    return true;
  };
  bool ok = true;
  if (v->isObject()) {
    for (const auto& [key, item] : v->asObject()) ok = ok && put(key, item);
  } else if (v->isOrdered()) {
    for (const auto& [key, item] : v->asOrdered()) ok = ok && put(key, item);
  } else {
    ok = false;
  }
  if (!ok) return fieldError(name, "ожидался словарь строк");
  *out = std::move(map);
  return {};
}

}  // namespace tw::routes
