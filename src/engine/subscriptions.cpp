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
  std::string of(const model::ServerConfig& s) {
    const bool finalmask = s.HasFinalmask();
    for (const Made& m : made_) {
      if (m.finalmask == finalmask && m.protocol == s.Protocol && m.security == s.Security &&
          m.network == s.Network)
        return m.line;
    }
    std::string line = model::ServerProtocolLine(s);
    if (made_.size() < kKept) made_.push_back({s.Protocol, s.Security, s.Network, finalmask, line});
    return line;
  }

 private:
  static constexpr size_t kKept = 32;  // beyond that, an odd list: each line is made anew
  struct Made {
    std::string protocol, security, network;
    bool finalmask;
    std::string line;
  };
  std::vector<Made> made_;
};

SubView viewOf(const model::Subscription& sub, const std::vector<std::string>& keys,
               bool refreshing, Lines& lines) {
  SubView v;
  v.URL = sub.URL;
  v.Local = startsWith(sub.URL, "local:");
  v.Title = viewTitle(sub, v.Local);
  v.Info = sub.Info;
  v.UpdatedAt = sub.UpdatedAtMillis;
  v.Refreshing = refreshing;
  v.Servers.reserve(sub.Servers.size());
  for (size_t i = 0; i < sub.Servers.size(); ++i) {
    const auto& s = sub.Servers[i];
    v.Servers.push_back({keys[i], displayName(s), s.Address, s.Port, lines.of(s), s.HasBalancer,
                         s.HasFinalmask(), s.UsesXdns()});
  }
  return v;
}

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

// The views' texts are moved into the payload. Members are added one by one: an initializer
// list would copy each value, the server list with it.
ojson::Value serverJson(ServerView&& v) {
  ojson::Ordered o;
  o.reserve(8);
  o.emplace_back("key", std::move(v.Key));
  o.emplace_back("name", std::move(v.Name));
  o.emplace_back("address", std::move(v.Address));
  o.emplace_back("port", v.Port);
  o.emplace_back("line", std::move(v.Line));
  o.emplace_back("balancer", v.Balancer);
  o.emplace_back("finalmask", v.Finalmask);
  o.emplace_back("xdns", v.Xdns);
  return o;
}

ojson::Value subJson(SubView&& v) {
  ojson::Array servers;
  servers.reserve(v.Servers.size());
  for (auto& s : v.Servers) servers.push_back(serverJson(std::move(s)));
  ojson::Ordered o;
  o.reserve(7);
  o.emplace_back("url", std::move(v.URL));
  o.emplace_back("title", std::move(v.Title));
  o.emplace_back("local", v.Local);
  o.emplace_back("info", model::ToJson(v.Info));
  o.emplace_back("updatedAt", v.UpdatedAt);
  o.emplace_back("refreshing", v.Refreshing);
  o.emplace_back("servers", std::move(servers));
  return o;
}

}  // namespace

ojson::Value ToJson(const ServerView& v) {
  return serverJson(ServerView(v));
}

ojson::Value ToJson(const SubView& v) {
  return subJson(SubView(v));
}

ojson::Value ToJson(const std::vector<SubView>& views) {
  return ToJson(std::vector<SubView>(views));
}

ojson::Value ToJson(std::vector<SubView>&& views) {
  ojson::Array out;
  out.reserve(views.size());
  for (auto& v : views) out.push_back(subJson(std::move(v)));
  return out;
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
void Subscriptions::eachView(const std::function<void(size_t)>& count,
                             const std::function<void(SubView&&)>& take) const {
  std::vector<store::Store::Record> subs;
  std::set<std::string, std::less<>> marked;
  {
    std::lock_guard lock(refreshMu_);
    subs = store_.Records();
    for (const auto& entry : refreshing_) marked.insert(entry.first);
  }
  const auto keys = keys_.keysOfAll(subs);
  Lines lines;
  count(subs.size());
  for (size_t i = 0; i < subs.size(); ++i)
    take(viewOf(*subs[i], *keys[i], marked.contains(subs[i]->URL), lines));
}

std::vector<SubView> Subscriptions::Views() const {
  std::vector<SubView> views;
  eachView([&](size_t all) { views.reserve(all); },
           [&](SubView&& v) { views.push_back(std::move(v)); });
  return views;
}

// Written a subscription at a time: the views of ten thousand servers and their tree at once
// would be some 8 MB, the text a fraction of that. Its numbers are whole numbers and always
// encode.
std::optional<ojson::Value> Subscriptions::viewsJson() const {
  ojson::ArrayText text;
  bool ok = true;
  eachView([&](size_t all) { text = ojson::ArrayText(all); },
           [&](SubView&& v) { ok = ok && text.add(subJson(std::move(v))).ok(); });
  if (!ok) return std::nullopt;
  return std::move(text).value();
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
