#include "host/events.h"

#include <vector>

namespace tw::host {

Result<std::string> DispatchScript(std::string_view name, const ojson::Value& payload) {
  // The writer turns bytes that are not UTF-8 into U+FFFD and escapes the line separators that
  // would end a script line, so any text gives a well-formed call.
  auto n = ojson::Encode(ojson::Value(name));
  auto p = ojson::Encode(payload);
  if (!n.ok()) return n.error();
  if (!p.ok()) return p.error().wrap("событие " + *n);
  return "try{window.twHost.__dispatch(" + *n + "," + *p + ")}catch(e){console.error(e)}\n";
}

Status EventQueue::push(std::string_view name, const ojson::Value& payload) {
  auto script = DispatchScript(name, payload);
  if (!script.ok()) return script.error();
  fifo_.push(std::move(*script));
  return {};
}

bool EventQueue::take(std::string& script, size_t max) {
  std::vector<std::string> items;
  const bool more = fifo_.take(items, max);
  script.clear();
  for (const auto& s : items) script += s;
  return more;
}

}  // namespace tw::host
