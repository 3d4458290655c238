/*
 * Counts from the core's log lines how often each routing rule was hit and for which hosts. The
 * method line parses a text and updates both maps under mu_, while snapshot hands out the totals
 * and page the hosts of one rule. The enabled flag is only stored here; line does not consult it,
 * so callers must ask for it themselves.
 */
#include "engine/routehits.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>

#include "routes/routes.h"
#include "util/text.h"
#include "util/weburl.h"

namespace tw::engine {

namespace {

// "Hit route rule: [tag]", optionally followed by " so taking detour [out] for [destination]"
// where the destination runs to the last "]" of the line.
const RE2& hitPattern() {
  // Compiled once and shared. Only tags that begin with "tw:" match, so hits of other rules are
  // not counted.
  static const RE2 re(
      R"(Hit route rule: \[(tw:[^\]]+)\](?: so taking detour \[[^\]]*\] for \[(.*)\])?)");
  return re;
}

constexpr int64_t kDefaultPage = 200;
constexpr int64_t kMaxPage = 1000;

}  // namespace

ojson::Value ToJson(const RouteDest& d) {
  return ojson::Ordered{{"host", d.host}, {"n", d.n}};
}

ojson::Value ToJson(const RouteDestPage& p) {
  ojson::Value items;
  if (!p.items.empty()) {
    ojson::Array a;
    for (const RouteDest& d : p.items) a.push_back(ToJson(d));
    items = std::move(a);
  }
  return ojson::Ordered{{"total", p.total}, {"items", std::move(items)}};
}

// "tcp:Example.com:443" loses "tcp:" and then the port, which gives "example.com".
std::string destHost(std::string_view dest) {
  if (dest.empty() || dest == "-") return {};
  if (size_t colon = dest.find(':'); colon >= 1 && colon <= 4) dest.remove_prefix(colon + 1);
  HostPort hp = splitHostPort(dest);
  // The port is cut off only when the whole text parsed without leftovers; an unbracketed host
  // with a colon in it, such as a bare IPv6 address, is kept whole.
  const bool split = hp.port && hp.closed && hp.stray.empty() &&
                     (hp.bracketed || hp.host.find(':') == std::string_view::npos);
  return toLower(split ? hp.host : dest);
}

void RouteHits::enable(bool on) {
  std::lock_guard l(mu_);
  on_ = on;
}

bool RouteHits::enabled() const {
  std::lock_guard l(mu_);
  return on_;
}

void RouteHits::reset() {
  std::lock_guard l(mu_);
  hits_.clear();
  dests_.clear();
  // Marks the emptied counters as a change, so that a reader asking only for changes sees them go.
  dirty_ = true;
}

bool RouteHits::line(std::string_view text) {
  // A cheap search that spares most log lines the regular expression.
  if (text.find("Hit route rule: [") == std::string_view::npos) return false;
  std::string tag;
  std::string dest;
  if (!RE2::PartialMatch(text, hitPattern(), &tag, &dest)) return false;
  const std::string key = routes::CounterKey(tag);
  const std::string host = destHost(dest);
  std::lock_guard l(mu_);
  hits_[key]++;
  if (!host.empty()) {
    auto& hosts = dests_[key];
    if (auto it = hosts.find(host); it != hosts.end()) {
      it->second++;
    } else if (hosts.size() < kMaxHosts) {
      // Once a rule has kMaxHosts hosts, new ones are no longer listed, but known ones and the
      // rule's total still count up.
      hosts.emplace(host, 1);
    }
  }
  dirty_ = true;
  return true;
}

std::optional<std::map<std::string, int64_t>> RouteHits::snapshot(bool onlyChanged) {
  std::lock_guard l(mu_);
  if (onlyChanged && !dirty_) return std::nullopt;
  // A full snapshot clears the mark too, so the next call with onlyChanged gives nothing until
  // another hit or a reset.
  dirty_ = false;
  return hits_;
}

// Copies under the lock and sorts after releasing it, so a long list does not hold up line.
std::vector<RouteDest> RouteHits::destsOf(const std::string& key) const {
  std::vector<RouteDest> out;
  {
    std::lock_guard l(mu_);
    auto it = dests_.find(key);
    if (it == dests_.end()) return out;
    out.reserve(it->second.size());
    for (const auto& [host, n] : it->second) out.push_back({host, n});
  }
  // The map gives hosts in byte order; a stable sort by count keeps it among equals.
  std::stable_sort(out.begin(), out.end(),
                   [](const RouteDest& a, const RouteDest& b) { return a.n > b.n; });
  return out;
}

RouteDestPage RouteHits::page(const std::string& key, int64_t offset, int64_t limit) const {
  std::vector<RouteDest> all = destsOf(key);
  RouteDestPage p;
  p.total = int64_t(all.size());
  offset = std::max<int64_t>(offset, 0);
  // Returns the total with no items; it also keeps the offset below the total, so the sum further
  // down cannot overflow.
  if (offset >= p.total) return p;
  // An unusable limit becomes the default page: with 450 hosts, offset 400 and limit 0, the end is
  // min(450, 600) and 50 hosts are returned.
  if (limit < 1 || limit > kMaxPage) limit = kDefaultPage;
  const int64_t end = std::min(p.total, offset + limit);
  p.items.assign(all.begin() + offset, all.begin() + end);
  return p;
}

}  // namespace tw::engine
