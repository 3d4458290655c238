// The table of the settings' JSON form, which every reader and writer of the settings goes over
// (ojson/table.h).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ojson/table.h"
#include "routes/fields.h"
#include "store/store.h"

namespace tw::store {

using SettingsField = ojson::Field<Settings, std::string, int64_t, bool, std::vector<std::string>,
                                   std::map<std::string, std::string>, routes::Config>;
std::span<const SettingsField> SettingsFields();

}  // namespace tw::store

namespace tw::ojson {

template <>
struct Table<store::Settings> {
  static std::span<const store::SettingsField> fields() { return store::SettingsFields(); }
};

}  // namespace tw::ojson
