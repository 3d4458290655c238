/*
 * Turns the core's log lines, observatory entries and traffic counters into one picture of which
 * node carries the connection. A reset lays down the member nodes from the configuration; until
 * the first one, all input is dropped. After it, probe results update a node's health, while
 * detour lines, or the counters as long as no detour line was counted, choose the current node
 * through routeLocked. This state lives under mu_; changes set dirty_, and an unforced copy goes
 * out only when something changed and the publish spacing has passed.
 */
#include "engine/balancer.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "util/text.h"
#include "xrayconf/inspect.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kPublishSpacing = 700ms;
// How long a node must have been current before a notice may name it, so quick hops between nodes
// stay silent.
constexpr auto kSettle = 30s;
// Readings kept, the newest included: a full window spans seven intervals between onTraffic calls.
constexpr size_t kReadings = 8;
// Download in bytes over the window (24 KiB) below which a node is neither listed as active nor
// made current by traffic.
constexpr int64_t kSubstantial = 24576;

// The second group takes any run of digits and points, so parseDelay still has to reject a
// malformed number.
const RE2& alivePattern() {
  static const RE2 re(R"(the outbound (\S+) is alive:([0-9.]+))");
  return re;
}
const RE2& deadPattern() {
  static const RE2 re(R"(the outbound (\S+) is dead:\s*(.*))");
  return re;
}
// The first bracket is the outbound's tag; the second is captured but not used.
const RE2& detourPattern() {
  static const RE2 re(R"(taking detour \[([^\]]*)\] for \[([^\]]*)\])");
  return re;
}

// Seconds as written in the log, in whole milliseconds rounded half away from zero. The core
// writes a decimal point whatever the process's locale says.
bool parseDelay(const std::string& text, int64_t* ms) {
  double sec = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, sec, std::chars_format::fixed);
  // Leftover text fails the parse: "1.2.3" stops at the second point and is refused, while
  // "0.1234" gives 123 ms.
  if (ec != std::errc() || ptr != end) return false;
  *ms = std::llround(sec * 1000);
  return true;
}

std::string stateText(const BalancerNode& n) {
  // Tested first, because a node without a probe also has Alive false and would otherwise read as
  // not answering.
  if (!n.Probed) return "ещё не проверен";
  if (n.Alive) return "отвечает, " + std::to_string(n.DelayMs) + " мс";
  if (!n.Error.empty()) return "не отвечает (" + n.Error + ")";
  return "не отвечает";
}

ojson::Value nodeJson(const BalancerNode& n) {
  return ojson::Ordered{{"tag", n.Tag},       {"endpoint", n.Endpoint}, {"line", n.Line},
                        {"probed", n.Probed}, {"alive", n.Alive},       {"delayMs", n.DelayMs},
                        {"error", n.Error},   {"conns", n.Conns},       {"bytes", n.Bytes},
                        {"recent", n.Recent}};
}

ojson::Value switchJson(const BalancerSwitch& s) {
  return ojson::Ordered{{"at", s.At}, {"from", s.From}, {"to", s.To}, {"reason", s.Reason}};
}

}  // namespace

ojson::Value ToJson(const BalancerState& s) {
  ojson::Array nodes;
  for (const auto& n : s.Nodes) nodes.push_back(nodeJson(n));
  ojson::Value switches;
  if (!s.Switches.empty()) {
    ojson::Array a;
    for (const auto& w : s.Switches) a.push_back(switchJson(w));
    switches = std::move(a);
  }
  ojson::Value active;
  if (!s.Active.empty()) {
    ojson::Array a;
    for (const auto& t : s.Active) a.emplace_back(t);
    active = std::move(a);
  }
  return ojson::Ordered{
      {"sessionEnabled", s.SessionEnabled}, {"strategy", s.Strategy},
      {"configured", s.Configured},         {"currentTag", s.CurrentTag},
      {"byTraffic", s.ByTraffic},           {"nodes", std::move(nodes)},
      {"switches", std::move(switches)},    {"startedAt", s.StartedAt},
      {"active", std::move(active)},        {"detourLines", s.DetourLines},
      {"probeLines", s.ProbeLines},         {"settings", s.Settings},
  };
}

