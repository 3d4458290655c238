// The balancer observation of one connection: the balancer's member nodes from the
// configuration, what the core's observatory says of each, which node carries the traffic now,
// when and why that changed, and how much each node carried. Fed by the core's log lines, the
// observatory entries and the per-outbound counters of its metrics.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/mutex.h"
#include "ojson/ojson.h"
#include "util/clock.h"

namespace tw::engine {

struct BalancerNode {
  std::string Tag;
  std::string Endpoint;  // "address:port" from the configuration, or empty
  std::string Line;      // one-line technical summary, or empty
  bool Probed = false;
  bool Alive = false;
  int64_t DelayMs = 0;
  std::string Error;
  int64_t Conns = 0;   // detour lines that named it
  int64_t Bytes = 0;   // upload plus download
  int64_t Recent = 0;  // download over the recent window
  bool operator==(const BalancerNode&) const = default;
};

struct BalancerSwitch {
  int64_t At = 0;  // Unix milliseconds
  std::string From;
  std::string To;
  std::string Reason;
  bool operator==(const BalancerSwitch&) const = default;
};

struct BalancerState {
  bool SessionEnabled = false;
  std::string Strategy;
  int64_t Configured = 0;
  std::string CurrentTag;
  bool ByTraffic = false;
  std::vector<BalancerNode> Nodes;
  std::vector<BalancerSwitch> Switches;  // oldest first, at most 200
  int64_t StartedAt = 0;
  std::vector<std::string> Active;
  int64_t DetourLines = 0;
  int64_t ProbeLines = 0;
  std::string Settings;
};

// The "balancer" payload: members in field order; "nodes" always a list, "switches" and
// "active" null when empty.
ojson::Value ToJson(const BalancerState& s);

// What one core log line says about the balancer.
struct BalancerLine {
  std::string tag;
  bool detour = false;
  bool alive = false;
  int64_t delayMs = 0;
  std::string error;
  bool ok = false;
};
BalancerLine parseBalancerLine(std::string_view line);

// Why the current node changed; prev is null for the first node of a session.
std::string switchReason(const BalancerNode* prev, const BalancerNode& next);
// The configuration's balancer-related members as indented JSON, or empty.
std::string balancerSettings(std::string_view config);

class BalancerStore {
 public:
  static constexpr size_t kMaxSwitches = 200;

  explicit BalancerStore(TimeSource& clock) : clock_(clock) {}

  // Starts the observation of a new core configuration.
  void reset(std::string_view config, bool on);
  // A log line: a copy of the state when one is due, and a "routeChange" text or empty.
  std::pair<std::optional<BalancerState>, std::string> onLine(std::string_view line);
  // A probe result from the metrics' observatory member.
  void observe(const std::string& tag, bool alive, int64_t delayMs, const std::string& error);
  // Cumulative counters of the current core: upload plus download, and download, by tag. A
  // "routeChange" text or empty.
  std::string onTraffic(const std::map<std::string, int64_t>& totals,
                        const std::map<std::string, int64_t>& downs);
  // A copy; unless forced, none when nothing changed or the last copy is under 700 ms old.
  std::optional<BalancerState> snapshot(bool force);
  bool sessionOn() const;

 private:
  BalancerNode& node(const std::string& tag);
  std::string routeLocked(BalancerNode& n, Clock::time_point now);
  std::optional<BalancerState> snapshotLocked(bool force);

  TimeSource& clock_;
  mutable Mutex mu_;
  bool started_ = false;  // nodes exist: a reset has been made
  BalancerState st_;      // without Nodes, which are built at each copy
  std::map<std::string, BalancerNode> nodes_;
  std::vector<std::string> order_;
  std::optional<Clock::time_point> lastPublish_;
  bool dirty_ = false;
  std::optional<Clock::time_point> currentSince_;
  std::string notifiedAddr_;
  std::vector<std::map<std::string, int64_t>> downs_;
};

}  // namespace tw::engine
