// Keys, views and the repair of stored keys after the subscription list changes.
#include "engine/subscriptions.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/subs_texts.h"
#include "util/text.h"
#include "util/weburl.h"

namespace tw::engine {

namespace {

std::string viewTitle(const model::Subscription& sub, bool local) {
  if (!isBlank(sub.Title)) return sub.Title;
  return local ? texts::kLocalTitle : hostOf(sub.URL);
}

// The protocol lines of one set of views. A line is made of the protocol, the security, the
// transport and whether the server has a finalmask, and a panel's thousands of servers share a
// handful of those: each different one is made once.
class Lines {
 public:
  // Good until the next call.
  const std::string& of(const model::ServerConfig& s) {
    const bool finalmask = s.HasFinalmask();
    for (const Made& m : made_) {
      if (m.finalmask == finalmask && m.protocol == s.Protocol && m.security == s.Security &&
          m.network == s.Network)
        return m.line;
    }
    if (made_.size() == kKept) return odd_ = model::ServerProtocolLine(s);
    made_.push_back({s.Protocol, s.Security, s.Network, finalmask, model::ServerProtocolLine(s)});
    return made_.back().line;
  }

 private:
  static constexpr size_t kKept = 32;  // beyond that, an odd list: each line is made anew
  struct Made {
    std::string protocol, security, network;
    bool finalmask;
    std::string line;
  };
  std::vector<Made> made_;
  std::string odd_;
};

// Old key -> new key for every server whose old key is gone and whose soft identity is still
// there.
std::map<std::string, std::string> keyMoves(const std::vector<std::string>& oldKeys,
                                            const model::Subscription& before,
                                            const std::vector<std::string>& newKeys,
                                            const model::Subscription& after) {
  const std::unordered_set<std::string_view> present(newKeys.begin(), newKeys.end());
  // Only a key that is gone can move: a refresh that kept every key needs no soft identities.
  if (std::all_of(oldKeys.begin(), oldKeys.end(),
                  [&](const std::string& k) { return present.contains(k); }))
    return {};
  const auto newSoft = softIdentities(after);
  std::unordered_map<std::string, std::string> bySoft;
  for (size_t i = 0; i < newSoft.size(); ++i) bySoft.emplace(newSoft[i], newKeys[i]);
  const auto oldSoft = softIdentities(before);
  std::map<std::string, std::string> moves;
  for (size_t i = 0; i < oldSoft.size(); ++i) {
    auto it = bySoft.find(oldSoft[i]);
    if (it != bySoft.end() && !present.contains(oldKeys[i])) moves.emplace(oldKeys[i], it->second);
  }
  return moves;
}

// A view's members in their order, whether they are read from a view or from the stored record
// itself: the "subs" payload of thousands of servers is written straight from the records,
// without views or trees made only to be written.
struct ServerFields {
  std::string_view key, name, address;
  int64_t port;
  std::string_view line;
  bool balancer, finalmask, xdns;
};

void writeServer(ojson::StreamText& t, const ServerFields& f) {
  t.beginObject();
  t.member("key", f.key);
  t.member("name", f.name);
  t.member("address", f.address);
  t.member("port", f.port);
  t.member("line", f.line);
  t.member("balancer", f.balancer);
  t.member("finalmask", f.finalmask);
  t.member("xdns", f.xdns);
  t.endObject();
}

struct SubFields {
  std::string_view url, title;
  bool local;
  const model::SubscriptionInfo& info;
  int64_t updatedAt;
  bool refreshing;
};

// server(i) gives the fields of the i-th of count servers.
template <class Server>
void writeSub(ojson::StreamText& t, const SubFields& f, size_t count, Server&& server) {
  t.beginObject();
  t.member("url", f.url);
  t.member("title", f.title);
  t.member("local", f.local);
  t.name("info");
  t.value(model::ToJson(f.info));
  t.member("updatedAt", f.updatedAt);
  t.member("refreshing", f.refreshing);
  t.name("servers");
  t.beginArray();
  for (size_t i = 0; i < count; ++i) writeServer(t, server(i));
  t.endArray();
  t.endObject();
}

ServerFields fieldsOf(const ServerView& v) {
  return {v.Key, v.Name, v.Address, v.Port, v.Line, v.Balancer, v.Finalmask, v.Xdns};
}

void writeView(ojson::StreamText& t, const SubView& v) {
  writeSub(t, {v.URL, v.Title, v.Local, v.Info, v.UpdatedAt, v.Refreshing}, v.Servers.size(),
           [&](size_t i) { return fieldsOf(v.Servers[i]); });
}

// A stored server's view, its key and line given.
ServerFields fieldsOf(const model::ServerConfig& s, std::string_view key, Lines& lines) {
  return {key,         displayNameView(s), s.Address,        s.Port,
          lines.of(s), s.HasBalancer,      s.HasFinalmask(), s.UsesXdns()};
}

// A stored subscription's own members; the title is kept in title.
SubFields headOf(const model::Subscription& sub, bool refreshing, std::string& title) {
  const bool local = startsWith(sub.URL, "local:");
  title = viewTitle(sub, local);
  return {sub.URL, title, local, sub.Info, sub.UpdatedAtMillis, refreshing};
}

void writeRecord(ojson::StreamText& t, const model::Subscription& sub,
                 const std::vector<std::string>& keys, bool refreshing, Lines& lines) {
  std::string title;
  writeSub(t, headOf(sub, refreshing, title), sub.Servers.size(),
           [&](size_t i) { return fieldsOf(sub.Servers[i], keys[i], lines); });
}

SubView viewOf(const model::Subscription& sub, const std::vector<std::string>& keys,
               bool refreshing, Lines& lines) {
  std::string title;
  const SubFields head = headOf(sub, refreshing, title);
  SubView v{std::string(head.url), std::move(title), head.local, head.info,
            head.updatedAt,        head.refreshing,  {}};
  v.Servers.reserve(sub.Servers.size());
  for (size_t i = 0; i < sub.Servers.size(); ++i) {
    const ServerFields f = fieldsOf(sub.Servers[i], keys[i], lines);
    v.Servers.push_back({std::string(f.key), std::string(f.name), std::string(f.address), f.port,
                         std::string(f.line), f.balancer, f.finalmask, f.xdns});
  }
  return v;
}

// About the length of the list's text: each subscription's and each server's names,
// punctuation, numbers, key and line, and their texts as they stand.
size_t expectedLength(const std::vector<store::Store::Record>& subs) {
  constexpr size_t kSubFrame = 320, kServerFrame = 176;
  size_t n = 2;
  for (const auto& sub : subs) {
    n += kSubFrame + sub->URL.size() + sub->Title.size() + sub->Info.Announce.size() +
         sub->Info.SupportURL.size() + sub->Info.WebPageURL.size();
    for (const auto& s : sub->Servers) n += kServerFrame + s.Name.size() + s.Address.size();
  }
  return n;
}

// Its numbers are whole numbers and its members in place, so the text always comes out.
ojson::Value written(ojson::StreamText&& t) {
  auto value = std::move(t).value();
  return value ? std::move(*value) : ojson::Value();
}

}  // namespace

ojson::Value ToJson(const ServerView& v) {
  ojson::StreamText t;
  writeServer(t, fieldsOf(v));
  return written(std::move(t));
}

ojson::Value ToJson(const SubView& v) {
  ojson::StreamText t;
  writeView(t, v);
  return written(std::move(t));
}

ojson::Value ToJson(const std::vector<SubView>& views) {
  ojson::StreamText t;
  t.beginArray();
  for (const SubView& v : views) writeView(t, v);
  t.endArray();
  return written(std::move(t));
}

ojson::Value ToJson(const AddResult& r) {
  return ojson::Ordered{{"title", r.Title}, {"servers", r.Servers}, {"url", r.URL}};
}

Subscriptions::Subscriptions(Hub& hub, store::Store& store, KeyCache& keys, Facts& facts,
                             PingMoves& pings, ConnectionEnder& ender, SubscriptionOptions options)
    : hub_(hub),
      store_(store),
      keys_(keys),
      clock_(hub.clock()),
      options_(std::move(options)),
      facts_(facts),
      pings_(pings),
      ender_(ender) {
  parser_.Now = [&clock = clock_] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.unixMillis()));
  };
}

