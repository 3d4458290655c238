// The UDP flows of the adapter, one per source address and port: each ends when it has been
// quiet for its time (shorter for name lookups, which are over after one answer), and the table
// is capped, the flow quiet the longest giving way to a new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tunadapter/packet.h"

namespace tw::tunadapter {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kDnsFlowIdle{10};
inline constexpr std::chrono::seconds kUdpFlowIdle{60};
inline constexpr uint16_t kDnsPort = 53;

// How long a flow may stay quiet after a datagram to that port.
inline Clock::duration IdleFor(uint16_t port) {
  return port == kDnsPort ? Clock::duration(kDnsFlowIdle) : Clock::duration(kUdpFlowIdle);
}

template <class Flow>
class FlowTable {
 public:
  explicit FlowTable(size_t cap) : cap_(cap) {}

  Flow* find(const Endpoint& source) {
    auto it = flows_.find(source);
    return it == flows_.end() ? nullptr : it->second.flow.get();
  }

  // Adds a flow; when the table is full, the flow quiet the longest is taken out first and
  // handed back, so the caller can end it.
  std::unique_ptr<Flow> add(const Endpoint& source, std::unique_ptr<Flow> flow,
                            Clock::time_point now, Clock::duration idle) {
    std::unique_ptr<Flow> evicted;
    if (flows_.size() >= cap_ && !flows_.empty()) {
      auto oldest = flows_.begin();
      for (auto it = flows_.begin(); it != flows_.end(); ++it)
        if (it->second.deadline < oldest->second.deadline) oldest = it;
      evicted = std::move(oldest->second.flow);
      flows_.erase(oldest);
    }
    flows_[source] = Entry{std::move(flow), now + idle};
    return evicted;
  }

  // Something passed: the flow lives on for the idle time from now.
  void touch(const Endpoint& source, Clock::time_point now, Clock::duration idle) {
    if (auto it = flows_.find(source); it != flows_.end()) it->second.deadline = now + idle;
  }

  std::unique_ptr<Flow> remove(const Endpoint& source) {
    auto it = flows_.find(source);
    if (it == flows_.end()) return nullptr;
    std::unique_ptr<Flow> f = std::move(it->second.flow);
    flows_.erase(it);
    return f;
  }

  // The flows whose time has come, taken out.
  std::vector<std::unique_ptr<Flow>> expire(Clock::time_point now) {
    std::vector<std::unique_ptr<Flow>> out;
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (it->second.deadline <= now) {
        out.push_back(std::move(it->second.flow));
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  size_t size() const { return flows_.size(); }

 private:
  struct Entry {
    std::unique_ptr<Flow> flow;
    Clock::time_point deadline;
  };
  size_t cap_;
  std::map<Endpoint, Entry> flows_;
};

}  // namespace tw::tunadapter
