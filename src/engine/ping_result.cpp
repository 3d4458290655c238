#include "engine/ping_result.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "engine/ping_texts.h"
#include "util/http.h"
#include "util/text.h"

namespace tw::engine {

SharedText::SharedText(std::string text) {
  if (!text.empty()) text_ = std::make_shared<const std::string>(std::move(text));
}

const std::string& SharedText::str() const {
  static const std::string kNone;
  return text_ ? *text_ : kNone;
}

std::ostream& operator<<(std::ostream& out, const SharedText& t) {
  return out << t.str();
}

PingResult TextPool::share(PingResult r) {
  for (SharedText* t : {&r.Error, &r.ExitCC, &r.ExitLocation, &r.cause}) share(*t);
  // Texts seldom change, so a pool stays small; one that has doubled is looked over.
  if (texts_.size() > 2 * kept_ + 16) prune();
  return r;
}

void TextPool::share(SharedText& text) {
  if (text.empty()) return;
  auto it = texts_.find(std::string_view(text.str()));
  if (it != texts_.end()) {
    text = *it;
  } else {
    texts_.insert(text);
  }
}

void TextPool::prune() {
  std::erase_if(texts_, [](const SharedText& t) { return t.text_.use_count() == 1; });
  kept_ = texts_.size();
}

namespace {

// A member's written value: a shared text as the text it holds.
template <class T>
const T& written(const T& v) {
  return v;
}
const std::string& written(const SharedText& t) {
  return t.str();
}

// Read as the text; a table read shares its texts afterwards.
void readField(ojson::Fields& f, const char* name, SharedText& out) {
  std::string text;
  f.read(name, text);
  out = SharedText(std::move(text));
}
template <class T>
void readField(ojson::Fields& f, const char* name, T& out) {
  f.read(name, out);
}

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
  eachField(r, [&](const char* name, const auto& v) { o.emplace_back(name, written(v)); });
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

// About the length of the table's text: each result's names, punctuation and numbers, and its
// texts as they stand.
size_t expectedLength(const PingTable& t) {
  constexpr size_t kFrame = 104;
  size_t n = 2;
  for (const auto& [key, r] : t)
    n += kFrame + key.size() + r.Error.str().size() + r.ExitCC.str().size() +
         r.ExitLocation.str().size();
  return n;
}

// Written straight from the results: a tree of every result would be made only to be written.
ojson::StreamText tableText(const PingTable& t) {
  ojson::StreamText out(expectedLength(t));
  out.beginObject();
  for (const auto& [key, r] : t) {
    out.name(key);
    out.beginObject();
    eachField(r, [&](const char* name, const auto& v) { out.member(name, written(v)); });
    out.endObject();
  }
  out.endObject();
  return out;
}

}  // namespace

Result<std::string> EncodeTable(const PingTable& t) {
  return tableText(t).text();
}

Result<ojson::Value> EncodedTable(const PingTable& t) {
  return tableText(t).value();
}

namespace {

Result<PingResult> resultFromJson(const ojson::Value& v) {
  if (!v.isObject()) return Error(pingtexts::kEntryNotObject);
  ojson::Fields f(v.asObject());
  PingResult r;
  eachField(r, [&](const char* name, auto& v) { readField(f, name, v); });
  if (!f.ok()) return f.status().error();
  return r;
}

}  // namespace

Result<PingTable> PingTableFromJson(std::string_view text) {
  auto doc = ojson::DecodeObject(text);
  if (!doc) return doc.error();
  // A saved table of thousands of failed pings holds the same few texts thousands of times.
  TextPool texts;
  PingTable t;
  for (const auto& [key, v] : *doc) {
    auto r = resultFromJson(v);
    if (!r) return r.error();
    t.emplace_hint(t.end(), key, texts.share(std::move(*r)));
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
