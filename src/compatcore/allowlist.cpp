#include "compatcore/allowlist.h"

#include <algorithm>
#include <map>
#include <optional>

#include "compatcore/texts.h"
#include "ojson/reader.h"
#include "util/text.h"

namespace tw::compatcore {

using ojson::Array;
using ojson::Object;
using ojson::Value;

Error refuse(std::string why) {
  return Error(texts::kRefusalPrefix + why);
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
    case ojson::Kind::Encoded:  // only an object or a list is kept so
      return v.asEncoded().text().size() == 2;
  }
  return false;
}

namespace {

std::string memberPath(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

bool isContainer(std::optional<ojson::Kind> kind) {
  return kind == ojson::Kind::Object || kind == ojson::Kind::Array;
}

// A member met in an object: its name as written and, for a string, number or literal, its text.
struct Seen {
  std::string name;
  std::optional<std::string> scalar;
};

// Reads one value of the text, refusing repeated names in every object within it.
Status namesOnce(ojson::Reader& r, const std::string& path) {
  const std::optional<ojson::Kind> kind = r.peek();
  if (kind == ojson::Kind::Object && r.enterObject()) {
    std::map<std::string, Seen> seen;
    std::string name;
    while (r.member(name)) {
      std::optional<std::string> scalar;
      if (std::string_view raw; !isContainer(r.peek()) && r.skip(&raw)) scalar = std::string(raw);
      auto [it, fresh] = seen.emplace(foldCase(name), Seen{name, scalar});
      if (!fresh && !(scalar && it->second.scalar == scalar))
        return refuse(texts::repeated(path, it->second.name, name));
      if (!scalar) TW_TRY(namesOnce(r, memberPath(path, name)));
    }
  } else if (kind == ojson::Kind::Array && r.enterArray()) {
    for (size_t i = 0; r.item(); ++i) TW_TRY(namesOnce(r, path + "[" + std::to_string(i) + "]"));
  } else {
    r.skip();
  }
  return okStatus();
}

}  // namespace

Status refuseRepeatedNames(std::string_view text) {
  ojson::Reader r(text);
  return namesOnce(r, {});
}

std::optional<Value> takeFolded(Object& o, std::string_view name) {
  const std::string folded = foldCase(name);
  for (auto it = o.begin(); it != o.end(); ++it)
    if (foldCase(it->first) == folded) {
      Value v = std::move(it->second);
      o.erase(it);
      return v;
    }
  return std::nullopt;
}

void eraseFolded(Object& o, std::string_view name) {
  erase_if(o, [&](const auto& m) { return equalsFoldAscii(m.first, name); });
}

Value* findFolded(Object& o, std::string_view name) {
  const std::string folded = foldCase(name);
  for (auto& [key, value] : o)
    if (foldCase(key) == folded) return &value;
  return nullptr;
}

void OneAddressPerHost(Object& dns) {
  Value* hosts = findFolded(dns, "hosts");
  if (!hosts || !hosts->isObject()) return;
  Object& map = hosts->asObject();
  for (auto it = map.begin(); it != map.end();) {
    if (!it->second.isArray()) {
      ++it;
      continue;
    }
    const Array& list = it->second.asArray();
    auto first = std::find_if(list.begin(), list.end(), [](const Value& a) {
      return a.isString() && !trim(a.asString()).empty();
    });
    if (first == list.end()) {
      it = map.erase(it);
      continue;
    }
    it->second = Value(trim(first->asString()));
    ++it;
  }
}

namespace {

const Member* known(const Shape& shape, const std::string& folded) {
  for (const Member& m : shape.members)
    if (foldCase(m.name) == folded) return &m;
  return nullptr;
}

// The members under v2ray's spelling of their names; unknown ones keep theirs.
Object respelled(Object& o, const Shape& shape) {
  Object out;
  for (auto& [name, value] : o) {
    const Member* m = known(shape, foldCase(name));
    out.emplace(m ? std::string(m->name) : name, std::move(value));
  }
  return out;
}

Status refuseUnknown(Object& o, const Shape& shape, const Where& where) {
  for (auto it = o.begin(); it != o.end();) {
    const Member* m = known(shape, foldCase(it->first));
    // A member that asks for nothing goes: a known one v2ray does without, or an unknown empty one.
    const bool dropped = m ? m->take == Take::Dropped : isEmpty(it->second);
    if (dropped) {
      it = o.erase(it);
    } else if (m) {
      ++it;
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
    case Take::Dropped:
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
    if (const Member* m = known(shape, foldCase(name))) TW_TRY(checkMember(value, *m, where));
  return okStatus();
}

}  // namespace tw::compatcore
