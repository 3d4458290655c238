// The user's routing choice (sites, own sets, packs) and its translation into tagged routing rules
// for the proxy core. Every rule tag begins with "tw:" so that the engine can count hits per
// entry and the Guard service can pass on exactly the core log lines that concern them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ojson/ojson.h"
#include "routes/catalog.h"
#include "util/result.h"

namespace tw::routes {

inline constexpr std::string_view kDirect = "direct";
inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kVPN = "vpn";
inline constexpr std::string_view kTagPrefix = "tw:";

// The one action check every caller uses; case-sensitive.
bool validAct(std::string_view act);

struct Site {
  std::string Addr;
  std::string Act;
  bool operator==(const Site&) const = default;
};

// An own-set failure that knows the offending line (0: the set as a whole).
struct LineError {
  int64_t Line = 0;
  std::string Text;
  // "Строка N: text", or the text alone without a line.
  std::string message() const;
  Error error() const { return Error(message(), kLineErrorCode); }
  bool operator==(const LineError&) const = default;

  static constexpr const char* kLineErrorCode = "routes.line";
};

template <class T>
class [[nodiscard]] LineResult {
 public:
  LineResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  LineResult(LineError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const LineError& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, LineError> v_;
};

// An own set of sites (line form) or of core rules (JSON form).
struct Set {
  std::string ID;
  std::string Name;
  std::string Icon;
  std::string Tint;
  std::string Act;
  bool On = false;
  bool AsJSON = false;
  std::string Lines;
  std::string JSON;

  // The set's condition maps in either form.
  LineResult<std::vector<Condition>> conditions() const;
  // Entries (line form) or rules (JSON form); 0 when the set does not parse.
  int64_t Count() const;
  bool operator==(const Set&) const = default;
};

// One routing rule of the core: produced, never stored.
struct Rule {
  std::string Tag;
  std::string Act;
  Condition Cond;
  bool operator==(const Rule&) const = default;
};

struct Config {
  std::vector<std::string> Packs;
  std::vector<Site> Sites;
  std::vector<Set> Sets;

  // Sites first, then own sets, then the chosen packs in the order of the pack list in force.
  std::vector<Rule> Rules(const PackList& packs) const;
  // Compact JSON of Rules(packs): equal exactly when two choices route alike ("null" for none).
  std::string Signature(const PackList& packs) const;
  // Drops invalid and repeated entries in place.
  void Normalize();
  bool operator==(const Config&) const = default;
};

// The "routes" member of the settings.
ojson::Value ToJson(const Config& c);
// Reading as the settings are read: unknown members ignored, names without regard to letter
// case (exact match first), absent or null members keep their default, a mistyped one fails.
Result<Config> ConfigFromJson(const ojson::Value& v);

// One entry of a site choice or an own set in line form, normalised.
struct EntryValue {
  std::string value;
  bool isIP = false;  // belongs in an "ip" condition rather than a "domain" one
  bool operator==(const EntryValue&) const = default;
};
Result<EntryValue> Entry(std::string_view text);

// "tw:s:" and the FNV-1a 32 of the trimmed, lower-cased address (8 hex digits).
std::string SiteTag(std::string_view addr);
std::string SetTag(std::string_view id);
std::string PackTag(std::string_view id);
// The tag up to its first "#": every rule of one site, set or pack counts under one key.
std::string CounterKey(std::string_view tag);

struct LineLists {
  std::vector<std::string> domains;
  std::vector<std::string> ips;
};
LineResult<LineLists> ParseLines(std::string_view text);
LineResult<std::vector<Condition>> ParseJSON(std::string_view text);
// The check of an own set before it is saved: a valid action, then its conditions.
LineResult<std::vector<Condition>> CheckSet(const Set& s);

// One rule per condition: the first carries the tag, the i-th after it the tag and "#i".
std::vector<Rule> tagged(std::string_view tag, std::string_view act,
                         const std::vector<Condition>& conds);

// The pack list in force for the interface, each pack's JSON holding its rules indented.
std::vector<Pack> Packs(const PackList& inForce);

}  // namespace tw::routes
