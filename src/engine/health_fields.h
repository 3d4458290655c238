// The tables of the health report's records, which the report and the log lines are written by
// (ojson/table.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/health.h"
#include "ojson/table.h"

namespace tw::engine {

using HealthEntryField =
    ojson::Field<HealthEntry, std::string, int64_t, bool, std::vector<std::string>>;
using HealthNetField = ojson::Field<HealthNet, std::string, bool>;
using HealthReportField =
    ojson::Field<HealthReport, std::string, int64_t, HealthNet, std::vector<HealthEntry>>;
using HealthLogEntryField =
    ojson::Field<HealthLogEntry, std::string, int64_t, bool, std::vector<HealthEntry>>;
using HealthViewField = ojson::Field<HealthView, bool, std::optional<std::vector<HealthLogEntry>>>;

// The tables sit in an unnamed namespace in health_contents.cpp, so other code reaches them
// through these functions.
std::span<const HealthEntryField> HealthEntryFields();
std::span<const HealthNetField> HealthNetFields();
std::span<const HealthReportField> HealthReportFields();
std::span<const HealthLogEntryField> HealthLogEntryFields();
std::span<const HealthViewField> HealthViewFields();

}  // namespace tw::engine

namespace tw::ojson {

// ojson finds a record's fields through this template. A specialization must be declared before
// the first use that would instantiate it, so code that writes these records has to include this
// header first.
template <>
struct Table<engine::HealthEntry> {
  static std::span<const engine::HealthEntryField> fields() { return engine::HealthEntryFields(); }
};
template <>
struct Table<engine::HealthNet> {
  static std::span<const engine::HealthNetField> fields() { return engine::HealthNetFields(); }
};
// The report's "net" and "results" hold records themselves, which is why HealthNet and HealthEntry
// need tables of their own.
template <>
struct Table<engine::HealthReport> {
  static std::span<const engine::HealthReportField> fields() {
    return engine::HealthReportFields();
  }
};
// Shares the HealthEntry table with the report, so a server looks the same in both.
template <>
struct Table<engine::HealthLogEntry> {
  static std::span<const engine::HealthLogEntryField> fields() {
    return engine::HealthLogEntryFields();
  }
};
// The log is optional in a view, so a view can exist without one.
template <>
struct Table<engine::HealthView> {
  static std::span<const engine::HealthViewField> fields() { return engine::HealthViewFields(); }
};

}  // namespace tw::ojson