void Subscriptions::shutdown() {
  tasks_.cancel();
  tasks_.wait();
}

std::vector<indexed> Subscriptions::indexedServers() const {
  return keys_.index(store_.Records());
}

// The first server with the key in list order, without copying every other server.
std::optional<indexed> Subscriptions::findServer(std::string_view key) const {
  const auto records = store_.Records();
  const auto keys = keys_.keysOfAll(records);
  for (size_t k = 0; k < records.size(); ++k) {
    const auto& list = *keys[k];
    auto it = std::find(list.begin(), list.end(), key);
    if (it != list.end()) return entryOf(records[k], size_t(it - list.begin()), *it);
  }
  return std::nullopt;
}

// The stored list and the refreshing marks are read together under refreshMu_; the views are
// built after it is released, so a large list does not hold up a refresh's marks.
void Subscriptions::eachRecord(
    const std::function<void(const std::vector<store::Store::Record>&)>& before,
    const RecordVisit& take) const {
  std::vector<store::Store::Record> subs;
  std::set<std::string, std::less<>> marked;
  {
    std::lock_guard lock(refreshMu_);
    subs = store_.Records();
    for (const auto& entry : refreshing_) marked.insert(entry.first);
  }
  const auto keys = keys_.keysOfAll(subs);
  before(subs);
  for (size_t i = 0; i < subs.size(); ++i) take(*subs[i], *keys[i], marked.contains(subs[i]->URL));
}

