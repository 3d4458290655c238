#include "host/events.h"

#include <optional>
#include <string>
#include <vector>

namespace tw::host {

Result<std::string> DispatchScript(std::string_view name, const ojson::Value& payload) {
  // The writer turns bytes that are not UTF-8 into U+FFFD and escapes the line separators that
  // would end a script line, so any text gives a well-formed call.
  auto n = ojson::Encode(ojson::Value(name));
  if (!n.ok()) return n.error();
  // A payload kept as its text (the whole ping table, a megabyte or more) is copied once, into a
  // script made at its length, rather than written again and then joined piece by piece.
  std::optional<std::string> written;
  if (!payload.isEncoded()) {
    auto p = ojson::Encode(payload);
    if (!p.ok()) return p.error().wrap("событие " + *n);
    written = std::move(*p);
  }
  const std::string& p = written ? *written : payload.asEncoded().text();
  constexpr std::string_view kHead = "try{window.twHost.__dispatch(";
  constexpr std::string_view kTail = ")}catch(e){console.error(e)}\n";
  std::string script;
  script.reserve(kHead.size() + n->size() + 1 + p.size() + kTail.size());
  script.append(kHead).append(*n).append(",").append(p).append(kTail);
  return script;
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
