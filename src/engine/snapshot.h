// The published connection state: the payload of the "state" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ojson/ojson.h"
#include "probe/probe.h"

namespace tw::engine {

inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kReconnecting = "reconnecting";
inline constexpr const char* kDisconnecting = "disconnecting";

struct Snapshot {
  std::string Conn = kDisconnected;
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

// Clears the flag group (ActiveKey through Fatal but Stage/Error/Mode/ports), as several edits do.
void clearFlagGroup(Snapshot& s);

}  // namespace tw::engine
