/*
 * Reads JSON arguments into C++ values, writes numbers back as JSON and keeps the table of
 * handlers by name. A handler made by bind() runs the ReadArg overloads, which report a mismatch
 * as plain false, and turns that into errBadArguments. Operations has no lock, so the table must
 * not change while another thread looks something up in it.
 */
#include "host/operations.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tw::host {

Error errUnknownOperation(std::string_view name) {
  return Error("неизвестная операция: " + std::string(name));
}
Error errBadArguments(std::string_view name) {
  return Error("неверные аргументы операции " + std::string(name));
}
// A text given by the operation is passed on alone; the name appears only when there is no text.
Error errBrokenOperation(std::string_view name, std::string_view what) {
  if (what.empty()) return Error("внутренняя ошибка операции " + std::string(name));
  return Error(std::string(what));
}

bool ReadArg(const ojson::Value& v, std::string& out) {
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}

bool ReadArg(const ojson::Value& v, bool& out) {
  if (!v.isBool()) return false;
  out = v.asBool();
  return true;
}

bool ReadArg(const ojson::Value& v, int64_t& out) {
  if (!v.isNumber()) return false;
  const std::string& t = v.asNumber().text;
  // The number's own text is parsed and must be used up: "5" is read, while "5.0" and "1e3" stop
  // early and are refused. out may have been written even then, so it counts only when the answer
  // is true.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size();
}

bool ReadArg(const ojson::Value& v, int& out) {
  // Read wide first, so that 2147483648 is refused rather than wrapped to a negative int.
  int64_t wide = 0;
  if (!ReadArg(v, wide) || wide < std::numeric_limits<int>::min() ||
      wide > std::numeric_limits<int>::max())
    return false;
  out = static_cast<int>(wide);
  return true;
}

bool ReadArg(const ojson::Value& v, double& out) {
  if (!v.isNumber()) return false;
  const std::string& t = v.asNumber().text;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size() && std::isfinite(out);
}

bool ReadArg(const ojson::Value& v, ojson::Value& out) {
  out = v;
  return true;
}

bool ReadArg(const ojson::Value& v, ojson::Array& out) {
  if (!v.isArray()) return false;
  out = v.asArray();
  return true;
}

bool ReadArg(const ojson::Value& v, ojson::Object& out) {
  if (!v.isObject()) return false;
  out = v.asObject();
  return true;
}

bool ReadArg(const ojson::Value& v, std::vector<std::string>& out) {
  if (!v.isArray()) return false;
  out.clear();
  for (const auto& item : v.asArray()) {
    // A refusal midway leaves the earlier items in out: ["a", 1] answers false with "a" already
    // stored.
    if (!item.isString()) return false;
    out.push_back(item.asString());
  }
  return true;
}

bool ReadArg(const ojson::Value& v, std::map<std::string, std::string>& out) {
  if (!v.isObject()) return false;
  out.clear();
  for (const auto& [key, item] : v.asObject()) {
    if (!item.isString()) return false;
    // If a key comes twice, emplace keeps the first value.
    out.emplace(key, item.asString());
  }
  return true;
}

ojson::Value numberValue(double d) {
  if (!std::isfinite(d)) return ojson::Value();
  // The shortest form of a double takes at most 24 characters, as in "-2.2250738585072014e-308",
  // so the buffer is large enough.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return ojson::Value();
  return ojson::Value(ojson::Number{std::string(buf, end)});
}

void Operations::add(std::string name, Handler handler) {
  // Drops the count left by an earlier bind() of the same name; bind() itself calls add() first
  // and records its count afterwards.
  counts_.erase(name);
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

void Operations::wrap(std::string_view name, const std::function<Handler(Handler)>& around) {
  auto it = handlers_.find(name);
  // The old handler moves into around, which must keep it if it is to be called; an unknown name
  // is ignored.
  if (it != handlers_.end()) it->second = around(std::move(it->second));
}

// The pointer survives additions of other names, as map nodes do not move; adding the same name
// again replaces the handler behind it.
const Handler* Operations::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> Operations::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  return out;
}

std::optional<size_t> Operations::argCount(std::string_view name) const {
  auto it = counts_.find(name);
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tw::host
