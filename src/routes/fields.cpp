// The member tables of the routing records, in the order of their JSON forms.
#include "routes/fields.h"

#include <array>

#include "routes/texts.h"

namespace tw::routes {

namespace {

using ojson::Empty;

// Each row pairs a JSON name with the member it fills, and std::to_array takes the length from the
// rows, so adding a member means adding one row here. A member whose type the SiteField alias does
// not list will not compile.
const auto kSiteFields = std::to_array<SiteField>({
    {"addr", &Site::Addr},
    {"act", &Site::Act},
});

const auto kSetFields = std::to_array<SetField>({
    {"id", &Set::ID},
    {"name", &Set::Name},
    {"icon", &Set::Icon},
    {"tint", &Set::Tint},
    {"act", &Set::Act},
    {"on", &Set::On},
    {"asJson", &Set::AsJSON},
    {"lines", &Set::Lines},
    {"json", &Set::JSON},
});

// Without a mark, an empty Packs is written as [], while the Empty::Null mark makes empty Sites
// and Sets null. Changing a mark changes the stored JSON.
const auto kConfigFields = std::to_array<ConfigField>({
    {"packs", &Config::Packs},
    {"sites", &Config::Sites, Empty::Null},
    {"sets", &Config::Sets, Empty::Null},
});

// The exceptions come first, and only where there are any.
const auto kCatalogPackFields = std::to_array<CatalogPackField>({
    {"vpnRules", &CatalogPack::VPNRules, Empty::Omitted},
    {"id", &CatalogPack::ID},
    {"name", &CatalogPack::Name},
    {"about", &CatalogPack::About},
    {"act", &CatalogPack::Act},
    {"icon", &CatalogPack::Icon},
    {"tint", &CatalogPack::Tint},
    {"rules", &CatalogPack::Rules},
});

const auto kCatalogFields = std::to_array<CatalogField>({
    {"version", &Catalog::Version},
    {"updatedAt", &Catalog::UpdatedAt},
    {"packs", &Catalog::Packs, Empty::Null},
});

// Members marked Empty::Omitted leave the JSON altogether while empty, so whoever consumes it has
// to take a missing "names" or "error" as an empty one.
const auto kSyncStateFields = std::to_array<SyncStateField>({
    {"checkedAt", &SyncState::CheckedAt},
    {"updatedAt", &SyncState::UpdatedAt},
    {"changed", &SyncState::Changed},
    {"names", &SyncState::Names, Empty::Omitted},
    {"reconnected", &SyncState::Reconnected, Empty::Omitted},
    {"version", &SyncState::Version},
    {"busy", &SyncState::Busy},
    {"error", &SyncState::Error, Empty::Omitted},
});

// PackField admits std::string members only, so JSON goes out as one quoted text, not as nested
// rules.
const auto kPackFields = std::to_array<PackField>({
    {"id", &Pack::ID},
    {"name", &Pack::Name},
    {"about", &Pack::About},
    {"act", &Pack::Act},
    {"icon", &Pack::Icon},
    {"tint", &Pack::Tint},
    {"json", &Pack::JSON},
});

}  // namespace

// The span points into a table of static storage, so callers may keep it; it owns and copies
// nothing.
std::span<const SiteField> SiteFields() {
  return kSiteFields;
}
std::span<const SetField> SetFields() {
  return kSetFields;
}
std::span<const ConfigField> ConfigFields() {
  return kConfigFields;
}
std::span<const CatalogPackField> CatalogPackFields() {
  return kCatalogPackFields;
}
std::span<const CatalogField> CatalogFields() {
  return kCatalogFields;
}
std::span<const SyncStateField> SyncStateFields() {
  return kSyncStateFields;
}
std::span<const PackField> PackFields() {
  return kPackFields;
}

}  // namespace tw::routes

namespace tw::ojson {

Value Codec<routes::Conditions>::write(const routes::Conditions& c) {
  if (c.empty()) return nullptr;
  return Array(c.begin(), c.end());
}

// Anything but an array fails, null included. The first bad item fails the whole list, so no
// partial list is returned.
Result<routes::Conditions> Codec<routes::Conditions>::read(const Value& v) {
  if (!v.isArray()) return Error(texts::kWantList);
  routes::Conditions conds;
  conds.reserve(v.asArray().size());
  for (const auto& item : v.asArray()) {
    if (!item.isObject() && !item.isNull()) return Error(routes::texts::kNotConditionList);
    // A null item still takes its place as an empty condition, so the result is as long as the
    // array: an object followed by null gives two conditions, the second empty.
    conds.push_back(item.isObject() ? item.asObject() : routes::Condition{});
  }
  return conds;
}

}  // namespace tw::ojson
