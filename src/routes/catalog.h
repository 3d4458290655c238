// Routing packs: the built-in ones, the signed catalogue that replaces them, and the one pack list
// in force for the process. A catalogue is taken only from an envelope whose Ed25519 signature
// over a fixed prefix and the payload verifies with the key built into the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"
#include "util/result.h"

namespace tw::routes {

// The members of one core routing rule, such as "domain" or "ip" with a list of texts.
using Condition = ojson::Object;

struct Pack {
  std::string ID;
  std::string Name;
  std::string About;
  std::string Act;
  std::string Icon;
  std::string Tint;
  std::string JSON;  // rules as indented JSON, filled only by Packs() for the interface
  std::vector<Condition> vpnRules;  // through-VPN exceptions
  std::vector<Condition> rules;
  bool operator==(const Pack&) const = default;
};
using PackList = std::vector<Pack>;
using PackSnapshot = std::shared_ptr<const PackList>;

// The six packs the program carries, in their order.
const PackList& BuiltinPacks();
// The first seven fields in JSON (what the interface receives).
ojson::Value ToJson(const Pack& p);

struct CatalogPack {
  std::vector<Condition> VPNRules;
  std::string ID;
  std::string Name;
  std::string About;
  std::string Act;
  std::string Icon;
  std::string Tint;
  std::vector<Condition> Rules;
  bool operator==(const CatalogPack&) const = default;
};

struct Catalog {
  int64_t Version = 0;
  std::string UpdatedAt;
  std::vector<CatalogPack> Packs;

  Status Validate() const;
  // The packs as the list in force holds them: names trimmed, no JSON.
  PackList toPackList() const;
  // Every condition, pack by pack, each pack's exceptions before its rules: what the engine
  // lets the core test before it adopts the catalogue.
  std::vector<Condition> Conditions() const;
  bool operator==(const Catalog&) const = default;
};
ojson::Value ToJson(const Catalog& c);

// What a catalogue signature is checked with: the public key in standard Base64 and the prefix
// line (ending in a line feed) put in front of the payload.
struct VerifyKey {
  std::string publicKey;
  std::string prefix;
};
// The build's key and prefix.
VerifyKey BuildKey();
// The prefix the build signs catalogues with; shared with the signing tool.
std::string_view CatalogPrefix();

// The largest envelope read, checked before any parsing: what a mirror's answer is cut to, and
// far above what 50 packs of rules need.
inline constexpr size_t kMaxCatalogEnvelope = 4 * 1024 * 1024;

// Reads, verifies and validates an envelope {"payload", "sig"}.
Result<Catalog> OpenCatalog(std::string_view bytes);
Result<Catalog> OpenCatalog(std::string_view bytes, const VerifyKey& key);

// Whether a newly opened catalogue may replace the one in force (its version, 0 for the
// built-in packs): only a strictly higher version does, so a mirror can never bring back an
// older or a replayed catalogue. UseCatalog itself compares nothing; its callers ask this.
bool MayAdopt(const Catalog& fresh, int64_t versionInForce);

Status validCondition(const Condition& c);
// Compact JSON of the pack's name, description, action, icon, tint, rules and exceptions: two
// packs with equal prints route and show alike.
std::string packPrint(const Pack& p);

// A pack list with its version; the engine owns the one in force and hands it to the parts that
// read or adopt it. Readers get a snapshot that an adoption never changes.
class ActivePacks {
 public:
  ActivePacks();  // the built-in packs, version 0
  PackSnapshot current() const;
  int64_t version() const;
  // Installs the catalogue's packs and version; names the packs that are new or changed.
  std::vector<std::string> use(const Catalog& c);

 private:
  mutable std::shared_mutex mu_;
  PackSnapshot list_;
  int64_t version_ = 0;
};

// The state of the catalogue refresh that the interface shows and "route-sync.json" keeps.
struct SyncState {
  int64_t CheckedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t Changed = 0;
  std::vector<std::string> Names;
  bool Reconnected = false;
  int64_t Version = 0;
  bool Busy = false;
  std::string Error;
  bool operator==(const SyncState&) const = default;
};
ojson::Value ToJson(const SyncState& s);
Result<SyncState> SyncStateFromJson(const ojson::Value& v);

}  // namespace tw::routes