BalancerLine parseBalancerLine(std::string_view line) {
  BalancerLine out;
  // The plain substring tests keep the regular expressions away from unrelated log lines.
  if (contains(line, "app/observatory:")) {
    std::string tag, rest;
    if (RE2::PartialMatch(line, alivePattern(), &tag, &rest)) {
      // An unreadable delay discards the whole line, so the node keeps its previous probe result.
      if (!parseDelay(rest, &out.delayMs)) return {};
      out.tag = tag;
      out.alive = true;
      out.ok = true;
    } else if (RE2::PartialMatch(line, deadPattern(), &tag, &rest)) {
      // alive and delayMs keep their defaults, so a dead node's last delay is replaced by 0.
      out.tag = tag;
      out.error = trim(rest);
      out.ok = true;
    }
    return out;
  }
  if (contains(line, "taking detour [")) {
    std::string tag, dest;
    // The pattern accepts empty brackets; the blank test keeps a nameless node out.
    if (RE2::PartialMatch(line, detourPattern(), &tag, &dest) && !isBlank(tag)) {
      out.tag = trim(tag);
      out.detour = true;
      out.ok = true;
    }
  }
  return out;
}

// The order of the cases matters: a dead new node outranks a dead previous one, and delays are
// compared only once both are known to be probed and alive. With 120 ms before and 80 ms now the
// text says the new node is faster, then gives both states.
std::string switchReason(const BalancerNode* prev, const BalancerNode& next) {
  if (!prev) return "первый узел сессии; " + stateText(next);
  std::string why;
  if (next.Probed && !next.Alive) {
    why = "выбран узел, который по пробам не отвечает";
  } else if (prev->Probed && !prev->Alive) {
    why = "прежний узел перестал отвечать";
  } else if (next.Probed && prev->Probed && next.DelayMs < prev->DelayMs) {
    why = "новый узел быстрее";
  } else if (next.Probed && prev->Probed && next.DelayMs > prev->DelayMs) {
    why = "новый узел медленнее прежнего";
  } else if (next.Probed && prev->Probed) {
    why = "задержки равны";
  } else {
    why = "выбор без данных проб";
  }
  return why + ": прежний " + stateText(*prev) + "; новый " + stateText(next);
}

std::string balancerSettings(std::string_view config) {
  auto doc = ojson::DecodeObject(config);
  if (!doc.ok()) return {};
  ojson::Object picked;
  for (const char* name : {"observatory", "burstObservatory"})
    if (const ojson::Value* v = ojson::Find(*doc, name)) picked[name] = *v;
  // The balancers are lifted out of "routing" to the top level, beside the observatory members.
  if (const ojson::Object* routing = ojson::ObjectOf(*doc, "routing"))
    if (const ojson::Value* v = ojson::Find(*routing, "balancers")) picked["balancers"] = *v;
  if (picked.empty()) return {};
  return ojson::Encode(ojson::Value(std::move(picked)), "  ").valueOr("");
}

void BalancerStore::reset(std::string_view config, bool on) {
  // The clock and both readings of the configuration come before the lock, which then covers only
  // the swap of state.
  const int64_t startedAt = clock_.unixMillis();
  std::string settings = balancerSettings(config);
  auto details = xrayconf::InspectRawConfig(config);
  std::lock_guard l(mu_);
  started_ = true;
  nodes_.clear();
  order_.clear();
  st_ = BalancerState{};
  st_.SessionEnabled = on;
  st_.StartedAt = startedAt;
  st_.Settings = std::move(settings);
  currentSince_.reset();
  notifiedAddr_.clear();
  downs_.clear();
  // Without details Configured stays 0: onTraffic then does nothing, and onLine accepts detour
  // lines for any tag.
  if (details) {
    st_.Strategy = details->BalancerStrategy;
    st_.Configured = int64_t(details->BalancerNodes.size());
    for (const auto& m : details->BalancerNodes) {
      // A repeated tag keeps its first entry, so order_ names each node once.
      if (m.Tag.empty() || nodes_.count(m.Tag)) continue;
      BalancerNode n;
      n.Tag = m.Tag;
      if (!m.Address.empty()) n.Endpoint = m.Address + ":" + std::to_string(m.Port);
      n.Line = m.TechLine();
      nodes_.emplace(m.Tag, std::move(n));
      order_.push_back(m.Tag);
    }
  }
  dirty_ = true;
}

