#include "compatcore/allowlist.h"

#include <map>

#include "compatcore/texts.h"

namespace tw::compatcore {

using ojson::Array;
using ojson::Object;
using ojson::Value;

Error refuse(std::string why) {
  return Error(texts::kRefusalPrefix + why);
}

std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      out += 's';
      ++i;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      i += 2;
    } else {
      out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
  }
  return out;
}

namespace {

bool isZero(const std::string& number) {
  for (char c : number) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return false;
  }
  return true;
}

}  // namespace

bool isEmpty(const Value& v) {
  switch (v.kind()) {
    case ojson::Kind::Null:
      return true;
    case ojson::Kind::Bool:
      return !v.asBool();
    case ojson::Kind::Number:
      return isZero(v.asNumber().text);
    case ojson::Kind::String:
      return v.asString().empty();
    case ojson::Kind::Array:
      return v.asArray().empty();
    case ojson::Kind::Object:
      return v.asObject().empty();
    case ojson::Kind::Ordered:
      return v.asOrdered().empty();
  }
  return false;
}

Status refuseCaseTwins(const Value& v, const std::string& path) {
  if (v.isArray()) {
    const Array& a = v.asArray();
    for (size_t i = 0; i < a.size(); ++i)
      TW_TRY(refuseCaseTwins(a[i], path + "[" + std::to_string(i) + "]"));
    return okStatus();
  }
  if (!v.isObject()) return okStatus();
  std::map<std::string, const std::string*> seen;
  for (const auto& [name, member] : v.asObject()) {
    auto [it, fresh] = seen.emplace(foldName(name), &name);
    if (!fresh) return refuse(texts::caseTwins(path, *it->second, name));
    TW_TRY(refuseCaseTwins(member, path + (path.empty() ? "" : ".") + name));
  }
  return okStatus();
}

Value* findFolded(Object& o, std::string_view name) {
  const std::string folded = foldName(name);
  for (auto& [key, value] : o)
    if (foldName(key) == folded) return &value;
  return nullptr;
}

namespace {

const Member* known(const Shape& shape, const std::string& folded) {
  for (const Member& m : shape.members)
    if (foldName(m.name) == folded) return &m;
  return nullptr;
}

// The members under v2ray's spelling of their names; unknown ones keep theirs.
Object respelled(Object& o, const Shape& shape) {
  Object out;
  for (auto& [name, value] : o) {
    const Member* m = known(shape, foldName(name));
    out.emplace(m ? std::string(m->name) : name, std::move(value));
  }
  return out;
}

Status refuseUnknown(Object& o, const Shape& shape, const Where& where) {
  for (auto it = o.begin(); it != o.end();) {
    if (known(shape, foldName(it->first))) {
      ++it;
    } else if (isEmpty(it->second)) {
      it = o.erase(it);
    } else {
      return refuse(texts::unknownField(where.owner, where.name(it->first)));
    }
  }
  return okStatus();
}

Status checkMember(Value& v, const Member& m, const Where& where) {
  switch (m.take) {
    case Take::Value:
    case Take::Ignored:
      return okStatus();
    case Take::Object:
      if (v.isObject()) return checkObject(v.asObject(), *m.shape, where.in(m.name));
      return okStatus();
    case Take::Objects:
      if (!v.isArray()) return okStatus();
      for (size_t i = 0; i < v.asArray().size(); ++i)
        if (Value& e = v.asArray()[i]; e.isObject())
          TW_TRY(checkObject(e.asObject(), *m.shape, where.at(m.name, i)));
      return okStatus();
    case Take::Map:
      if (!v.isObject()) return okStatus();
      for (auto& [key, e] : v.asObject())
        if (e.isObject()) TW_TRY(checkObject(e.asObject(), *m.shape, where.in(m.name).in(key)));
      return okStatus();
  }
  return okStatus();
}

}  // namespace

Status checkObject(Object& o, const Shape& shape, const Where& where) {
  o = respelled(o, shape);
  if (shape.hook) TW_TRY(shape.hook(o, where));
  TW_TRY(refuseUnknown(o, shape, where));
  for (auto& [name, value] : o)
    if (const Member* m = known(shape, foldName(name))) TW_TRY(checkMember(value, *m, where));
  return okStatus();
}

}  // namespace tw::compatcore
