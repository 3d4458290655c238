#include "guardsvc/protocol.h"

#include <functional>

#include "ojson/ojson.h"
#include "util/text.h"

namespace tw::guardsvc {

namespace {

constexpr size_t npos = std::string_view::npos;

bool isWs(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipWs(std::string_view s, size_t i) {
  while (i < s.size() && isWs(s[i])) ++i;
  return i;
}

// The end of the text token that opens at s[i]: one past its closing quote, or npos.
size_t textEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// The end of the value that starts at s[i]: a text, a bracketed value (texts inside skipped), or
// the run of a number or a literal up to the next delimiter. Only the extent is found here; the
// value itself is checked when it is decoded.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return npos;
  if (s[i] == '"') return textEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = textEnd(s, i);
        if (i == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return npos;
  }
  size_t j = i;
  while (j < s.size() && !isWs(s[j]) && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != ':')
    ++j;
  return j;
}

bool digits(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? and nothing more.
bool isNumberText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits(s, i)) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && !digits(s, ++i)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits(s, i)) return false;
  }
  return i == s.size();
}

// The value that spans exactly the slice. The tree reader stops after the first value, so a bare
// number or literal is checked here, where what follows it would go unnoticed.
std::optional<ojson::Value> valueOf(std::string_view slice) {
  const char c = slice[0];
  if (c != '"' && c != '{' && c != '[' && !isNumberText(slice) &&
      !oneOf(slice, {"true", "false", "null"}))
    return std::nullopt;
  auto v = ojson::Decode(slice);
  if (!v.ok()) return std::nullopt;
  return std::move(*v);
}

using OnMember = std::function<bool(std::string key, ojson::Value value)>;