// Call under mu_. The reference stays valid when other nodes are added, as std::map does not move
// its elements; order_ gets each new tag once.
BalancerNode& BalancerStore::node(const std::string& tag) {
  auto [it, added] = nodes_.try_emplace(tag);
  if (added) {
    it->second.Tag = tag;
    order_.push_back(tag);
  }
  return it->second;
}

// Adds the node if its tag is new. ProbeLines is left alone, since it counts log lines only.
void BalancerStore::observe(const std::string& tag, bool alive, int64_t delayMs,
                            const std::string& error) {
  std::lock_guard l(mu_);
  if (!started_) return;
  BalancerNode& n = node(tag);
  n.Probed = true;
  n.Alive = alive;
  n.DelayMs = delayMs;
  n.Error = error;
  dirty_ = true;
}

std::pair<std::optional<BalancerState>, std::string> BalancerStore::onLine(std::string_view line) {
  BalancerLine p = parseBalancerLine(line);
  if (!p.ok) return {};
  const auto now = clock_.now();
  std::lock_guard l(mu_);
  if (!started_) return {};
  // Detour lines also name the configuration's other outbounds.
  if (p.detour && st_.Configured > 0 && !nodes_.count(p.tag)) return {};
  BalancerNode& n = node(p.tag);
  std::string text;
  if (p.detour) {
    st_.DetourLines++;
    n.Conns++;
    // A detour line names the node outright, so it ends the estimate from traffic.
    st_.ByTraffic = false;
    text = routeLocked(n, now);
  } else {
    st_.ProbeLines++;
    n.Probed = true;
    n.Alive = p.alive;
    n.DelayMs = p.delayMs;
    n.Error = p.error;
  }
  dirty_ = true;
  // The route is settled before the copy is made, so the copy includes a new switch. The text may
  // come without a copy when none is due.
  return {snapshotLocked(false), std::move(text)};
}

// A switch is recorded at once but announced only by a later call for the same node, 30 s or more
// after it. A node current since 0 s stays silent at 10 s and may be announced at 31 s.
std::string BalancerStore::routeLocked(BalancerNode& n, Clock::time_point now) {
  if (st_.CurrentTag == n.Tag) {
    if (!currentSince_ || now - *currentSince_ < kSettle) return {};
    const std::string& endpoint = n.Endpoint.empty() ? n.Tag : n.Endpoint;
    if (notifiedAddr_.empty()) {
      notifiedAddr_ = endpoint;  // the first node is noted silently
      return {};
    }
    // After a short detour to another node and back, the address is still the announced one and
    // nothing is said.
    if (endpoint == notifiedAddr_) return {};
    notifiedAddr_ = endpoint;
    return "Трафик теперь идёт через " + endpoint;
  }
  auto cur = nodes_.find(st_.CurrentTag);
  const BalancerNode* prev = st_.CurrentTag.empty() || cur == nodes_.end() ? nullptr : &cur->second;
  st_.Switches.push_back({clock_.unixMillis(), st_.CurrentTag, n.Tag, switchReason(prev, n)});
  // Drops the oldest entries: with 201 switches, one goes.
  if (st_.Switches.size() > kMaxSwitches)
    st_.Switches.erase(st_.Switches.begin(),
                       st_.Switches.begin() + ptrdiff_t(st_.Switches.size() - kMaxSwitches));
  st_.CurrentTag = n.Tag;
  currentSince_ = now;
  return {};
}

