// Keys, views and the repair of stored keys after the subscription list changes.
#include "engine/subscriptions.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/subs_texts.h"
#include "util/text.h"

namespace tw::engine {

namespace {

std::string viewTitle(const model::Subscription& sub, bool local) {
  if (!isBlank(sub.Title)) return sub.Title;
  return local ? texts::kLocalTitle : hostOf(sub.URL);
}

SubView viewOf(const model::Subscription& sub, bool refreshing) {
  SubView v;
  v.URL = sub.URL;
  v.Local = startsWith(sub.URL, "local:");
  v.Title = viewTitle(sub, v.Local);
  v.Info = sub.Info;
  v.UpdatedAt = sub.UpdatedAtMillis;
  v.Refreshing = refreshing;
  const auto keys = serverKeys(sub);
  v.Servers.reserve(sub.Servers.size());
  for (size_t i = 0; i < sub.Servers.size(); ++i) {
    const auto& s = sub.Servers[i];
    v.Servers.push_back({keys[i], displayName(s), s.Address, s.Port, model::ServerProtocolLine(s),
                         s.HasBalancer, s.HasFinalmask(), s.UsesXdns()});
  }
  return v;
}

// Old key -> new key for every server whose old key is gone and whose soft identity is still
// there.
std::map<std::string, std::string> keyMoves(const model::Subscription& before,
                                            const model::Subscription& after) {
  const auto oldKeys = serverKeys(before);
  const auto newKeys = serverKeys(after);
  const std::unordered_set<std::string> present(newKeys.begin(), newKeys.end());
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

}  // namespace

ojson::Value ToJson(const ServerView& v) {
  return ojson::Ordered{
      {"key", v.Key},   {"name", v.Name},         {"address", v.Address},     {"port", v.Port},
      {"line", v.Line}, {"balancer", v.Balancer}, {"finalmask", v.Finalmask}, {"xdns", v.Xdns}};
}

ojson::Value ToJson(const SubView& v) {
  ojson::Array servers;
  servers.reserve(v.Servers.size());
  for (const auto& s : v.Servers) servers.push_back(ToJson(s));
  return ojson::Ordered{{"url", v.URL},
                        {"title", v.Title},
                        {"local", v.Local},
                        {"info", model::ToJson(v.Info)},
                        {"updatedAt", v.UpdatedAt},
                        {"refreshing", v.Refreshing},
                        {"servers", std::move(servers)}};
}

ojson::Value ToJson(const std::vector<SubView>& views) {
  ojson::Array out;
  out.reserve(views.size());
  for (const auto& v : views) out.push_back(ToJson(v));
  return out;
}

ojson::Value ToJson(const AddResult& r) {
  return ojson::Ordered{{"title", r.Title}, {"servers", r.Servers}, {"url", r.URL}};
}

Subscriptions::Subscriptions(Hub& hub, store::Store& store, SubscriptionOptions options,
                             SubscriptionSeams seams)
    : hub_(hub),
      store_(store),
      clock_(hub.clock()),
      options_(std::move(options)),
      seams_(std::move(seams)) {
  parser_.Now = [&clock = clock_] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.unixMillis()));
  };
}

void Subscriptions::shutdown() {
  tasks_.cancel();
  tasks_.wait();
}

std::vector<indexed> Subscriptions::indexedServers() const {
  return indexServers(store_.Subscriptions());
}

std::optional<indexed> Subscriptions::findServer(std::string_view key) const {
  for (auto& entry : indexedServers())
    if (entry.key == key) return std::move(entry);
  return std::nullopt;
}

// The stored list and the refreshing marks are read together under refreshMu_; the views are
// built after it is released, so a large list does not hold up a refresh's marks.
std::vector<SubView> Subscriptions::Views() const {
  std::vector<model::Subscription> subs;
  std::set<std::string, std::less<>> marked;
  {
    std::lock_guard lock(refreshMu_);
    subs = store_.Subscriptions();
    for (const auto& entry : refreshing_) marked.insert(entry.first);
  }
  std::vector<SubView> views;
  views.reserve(subs.size());
  for (const auto& sub : subs) views.push_back(viewOf(sub, marked.contains(sub.URL)));
  return views;
}

void Subscriptions::emitSubs() {
  hub_.emit("subs", ToJson(Views()));
}

void Subscriptions::ensureSelection() {
  const auto list = indexedServers();
  const std::string selected = hub_.Settings().SelectedKey;
  if (std::any_of(list.begin(), list.end(), [&](const indexed& e) { return e.key == selected; }))
    return;
  const std::string first = list.empty() ? std::string() : list.front().key;
  hub_.UpdateSettings([&](store::Settings& s) { s.SelectedKey = first; });
}

void Subscriptions::rekey(const model::Subscription& before, const model::Subscription& after) {
  const auto moves = keyMoves(before, after);
  if (moves.empty()) return;
  if (auto it = moves.find(hub_.Settings().SelectedKey); it != moves.end()) {
    const auto [from, to] = *it;
    hub_.UpdateSettings([&](store::Settings& s) {
      if (s.SelectedKey == from) s.SelectedKey = to;
    });
  }
  if (auto it = moves.find(hub_.Snapshot().ActiveKey); it != moves.end())
    hub_.update(0, edits::ActiveKeyMoved{it->first, it->second});
  if (seams_.movePings) seams_.movePings(moves);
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
    if (e.server.Name != before.Name) continue;
    if (e.server.Address == before.Address) return std::move(e);
    if (!sameName) sameName = std::move(e);
  }
  return sameName;
}

}  // namespace tw::engine
