// The tables of the routing records: the routing choice the settings hold, the signed catalogue,
// the state of its refresh and the packs the interface shows (ojson/table.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ojson/table.h"
#include "routes/catalog.h"
#include "routes/routes.h"

namespace tw::routes {

using Conditions = std::vector<Condition>;
using SiteField = ojson::Field<Site, std::string>;
using SetField = ojson::Field<Set, std::string, bool>;
using ConfigField =
    ojson::Field<Config, std::vector<std::string>, std::vector<Site>, std::vector<Set>>;
using CatalogPackField = ojson::Field<CatalogPack, std::string, Conditions>;
using CatalogField = ojson::Field<Catalog, std::string, int64_t, std::vector<CatalogPack>>;
using SyncStateField =
    ojson::Field<SyncState, std::string, int64_t, bool, std::vector<std::string>>;
// What the interface receives of a pack (written only).
using PackField = ojson::Field<Pack, std::string>;

std::span<const SiteField> SiteFields();
std::span<const SetField> SetFields();
std::span<const ConfigField> ConfigFields();
std::span<const CatalogPackField> CatalogPackFields();
std::span<const CatalogField> CatalogFields();
std::span<const SyncStateField> SyncStateFields();
std::span<const PackField> PackFields();

}  // namespace tw::routes

namespace tw::ojson {

template <>
struct Table<routes::Site> {
  static std::span<const routes::SiteField> fields() { return routes::SiteFields(); }
};
template <>
struct Table<routes::Set> {
  static std::span<const routes::SetField> fields() { return routes::SetFields(); }
};
template <>
struct Table<routes::Config> {
  static std::span<const routes::ConfigField> fields() { return routes::ConfigFields(); }
};
template <>
struct Table<routes::CatalogPack> {
  static std::span<const routes::CatalogPackField> fields() { return routes::CatalogPackFields(); }
};
template <>
struct Table<routes::Catalog> {
  static std::span<const routes::CatalogField> fields() { return routes::CatalogFields(); }
};
template <>
struct Table<routes::SyncState> {
  static std::span<const routes::SyncStateField> fields() { return routes::SyncStateFields(); }
};
template <>
struct Table<routes::Pack> {
  static std::span<const routes::PackField> fields() { return routes::PackFields(); }
};

// A list of core routing conditions: null while empty; each item an object (null reads as one
// without members).
template <>
struct Codec<routes::Conditions> {
  static Value write(const routes::Conditions& c);
  static Result<routes::Conditions> read(const Value& v);
};

}  // namespace tw::ojson
