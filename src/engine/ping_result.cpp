#include "engine/ping_result.h"

#include <algorithm>
#include <utility>

#include "engine/ping_texts.h"
#include "util/http.h"
#include "util/text.h"

namespace tw::engine {

ojson::Value ToJson(const PingResult& r) {
  return ojson::Object{{"ms", r.Ms},
                       {"jitter", r.Jitter},
                       {"error", r.Error},
                       {"pending", r.Pending},
                       {"at", r.At},
                       {"exitCc", r.ExitCC},
                       {"exitLocation", r.ExitLocation}};
}

ojson::Value ToJson(const PingTable& t) {
  ojson::Object o;
  for (const auto& [key, r] : t) o.emplace(key, ToJson(r));
  return o;
}

namespace {

Result<PingResult> resultFromJson(const ojson::Value& v) {
  if (!v.isObject()) return Error(pingtexts::kEntryNotObject);
  ojson::Fields f(v.asObject());
  PingResult r;
  f.read("ms", r.Ms);
  f.read("jitter", r.Jitter);
  f.read("error", r.Error);
  f.read("pending", r.Pending);
  f.read("at", r.At);
  f.read("exitCc", r.ExitCC);
  f.read("exitLocation", r.ExitLocation);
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
