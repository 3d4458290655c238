// The published connection state: the payload of the "state" event.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ojson/ojson.h"
#include "ojson/table.h"
#include "probe/probe.h"

namespace tw::engine {

// The connection state; ToText gives the form the interface receives.
enum class Conn { Disconnected, Connecting, Connected, Reconnecting, Disconnecting };
std::string_view ToText(Conn c);
std::ostream& operator<<(std::ostream& out, Conn c);

// Changed only by the named edits of edits.h, applied by the hub.
struct Snapshot {
  engine::Conn Conn = Conn::Disconnected;
  std::string Stage;
  std::string Error;
  std::string ActiveKey;
  std::string ActiveName;
  std::string FellBackFrom;
  bool Shaky = false;
  int64_t ConnectedAt = 0;
  int64_t PingMs = 0;
  std::optional<probe::ExitInfo> Exit;
  bool KillSwitchOn = false;
  bool TunFailed = false;
  bool TunUp = false;
  bool Fatal = false;  // ends the connect at once; never published
  std::string Mode;
  int64_t HTTPPort = 0;
  int64_t SocksPort = 0;

  bool operator==(const Snapshot&) const = default;
};

// The members of the "state" payload in field order: Fatal left out, Exit null when unknown.
using SnapshotField =
    ojson::Field<Snapshot, Conn, std::string, bool, int64_t, std::optional<probe::ExitInfo>>;
std::span<const SnapshotField> SnapshotFields();
ojson::Value ToJson(const Snapshot& s);
// The payload read back; a connection state of another name fails.
Result<Snapshot> SnapshotFromJson(const ojson::Value& v);

}  // namespace tw::engine

namespace tw::ojson {

template <>
struct Table<engine::Snapshot> {
  static std::span<const engine::SnapshotField> fields() { return engine::SnapshotFields(); }
};

// The connection state by the name the interface knows it by.
template <>
struct Codec<engine::Conn> {
  static Value write(engine::Conn c) { return Value(std::string(engine::ToText(c))); }
  static Result<engine::Conn> read(const Value& v);
};

}  // namespace tw::ojson
