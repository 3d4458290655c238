/*
 * Keeps server keys per subscription URL, so an unchanged record is not hashed again. The public
 * calls take mu_ and go through keysLocked, which compares the stored record with the given one
 * and computes keys only on a mismatch. Pairing keys with servers happens after the lock is
 * released, since entries reads only the records and constant key lists handed to it.
 */
#include "engine/keycache.h"

#include <set>
#include <utility>

namespace tw::engine {

// Equal server counts, checked first, keep b.Servers[i] in range. A further field that serverKeys
// comes to read must be compared here too, or old keys would be served.
bool KeyCache::sameInputs(const model::Subscription& a, const model::Subscription& b) {
  if (&a == &b) return true;
  if (a.URL != b.URL || a.Title != b.Title || a.Servers.size() != b.Servers.size()) return false;
  for (size_t i = 0; i < a.Servers.size(); ++i) {
    const model::ServerConfig& x = a.Servers[i];
    const model::ServerConfig& y = b.Servers[i];
    if (x.Port != y.Port || x.Name != y.Name || x.Address != y.Address ||
        x.Protocol != y.Protocol || x.RawXrayConfig != y.RawXrayConfig)
      return false;
  }
  return true;
}

KeyCache::Keys KeyCache::keysLocked(const Record& sub) {
  auto it = byURL_.find(sub->URL);
  if (it != byURL_.end() && sameInputs(*it->second.source, *sub)) {
    // The newer record stands for the same keys; the older one may go.
    it->second.source = sub;
    return it->second.keys;
  }
  Keys keys = std::make_shared<const std::vector<std::string>>(serverKeys(*sub));
  // Replaces the entry of a changed record; callers still holding the old list keep it alive
  // through their own pointer.
  byURL_.insert_or_assign(sub->URL, Entry{sub, keys});
  return keys;
}

// Needs mu_ held by the caller. The views point into the records' URLs, which subs keeps alive.
void KeyCache::keepOnly(const std::vector<Record>& subs) {
  std::set<std::string_view> listed;
  for (const auto& s : subs) listed.insert(s->URL);
  std::erase_if(byURL_, [&](const auto& entry) { return !listed.contains(entry.first); });
}

KeyCache::Keys KeyCache::keys(const Record& sub) {
  std::lock_guard lock(mu_);
  return keysLocked(sub);
}

std::vector<KeyCache::Keys> KeyCache::listLocked(const std::vector<Record>& subs) {
  std::vector<Keys> out;
  out.reserve(subs.size());
  for (const auto& s : subs) out.push_back(keysLocked(s));
  return out;
}

std::vector<KeyCache::Keys> KeyCache::keysOfAll(const std::vector<Record>& subs) {
  std::lock_guard lock(mu_);
  auto out = listLocked(subs);
  keepOnly(subs);
  return out;
}

std::vector<indexed> KeyCache::index(const std::vector<Record>& subs) {
  return entries(subs, keysOfAll(subs));
}

std::vector<indexed> KeyCache::indexSome(const std::vector<Record>& subs) {
  std::vector<Keys> keys;
  {
    std::lock_guard lock(mu_);
    keys = listLocked(subs);
  }
  return entries(subs, keys);
}

std::vector<indexed> KeyCache::entries(const std::vector<Record>& subs,
                                       const std::vector<Keys>& keys) {
  size_t total = 0;
  for (const auto& s : subs) total += s->Servers.size();
  std::vector<indexed> out;
  out.reserve(total);
  // keys must run parallel to subs: subscriptions of 2 and 3 servers give 5 entries, the fourth
  // using keys[1][1].
  for (size_t k = 0; k < subs.size(); ++k) {
    for (size_t i = 0; i < subs[k]->Servers.size(); ++i)
      out.push_back(entryOf(subs[k], i, (*keys[k])[i]));
  }
  return out;
}

}  // namespace tw::engine
