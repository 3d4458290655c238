// The published connection state: the payload of the "state" event.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "ojson/ojson.h"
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

// The "state" payload: members in field order, Fatal left out, Exit null when unknown.
ojson::Value ToJson(const Snapshot& s);

}  // namespace tw::engine
