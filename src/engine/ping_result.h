// The last ping of one server as the ping table keeps it, its JSON form (the same in
// "pings.json" and in the ping events), and the arithmetic that turns a ping's samples into it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/servers.h"
#include "ojson/ojson.h"
#include "probe/probe.h"
#include "util/result.h"

namespace tw::engine {

// A text that copies share instead of holding their own: a table of thousands of results holds
// one of a few failure texts, exit places and failure classes over and over. Reads as the
// std::string it holds; empty holds nothing at all.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text);
  SharedText(std::string_view text) : SharedText(std::string(text)) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const;
  operator const std::string&() const { return str(); }
  bool empty() const { return !text_; }
  void clear() { text_.reset(); }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  template <class T>
  requires std::is_convertible_v<const T&, std::string_view>
  friend bool operator==(const SharedText& a, const T& b) {
    return std::string_view(a.str()) == std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t);

 private:
  friend class TextPool;
  std::shared_ptr<const std::string> text_;
};

struct PingResult {
  int64_t Ms = 0;        // best latency in whole milliseconds; 0 when the ping failed
  int64_t Jitter = 0;    // whole milliseconds; -1 when not measured (a ping starts from -1)
  SharedText Error;      // Russian failure text; empty on success
  bool Pending = false;  // waiting in, or being measured by, a sweep
  int64_t At = 0;        // Unix milliseconds at which the ping started
  SharedText ExitCC;
  SharedText ExitLocation;
  // The short class of the failure, for health reports only: never written, never sent.
  SharedText cause;
  bool operator==(const PingResult&) const = default;
};

// Server key to its last result.
using PingTable = std::map<std::string, PingResult>;

// One copy of every text the results given to it carry, so that equal texts of different
// results are one. Not locked: its owner's lock covers it.
class TextPool {
 public:
  // The result with each text replaced by the pool's equal one.
  PingResult share(PingResult r);

 private:
  struct ByText {
    using is_transparent = void;
    bool operator()(const SharedText& a, const SharedText& b) const { return a.str() < b.str(); }
    bool operator()(const SharedText& a, std::string_view b) const { return a.str() < b; }
    bool operator()(std::string_view a, const SharedText& b) const { return a < b.str(); }
  };
  void share(SharedText& text);
  // Forgets the texts only the pool still holds.
  void prune();

  std::set<SharedText, ByText> texts_;
  size_t kept_ = 0;  // how many texts the last prune kept
};

// The seven written keys, all present, in sorted order; cause is left out.
ojson::Value ToJson(const PingResult& r);
ojson::Value ToJson(const PingTable& t);
// The table's text as Encode(ToJson(t)) writes it, made a result at a time: the tree of ten
// thousand results is some 6 MB, their text a quarter of that.
Result<std::string> EncodeTable(const PingTable& t);
// The same text as a value (ojson::Encoded), for the events that carry the whole table.
Result<ojson::Value> EncodedTable(const PingTable& t);
// A JSON object of such objects; members absent or null keep their zero values, a member of
// the wrong type or a value that is not an object fails the whole table.
Result<PingTable> PingTableFromJson(std::string_view text);

// One ping's outcome: the server pinged and its result.
struct candidate {
  indexed it;
  PingResult res;
};

// The failure class of a probe's error: "timeout", "refused", "reset", "tls", "dns",
// "no_traffic", "handshake" or "other".
std::string failCause(const Error& e);

// A measured latency in whole milliseconds, truncated, but never 0: the table keeps 0 for a
// failed ping, and an answer within a millisecond (a server on this machine) would read as one.
int64_t latencyMillis(probe::Duration d);
// Best of every sample (the first included), as latencyMillis.
int64_t bestMillis(const std::vector<probe::Duration>& all);
// The mean absolute difference between successive follow-up samples, in whole milliseconds;
// -1 with fewer than two of them.
int64_t jitterMillis(const std::vector<probe::Duration>& followUps);

}  // namespace tw::engine
