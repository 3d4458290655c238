#include "engine/ping_result.h"

#include <algorithm>
#include <utility>

#include "engine/ping_texts.h"
#include "util/http.h"
#include "util/text.h"

namespace tw::engine {

namespace {

// The written members, in the order an object sorts them.
template <class Record, class Fn>
void eachField(Record& r, Fn&& fn) {
  fn("at", r.At);
  fn("error", r.Error);
  fn("exitCc", r.ExitCC);
  fn("exitLocation", r.ExitLocation);
  fn("jitter", r.Jitter);
  fn("ms", r.Ms);
  fn("pending", r.Pending);
}

}  // namespace

// Ordered members in that order: a table of thousands of results is made for every "pings"
// event and every save, and an object's sorted members cost a block of their own each.
ojson::Value ToJson(const PingResult& r) {
  ojson::Ordered o;
  o.reserve(7);
  eachField(r, [&](const char* name, const auto& v) { o.emplace_back(name, v); });
  return o;
}

// The map's order is the byte order of the keys, an object's own.
ojson::Value ToJson(const PingTable& t) {
  ojson::Ordered o;
  o.reserve(t.size());
  for (const auto& [key, r] : t) o.emplace_back(key, ToJson(r));
  return o;
}

namespace {

Result<PingResult> resultFromJson(const ojson::Value& v) {
  if (!v.isObject()) return Error(pingtexts::kEntryNotObject);
  ojson::Fields f(v.asObject());
  PingResult r;
  eachField(r, [&](const char* name, auto& v) { f.read(name, v); });
  if (!f.ok()) return f.status().error();
  return r;
}

}  // namespace

Result<PingTable> PingTableFromJson(std::string_view text) {
  auto doc = ojson::DecodeObject(text);
  if (!doc) return doc.error();
  PingTable t;
  for (const auto& [key, v] : *doc) {
    auto r = resultFromJson(v);
    if (!r) return r.error();
    t.emplace(key, std::move(*r));
  }
  return t;
}

std::string failCause(const Error& e) {
  const std::string text = toLower(e.text());
  if (e.is(kDeadlineCode) || e.is(http::kTimeoutCode) || contains(text, "timeout"))
    return "timeout";
  if (contains(text, "refused")) return "refused";
  if (contains(text, "reset")) return "reset";
  if (contains(text, "tls") || contains(text, "certificate")) return "tls";
  if (contains(text, "no such host")) return "dns";
  if (contains(text, "eof")) return "no_traffic";
  if (contains(text, "socks")) return "handshake";
  return "other";
}

int64_t latencyMillis(probe::Duration d) {
  return std::max<int64_t>(1, d.count() / 1'000'000);
}

int64_t bestMillis(const std::vector<probe::Duration>& all) {
  return latencyMillis(probe::Best(all));
}

int64_t jitterMillis(const std::vector<probe::Duration>& followUps) {
  if (followUps.size() < 2) return -1;
  int64_t sum = 0;
  for (size_t i = 1; i < followUps.size(); ++i) {
    int64_t d = (followUps[i] - followUps[i - 1]).count();
    sum += d < 0 ? -d : d;
  }
  return sum / int64_t(followUps.size() - 1) / 1'000'000;
}

}  // namespace tw::engine