std::string BalancerStore::onTraffic(const std::map<std::string, int64_t>& totals,
                                     const std::map<std::string, int64_t>& downs) {
  const auto now = clock_.now();
  std::lock_guard l(mu_);
  if (!started_ || !st_.SessionEnabled || st_.Configured <= 0) return {};
  for (const auto& [tag, bytes] : totals) {
    auto it = nodes_.find(tag);
    if (it == nodes_.end() || it->second.Bytes == bytes) continue;
    it->second.Bytes = bytes;
    dirty_ = true;
  }
  downs_.push_back(downs);
  if (downs_.size() > kReadings) downs_.erase(downs_.begin());
  // One reading gives no difference to measure.
  if (downs_.size() < 2) return {};
  const auto& oldest = downs_.front();
  BalancerNode* top = nullptr;
  int64_t second = 0;
  for (const auto& [tag, down] : downs) {
    auto it = nodes_.find(tag);
    if (it == nodes_.end()) continue;
    auto was = oldest.find(tag);
    // The counters are cumulative: 100000 in the oldest reading and 160000 now make 60000 recent
    // bytes. A tag the oldest reading lacks counts from zero.
    const int64_t recent = down - (was == oldest.end() ? 0 : was->second);
    BalancerNode& n = it->second;
    if (n.Recent != recent) {
      n.Recent = recent;
      dirty_ = true;
    }
    // The displaced leader becomes the runner-up, since it was at least as large as every other
    // node so far.
    if (!top || recent > top->Recent) {
      if (top) second = top->Recent;
      top = &n;
    } else {
      second = std::max(second, recent);  // a tie with the top makes it the second too
    }
  }
  // Once a detour line has been counted, traffic still updates Bytes and Recent but no longer
  // picks the node.
  if (st_.DetourLines > 0) return {};
  if (!st_.ByTraffic) {
    st_.ByTraffic = true;
    dirty_ = true;
  }
  std::vector<std::string> active;
  const int64_t topRecent = top ? top->Recent : 0;
  for (const std::string& tag : order_) {
    const int64_t r = nodes_.at(tag).Recent;
    // Active means at least 24576 bytes and an eighth of the leader: with 800000 at the top a node
    // needs 100000.
    if (r >= kSubstantial && r * 8 >= topRecent) active.push_back(tag);
  }
  if (active != st_.Active) {
    st_.Active = std::move(active);
    dirty_ = true;
  }
  // The leader must have twice the runner-up's download: 60000 against 30000 is enough, against
  // 31000 it is not, and the current node stays.
  if (top && top->Recent >= kSubstantial && top->Recent >= 2 * second)
    return routeLocked(*top, now);
  return {};
}

std::optional<BalancerState> BalancerStore::snapshotLocked(bool force) {
  const auto now = clock_.now();
  // A copy held back leaves dirty_ set, so the change goes out with a later call.
  if (!force && (!dirty_ || (lastPublish_ && now - *lastPublish_ < kPublishSpacing)))
    return std::nullopt;
  lastPublish_ = now;
  dirty_ = false;
  BalancerState copy = st_;
  copy.Nodes.reserve(order_.size());
  for (const std::string& tag : order_) copy.Nodes.push_back(nodes_.at(tag));
  // Living nodes come first, fastest first. The rest, unprobed ones included, compare equal and
  // keep the order of order_ thanks to the stable sort.
  std::stable_sort(copy.Nodes.begin(), copy.Nodes.end(),
                   [](const BalancerNode& a, const BalancerNode& b) {
                     if (a.Alive != b.Alive) return a.Alive;
                     return a.Alive && a.DelayMs < b.DelayMs;
                   });
  return copy;
}

std::optional<BalancerState> BalancerStore::snapshot(bool force) {
  std::lock_guard l(mu_);
  return snapshotLocked(force);
}

bool BalancerStore::sessionOn() const {
  std::lock_guard l(mu_);
  return st_.SessionEnabled;
}

}  // namespace tw::engine
