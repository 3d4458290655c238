/*
 * Ranks servers for the automatic choice, using functions that keep no state. homeAddress names
 * the subscription whose servers go first, and pickTiers splits the list into ordered groups.
 * Given ping results, pickGood chooses among those that pass goodResult, while pickFallback
 * settles for the lowest latency under a looser limit.
 */
#include "engine/autopick.h"

#include <algorithm>

namespace tw::engine {

namespace {

constexpr size_t kFirstTier = 30;
constexpr int64_t kGoodMaxMs = 200;
constexpr int64_t kGoodMaxJitter = 50;
constexpr int64_t kHysteriaSlack = 30;
constexpr int64_t kFallbackBelowMs = 2000;

bool isHysteria(const indexed& it) {
  return it.server->Protocol == "HYSTERIA2";
}

}  // namespace

std::vector<indexed> hysteriaFirst(const std::vector<indexed>& list) {
  std::vector<indexed> out = list;
  // The partition is stable, so the incoming order survives within both halves.
  std::stable_partition(out.begin(), out.end(), isHysteria);
  return out;
}

std::string homeAddress(const std::string& selectedKey, const std::vector<indexed>& fresh,
                        const std::vector<indexed>& list) {
  // A selected server that belongs to no subscription gives an empty address; the head of the list
  // is used only when the key is not found.
  for (const auto& it : fresh)
    if (it.key == selectedKey) return it.sub ? it.sub->URL : std::string();
  return list.empty() || !list.front().sub ? std::string() : list.front().sub->URL;
}

std::vector<std::vector<indexed>> pickTiers(const std::vector<indexed>& list,
                                            const std::string& home, bool whitelist) {
  std::vector<indexed> own, others;
  for (const auto& it : list) (it.sub && it.sub->URL == home ? own : others).push_back(it);
  if (whitelist) {
    std::vector<indexed> xdns, rest;
    for (const auto& it : list) (it.server->UsesXdns() ? xdns : rest).push_back(it);
    // With at least one xdns server, the split by subscription is replaced by xdns against the
    // rest; with none, it stays.
    if (!xdns.empty()) {
      own = std::move(xdns);
      others = std::move(rest);
    }
  }
  own = hysteriaFirst(own);
  others = hysteriaFirst(others);
  // Always three groups, some possibly empty: 45 own servers give 30, 15 and the others, while 12
  // give 12, none and the others.
  const size_t cut = std::min(own.size(), kFirstTier);
  return {std::vector<indexed>(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(cut)),
          std::vector<indexed>(own.begin() + static_cast<std::ptrdiff_t>(cut), own.end()),
          std::move(others)};
}

bool goodResult(const candidate& c, bool whitelist) {
  if (!c.res.Error.empty()) return false;
  // Under the whitelist an xdns server that answered is good at any latency or jitter.
  if (whitelist && c.it.server->UsesXdns()) return true;
  return c.res.Ms >= 1 && c.res.Ms <= kGoodMaxMs && c.res.Jitter <= kGoodMaxJitter;
}

std::optional<std::string> pickGood(const std::vector<candidate>& answers, bool whitelist) {
  const candidate* fastest = nullptr;
  for (const auto& c : answers)
    if (goodResult(c, whitelist) && (!fastest || c.res.Ms < fastest->res.Ms)) fastest = &c;
  if (!fastest) return std::nullopt;
  const candidate* hysteria = nullptr;
  // A good HYSTERIA2 server wins if it is at most 30 ms slower: against a fastest of 80 ms, 110 is
  // taken and 111 is not.
  for (const auto& c : answers)
    if (goodResult(c, whitelist) && isHysteria(c.it) &&
        c.res.Ms <= fastest->res.Ms + kHysteriaSlack && (!hysteria || c.res.Ms < hysteria->res.Ms))
      hysteria = &c;
  return (hysteria ? hysteria : fastest)->it.key;
}

std::optional<std::string> pickFallback(const std::vector<candidate>& answers) {
  const candidate* best = nullptr;
  for (const auto& c : answers)
    if (!best || c.res.Ms < best->res.Ms) best = &c;
  // Jitter plays no part here; 1999 ms is still accepted, 2000 is not.
  if (!best || best->res.Ms >= kFallbackBelowMs) return std::nullopt;
  return best->it.key;
}

}  // namespace tw::engine
