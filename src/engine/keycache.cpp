#include "engine/keycache.h"

#include <set>
#include <utility>

namespace tw::engine {

bool KeyCache::sameInputs(const Entry& e, const model::Subscription& sub) {
  if (e.title != sub.Title || e.made.size() != sub.Servers.size()) return false;
  for (size_t i = 0; i < e.made.size(); ++i) {
    const Made& m = e.made[i];
    const model::ServerConfig& s = sub.Servers[i];
    if (m.port != s.Port || m.name != s.Name || m.address != s.Address ||
        m.protocol != s.Protocol || m.raw != s.RawXrayConfig)
      return false;
  }
  return true;
}

KeyCache::Keys KeyCache::keysLocked(const model::Subscription& sub) {
  auto it = byURL_.find(sub.URL);
  if (it != byURL_.end() && sameInputs(it->second, sub)) return it->second.keys;
  Entry e;
  e.title = sub.Title;
  e.made.reserve(sub.Servers.size());
  for (const auto& s : sub.Servers)
    e.made.push_back({s.Protocol, s.Name, s.Address, s.RawXrayConfig, s.Port});
  e.keys = std::make_shared<const std::vector<std::string>>(serverKeys(sub));
  Keys keys = e.keys;
  byURL_.insert_or_assign(sub.URL, std::move(e));
  return keys;
}

void KeyCache::keepOnly(const std::vector<model::Subscription>& subs) {
  std::set<std::string_view> listed;
  for (const auto& s : subs) listed.insert(s.URL);
  std::erase_if(byURL_, [&](const auto& entry) { return !listed.contains(entry.first); });
}

KeyCache::Keys KeyCache::keys(const model::Subscription& sub) {
  std::lock_guard lock(mu_);
  return keysLocked(sub);
}

std::vector<KeyCache::Keys> KeyCache::keysOfAll(const std::vector<model::Subscription>& subs) {
  std::lock_guard lock(mu_);
  std::vector<Keys> out;
  out.reserve(subs.size());
  for (const auto& s : subs) out.push_back(keysLocked(s));
  keepOnly(subs);
  return out;
}

std::vector<indexed> KeyCache::index(std::vector<model::Subscription> subs) {
  const auto keys = keysOfAll(subs);
  std::vector<indexed> out;
  for (size_t k = 0; k < subs.size(); ++k) {
    auto sub = std::make_shared<const model::Subscription>(std::move(subs[k]));
    for (size_t i = 0; i < sub->Servers.size(); ++i)
      out.push_back({sub, sub->Servers[i], (*keys[k])[i]});
  }
  return out;
}

}  // namespace tw::engine