std::vector<SubView> Subscriptions::Views() const {
  std::vector<SubView> views;
  Lines lines;
  eachRecord([&](const std::vector<store::Store::Record>& subs) { views.reserve(subs.size()); },
             [&](const model::Subscription& sub, const std::vector<std::string>& keys,
                 bool refreshing) { views.push_back(viewOf(sub, keys, refreshing, lines)); });
  return views;
}

// Written a subscription at a time, straight from the records: the views of ten thousand servers
// and their tree would be some 8 MB, the text a fraction of that.
std::optional<ojson::Value> Subscriptions::viewsJson() const {
  ojson::StreamText text;
  Lines lines;
  eachRecord(
      [&](const std::vector<store::Store::Record>& subs) {
        text = ojson::StreamText(expectedLength(subs));
        text.beginArray();
      },
      [&](const model::Subscription& sub, const std::vector<std::string>& keys, bool refreshing) {
        writeRecord(text, sub, keys, refreshing, lines);
      });
  text.endArray();
  auto value = std::move(text).value();
  if (!value) return std::nullopt;
  return std::move(*value);
}

// One payload at a time: the views of thousands of servers are megabytes, and a connect that
// refreshes every stale subscription at once would otherwise build two for each. A caller that
// finds one being built leaves it to the builder, which builds once more after it, from the
// list as it is by then.
void Subscriptions::emitSubs() {
  {
    std::lock_guard l(emitMu_);
    if (emitting_) {
      emitAgain_ = true;
      return;
    }
    emitting_ = true;
  }
  try {
    for (;;) {
      if (auto views = viewsJson()) hub_.emit("subs", *views);
      // The end is told under the same lock as the check, so no change falls between.
      std::lock_guard l(emitMu_);
      if (!emitAgain_) {
        emitting_ = false;
        return;
      }
      emitAgain_ = false;
    }
  } catch (...) {
    std::lock_guard l(emitMu_);
    emitting_ = emitAgain_ = false;
    throw;
  }
}

void Subscriptions::ensureSelection() {
  if (auto gone = goneSelection()) repairSelection(*gone);
}

// Only the keys are needed, not the indexed copies of every server.
std::optional<Subscriptions::GoneSelection> Subscriptions::goneSelection() const {
  const auto all = keys_.keysOfAll(store_.Records());
  GoneSelection gone{hub_.Settings().SelectedKey, {}};
  for (const auto& keys : all) {
    if (std::find(keys->begin(), keys->end(), gone.selected) != keys->end()) return std::nullopt;
    if (gone.first.empty() && !keys->empty()) gone.first = keys->front();
  }
  return gone;
}

// A server the user selected since the look stands: only the selection it read is repaired.
void Subscriptions::repairSelection(const GoneSelection& gone) {
  hub_.UpdateSettings([&](store::Settings& s) {
    if (s.SelectedKey == gone.selected) s.SelectedKey = gone.first;
  });
}

void Subscriptions::rekey(const store::Store::Record& before, const store::Store::Record& after) {
  const auto oldKeys = keys_.keys(before);
  const auto newKeys = keys_.keys(after);
  // The cache hands the same keys back for a list whose key inputs did not change, as most
  // refreshes bring: nothing can have moved.
  if (oldKeys == newKeys) return;
  const auto moves = keyMoves(*oldKeys, *before, *newKeys, *after);
  if (moves.empty()) return;
  if (auto it = moves.find(hub_.Settings().SelectedKey); it != moves.end()) {
    const std::string& from = it->first;
    const std::string& to = it->second;
    hub_.UpdateSettings([&](store::Settings& s) {
      if (s.SelectedKey == from) s.SelectedKey = to;
    });
  }
  if (auto it = moves.find(hub_.Snapshot().ActiveKey); it != moves.end())
    hub_.update(0, edits::KeyMoved{it->first, it->second});
  pings_.movePings(moves);
}

void Subscriptions::Move(std::string_view url, int64_t step) {
  (void)store_.Move(url, step);  // a failed save reaches the log through the store's hook
  emitSubs();
}

void Subscriptions::ToggleCollapsed(std::string_view url) {
  hub_.UpdateSettings([&](store::Settings& s) {
    auto it = std::find(s.Collapsed.begin(), s.Collapsed.end(), url);
    if (it != s.Collapsed.end())
      s.Collapsed.erase(it);
    else
      s.Collapsed.emplace_back(url);
  });
}

std::optional<indexed> Subscriptions::resolveAfterRefresh(std::string_view key,
                                                          const model::ServerConfig& before) const {
  auto list = indexedServers();
  for (auto& e : list)
    if (e.key == key) return std::move(e);
  if (isBlank(before.Name)) return std::nullopt;
  std::optional<indexed> sameName;
  for (auto& e : list) {
    if (e.server->Name != before.Name) continue;
    if (e.server->Address == before.Address) return std::move(e);
    if (!sameName) sameName = std::move(e);
  }
  return sameName;
}

}  // namespace tw::engine
