// The tables of the model's records: each record's JSON form is its one list of members, which
// every reader and writer of the record goes over (ojson/table.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/model.h"
#include "ojson/table.h"

namespace tw::model {

// Servers and the facts of a panel hold texts, integers and flags only.
template <class Record>
using ScalarField = ojson::Field<Record, std::string, int64_t, bool>;
using SubscriptionField = ojson::Field<Subscription, std::string, int64_t, bool, SubscriptionInfo,
                                       std::vector<ServerConfig>>;

std::span<const ScalarField<ServerConfig>> ServerFields();
std::span<const ScalarField<SubscriptionInfo>> InfoFields();
std::span<const SubscriptionField> SubscriptionFields();
// The values a stored record starts from: what its stored form leaves out or gives as null.
const ServerConfig& StoredServerStart();
const Subscription& StoredSubscriptionStart();
// A stored server names one of the five protocols.
Status CheckStoredServer(const ServerConfig& s);

}  // namespace tw::model

namespace tw::ojson {

template <>
struct Table<model::ServerConfig> {
  static std::span<const model::ScalarField<model::ServerConfig>> fields() {
    return model::ServerFields();
  }
  static const model::ServerConfig& start() { return model::StoredServerStart(); }
  static Status check(const model::ServerConfig& s) { return model::CheckStoredServer(s); }
  static std::string itemContext(size_t i);
};

template <>
struct Table<model::SubscriptionInfo> {
  static std::span<const model::ScalarField<model::SubscriptionInfo>> fields() {
    return model::InfoFields();
  }
};

template <>
struct Table<model::Subscription> {
  static std::span<const model::SubscriptionField> fields() { return model::SubscriptionFields(); }
  static const model::Subscription& start() { return model::StoredSubscriptionStart(); }
};

}  // namespace tw::ojson
