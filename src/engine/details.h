// The server details view: what the interface shows of one server (its connection, security
// and masking fields, the summary of a whole core configuration with its balancer nodes) and
// the configuration the generator makes for it, laid out for reading; and the configuration of
// the running connection. Both read copies only and take no engine lock.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/servers.h"
#include "engine/snapshot.h"
#include "ojson/ojson.h"
#include "ojson/table.h"
#include "store/store.h"
#include "util/result.h"
#include "xrayconf/generate.h"

namespace tw::engine {

struct DetailRow {
  std::string Label;
  std::string Value;
  bool operator==(const DetailRow&) const = default;
};

struct DetailSection {
  std::string Title;
  std::vector<DetailRow> Rows;
  bool operator==(const DetailSection&) const = default;
};

// One node of a balancer of a whole core configuration.
struct DetailNode {
  std::string Address;  // "host:port", an IPv6 address without brackets
  std::string Line;     // protocol, security, transport, masking
  std::string Extra;    // SNI, flow and service name, those not blank, joined by " · "
  bool operator==(const DetailNode&) const = default;
};

struct ServerDetails {
  std::string Key;
  std::string Name;                     // the display name
  std::string Line;                     // the one-line protocol summary
  std::vector<DetailSection> Sections;  // only sections with rows, in their fixed order
  std::vector<DetailNode> Nodes;        // written as null when empty
  std::string Config;  // the generated configuration laid out, or why it could not be made
  bool operator==(const ServerDetails&) const = default;
};
// What the interface receives of a server, in these members' order (written only).
using DetailRowField = ojson::Field<DetailRow, std::string>;
using DetailSectionField = ojson::Field<DetailSection, std::string, std::vector<DetailRow>>;
using DetailNodeField = ojson::Field<DetailNode, std::string>;
using ServerDetailsField =
    ojson::Field<ServerDetails, std::string, std::vector<DetailSection>, std::vector<DetailNode>>;
std::span<const DetailRowField> DetailRowFields();
std::span<const DetailSectionField> DetailSectionFields();
std::span<const DetailNodeField> DetailNodeFields();
std::span<const ServerDetailsField> ServerDetailsFields();
ojson::Value ToJson(const ServerDetails& d);

// The details of the server found by its key (findServer); "Сервер не найден — обновите
// подписку" when none was found.
// The configuration is built with the settings' ports and no metrics port, so it is the
// generator's text alone; a build failure is told in Config, not as an error.
Result<ServerDetails> serverDetails(const std::optional<indexed>& found,
                                    const store::Settings& settings,
                                    const xrayconf::SystemDnsSource& systemDns);

// The stored configuration of the connection, laid out; empty while disconnected or when none
// is stored. A text that cannot be laid out is given as it is.
std::string activeConfig(const Snapshot& state, std::string_view stored);

}  // namespace tw::engine

namespace tw::ojson {

template <>
struct Table<engine::DetailRow> {
  static std::span<const engine::DetailRowField> fields() { return engine::DetailRowFields(); }
};
template <>
struct Table<engine::DetailSection> {
  static std::span<const engine::DetailSectionField> fields() {
    return engine::DetailSectionFields();
  }
};
template <>
struct Table<engine::DetailNode> {
  static std::span<const engine::DetailNodeField> fields() { return engine::DetailNodeFields(); }
};
template <>
struct Table<engine::ServerDetails> {
  static std::span<const engine::ServerDetailsField> fields() {
    return engine::ServerDetailsFields();
  }
};

}  // namespace tw::ojson