// The members of the one JSON object on the line, in the order written; false when the line is
// anything else (white space around the object aside) or onMember refuses one. "null" is an
// object without members.
bool readMembers(std::string_view s, const OnMember& onMember) {
  size_t i = skipWs(s, 0);
  if (s.substr(i, 4) == "null") return skipWs(s, i + 4) == s.size();
  if (i >= s.size() || s[i] != '{') return false;
  i = skipWs(s, i + 1);
  if (i < s.size() && s[i] == '}') return skipWs(s, i + 1) == s.size();
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    const size_t keyEnd = textEnd(s, i);
    if (keyEnd == npos) return false;
    auto key = ojson::Decode(s.substr(i, keyEnd - i));
    if (!key.ok()) return false;
    i = skipWs(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return false;
    i = skipWs(s, i + 1);
    const size_t end = valueEnd(s, i);
    if (end == npos || end == i) return false;
    auto value = valueOf(s.substr(i, end - i));
    if (!value || !onMember(std::move(key->asString()), std::move(*value))) return false;
    i = skipWs(s, end);
    if (i < s.size() && s[i] == ',') {
      i = skipWs(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') return skipWs(s, i + 1) == s.size();
    return false;
  }
}

// Reads a member into its field: null keeps the field, a value of another kind fails.
bool readText(const ojson::Value& v, std::string& out) {
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}
bool readInt(const ojson::Value& v, int64_t& out) {
  return v.isNumber() && parseInt64(v.asNumber().text, &out);
}
bool readFlag(const ojson::Value& v, bool& out) {
  if (!v.isBool()) return false;
  out = v.asBool();
  return true;
}
bool readTexts(const ojson::Value& v, std::vector<std::string>& out) {
  if (!v.isArray()) return false;
  std::vector<std::string> texts;
  for (const ojson::Value& e : v.asArray()) {
    if (!e.isNull() && !e.isString()) return false;
    texts.push_back(e.isNull() ? std::string() : e.asString());
  }
  out = std::move(texts);
  return true;
}

// Reads a line's members into a record: each member goes to the field whose name it matches
// without regard to case, so a later one overwrites an earlier one.
template <class Record, class Assign>
std::optional<Record> decodeRecord(std::string_view line, const ojson::Names& names,
                                   Assign assign) {
  Record r;
  std::vector<const ojson::Value*> found(names.size());
  bool ok = readMembers(line, [&](std::string key, ojson::Value value) {
    if (value.isNull()) return true;
    const ojson::Object one{{std::move(key), std::move(value)}};
    names.Match(one, found.data());
    for (size_t k = 0; k < names.size(); ++k)
      if (found[k]) return assign(r, k, *found[k]);
    return true;
  });
  if (!ok) return std::nullopt;
  return r;
}

void putText(ojson::Ordered& o, const char* name, const std::string& v) {
  if (!v.empty()) o.emplace_back(name, v);
}

std::string encode(const ojson::Ordered& o) {
  return ojson::Encode(ojson::Value(o)).valueOr("{}");
}

ojson::Array textsOf(const std::vector<std::string>& v) {
  return ojson::Array(v.begin(), v.end());
}

}  // namespace

std::optional<Request> DecodeRequest(std::string_view line) {
  static const ojson::Names names({"op", "path", "version", "sig", "cursor", "dry", "apps",
                                   "allowLan", "tun", "ttl", "updateToken", "config", "port",
                                   "logKey"});
  return decodeRecord<Request>(line, names, [](Request& r, size_t k, const ojson::Value& v) {
    switch (k) {
      case 0:
        return readText(v, r.op);
      case 1:
        return readText(v, r.path);
      case 2:
        return readText(v, r.version);
      case 3:
        return readText(v, r.sig);
      case 4:
        return readInt(v, r.cursor);
      case 5:
        return readFlag(v, r.dry);
      case 6:
        return readTexts(v, r.apps);
      case 7:
        return readFlag(v, r.allowLan);
      case 8:
        return readFlag(v, r.tun);
      case 9:
        return readInt(v, r.ttl);
      case 10:
        return readText(v, r.updateToken);
      case 11:
        return readText(v, r.config);
      case 12:
        return readInt(v, r.port);
      default:
        return readText(v, r.logKey);
    }
  });
}

std::string EncodeRequest(const Request& r) {
  ojson::Ordered o;
  putText(o, "op", r.op);
  putText(o, "path", r.path);
  putText(o, "version", r.version);
  putText(o, "sig", r.sig);
  if (r.cursor != 0) o.emplace_back("cursor", r.cursor);
  if (r.dry) o.emplace_back("dry", true);
  if (!r.apps.empty()) o.emplace_back("apps", textsOf(r.apps));
  if (r.allowLan) o.emplace_back("allowLan", true);
  if (r.tun) o.emplace_back("tun", true);
  if (r.ttl != 0) o.emplace_back("ttl", r.ttl);
  putText(o, "updateToken", r.updateToken);
  putText(o, "config", r.config);
  if (r.port != 0) o.emplace_back("port", r.port);
  putText(o, "logKey", r.logKey);
  return encode(o);
}

std::string EncodeResponse(const Response& r) {
  ojson::Ordered o;
  o.emplace_back("ok", r.ok);
  putText(o, "error", r.error);
  o.emplace_back("proto", r.proto);
  o.emplace_back("active", r.active);
  putText(o, "version", r.version);
  o.emplace_back("tun", r.tun);
  putText(o, "log", r.log);
  if (!r.lines.empty()) o.emplace_back("lines", textsOf(r.lines));
  if (r.cursor != 0) o.emplace_back("cursor", r.cursor);
  putText(o, "adapter", r.adapter);
  if (r.died) o.emplace_back("died", true);
  putText(o, "reason", r.reason);
  return encode(o);
}

std::optional<Response> DecodeResponse(std::string_view line) {
  static const ojson::Names names({"ok", "error", "proto", "active", "version", "tun", "log",
                                   "lines", "cursor", "adapter", "died", "reason"});
  return decodeRecord<Response>(line, names, [](Response& r, size_t k, const ojson::Value& v) {
    int64_t proto = 0;
    switch (k) {
      case 0:
        return readFlag(v, r.ok);
      case 1:
        return readText(v, r.error);
      case 2:
        if (!readInt(v, proto)) return false;
        r.proto = int(proto);
        return true;
      case 3:
        return readFlag(v, r.active);
      case 4:
        return readText(v, r.version);
      case 5:
        return readFlag(v, r.tun);
      case 6:
        return readText(v, r.log);
      case 7:
        return readTexts(v, r.lines);
      case 8:
        return readInt(v, r.cursor);
      case 9:
        return readText(v, r.adapter);
      case 10:
        return readFlag(v, r.died);
      default:
        return readText(v, r.reason);
    }
  });
}

}  // namespace tw::guardsvc
