/*
 * Turns the connection state and the snapshot into JSON and back. Both directions take the
 * record's members from the one table in SnapshotFields, reached through the Table specialization,
 * so written and read names cannot drift apart. The state itself passes through its Codec, which
 * relies on ToText for the spelling both ways.
 */
#include "engine/snapshot.h"

#include <array>
#include <ostream>

namespace tw::engine {

namespace {
constexpr const char* kUnknownConn = "неизвестное состояние подключения";
}  // namespace

std::string_view ToText(Conn c) {
  switch (c) {
    case Conn::Disconnected:
      return "disconnected";
    case Conn::Connecting:
      return "connecting";
    case Conn::Connected:
      return "connected";
    case Conn::Reconnecting:
      return "reconnecting";
    case Conn::Disconnecting:
      return "disconnecting";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "disconnected";
}

std::ostream& operator<<(std::ostream& out, Conn c) {
  return out << ToText(c);
}

std::span<const SnapshotField> SnapshotFields() {
  // Static, so the returned span stays valid after the call. A new Snapshot member stays out of
  // the payload until it has a row here.
  static const auto kFields = std::to_array<SnapshotField>({
      {"conn", &Snapshot::Conn},
      {"stage", &Snapshot::Stage},
      {"error", &Snapshot::Error},
      {"activeKey", &Snapshot::ActiveKey},
      {"activeName", &Snapshot::ActiveName},
      {"fellBackFrom", &Snapshot::FellBackFrom},
      {"shaky", &Snapshot::Shaky},
      {"connectedAt", &Snapshot::ConnectedAt},
      {"pingMs", &Snapshot::PingMs},
      {"exit", &Snapshot::Exit},
      {"killSwitchOn", &Snapshot::KillSwitchOn},
      {"tunFailed", &Snapshot::TunFailed},
      {"tunUp", &Snapshot::TunUp},
      {"mode", &Snapshot::Mode},
      {"httpPort", &Snapshot::HTTPPort},
      {"socksPort", &Snapshot::SocksPort},
  });
  return kFields;
}

ojson::Value ToJson(const Snapshot& s) {
  return ojson::WriteRecord(s);
}

Result<Snapshot> SnapshotFromJson(const ojson::Value& v) {
  return ojson::ReadRecord<Snapshot>(v);
}

}  // namespace tw::engine

namespace tw::ojson {

Result<engine::Conn> Codec<engine::Conn>::read(const Value& v) {
  using engine::Conn;
  if (v.isString()) {
    // A new state must join this list, or its own written name is refused on reading. The match is
    // exact: "Connected" fails, as does a value that is not a string.
    for (Conn c : {Conn::Disconnected, Conn::Connecting, Conn::Connected, Conn::Reconnecting,
                   Conn::Disconnecting})
      if (engine::ToText(c) == v.asString()) return c;
  }
  return Error(engine::kUnknownConn);
}

}  // namespace tw::ojson
