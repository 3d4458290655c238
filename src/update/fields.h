// The tables of the update channel's records: the signed manifest with its history, what the
// interface sees of an offered update, the staged download ("ready.json") and the failed swap's
// note (ojson/table.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ojson/table.h"
#include "update/discovery.h"
#include "update/manifest.h"
#include "update/staging.h"
#include "update/swap.h"

namespace tw::update {

using ReleaseNoteField = ojson::Field<ReleaseNote, std::string>;
using ManifestField = ojson::Field<Manifest, std::string, bool, int64_t, std::vector<ReleaseNote>>;
// Written only.
using InfoField = ojson::Field<Info, std::string, bool, int64_t>;
using StagedInfoField = ojson::Field<StagedInfo, std::string>;
using FailureField = ojson::Field<Failure, std::string>;

std::span<const ReleaseNoteField> ReleaseNoteFields();
std::span<const ManifestField> ManifestFields();
std::span<const InfoField> InfoFields();
std::span<const StagedInfoField> StagedInfoFields();
std::span<const FailureField> FailureFields();

}  // namespace tw::update

namespace tw::ojson {

template <>
struct Table<update::ReleaseNote> {
  static std::span<const update::ReleaseNoteField> fields() { return update::ReleaseNoteFields(); }
};
template <>
struct Table<update::Manifest> {
  static std::span<const update::ManifestField> fields() { return update::ManifestFields(); }
};
template <>
struct Table<update::Info> {
  static std::span<const update::InfoField> fields() { return update::InfoFields(); }
};
template <>
struct Table<update::StagedInfo> {
  static std::span<const update::StagedInfoField> fields() { return update::StagedInfoFields(); }
};
template <>
struct Table<update::Failure> {
  static std::span<const update::FailureField> fields() { return update::FailureFields(); }
};

}  // namespace tw::ojson
