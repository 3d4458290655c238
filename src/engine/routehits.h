// The route hit counters: how often each tagged routing rule matched while a connection ran,
// and the destinations each one caught, counted from the core's hit log lines in both modes.
// Rules of one site, set or pack count under one key (the tag up to its first "#").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mutex.h"
#include "ojson/ojson.h"

namespace tw::engine {

struct RouteDest {
  std::string host;
  int64_t n = 0;
  bool operator==(const RouteDest&) const = default;
};

struct RouteDestPage {
  int64_t total = 0;
  std::vector<RouteDest> items;
};

// {"host", "n"}.
ojson::Value ToJson(const RouteDest& d);
// {"total", "items"}; items null when the page is empty.
ojson::Value ToJson(const RouteDestPage& p);

// The host of a hit line's destination ("tcp:Example.COM:443" gives "example.com"): without
// the network prefix, the port and IPv6 brackets, lower-cased; empty for "" and "-".
std::string destHost(std::string_view dest);

class RouteHits {
 public:
  // A key takes at most this many distinct destinations; known ones go on counting.
  static constexpr size_t kMaxHosts = 100'000;

  // Counting is on for the running configuration exactly when it carries tagged rules.
  void enable(bool on);
  bool enabled() const;
  // Empties the counters and marks them changed, so the next flush sends an empty map.
  void reset();
  // Counts one core log line; true when it was a hit line.
  bool line(std::string_view text);
  // A copy of the counts; with onlyChanged, none when nothing changed since the last copy.
  // A copy given out clears the change mark.
  std::optional<std::map<std::string, int64_t>> snapshot(bool onlyChanged);
  // The destinations of a key, busiest first, equal counts by host in byte order.
  std::vector<RouteDest> destsOf(const std::string& key) const;
  // A page of destsOf: a negative offset counts as 0; a limit outside 1 to 1000 means 200.
  RouteDestPage page(const std::string& key, int64_t offset, int64_t limit) const;

 private:
  mutable Mutex mu_;
  std::map<std::string, int64_t> hits_;
  std::map<std::string, std::map<std::string, int64_t>> dests_;
  bool dirty_ = false;
  bool on_ = false;
};

}  // namespace tw::engine
