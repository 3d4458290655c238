// The named edits of the published state. Every change of the state is one of these values,
// applied by the hub under its state lock; apply() is the one place that writes the fields, so
// the connection's flag group is set and cleared the same way wherever an edit comes from. A
// capability that needs a new edit adds an alternative here and its case to apply().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/snapshot.h"

namespace tw::engine {

namespace edits {

// The settings' mode, mirrored after every settings change.
struct SettingsMirror {
  std::string mode;
};

// The step shown under the state.
struct Stage {
  std::string text;
};

// The local ports of the running core or tunnel.
struct Ports {
  int64_t socks = 0;
  int64_t http = 0;
};

// The tunnel and kill-switch flags; an empty one stays as it is.
struct TunnelFlags {
  std::optional<bool> killSwitchOn;
  std::optional<bool> tunUp;
};

// A refresh gave the active server a new key: the active key follows it when it is still the
// old one.
struct ActiveKeyMoved {
  std::string from;
  std::string to;
};

// The watchdog's edits. The first two change only a "connected" state.
// The last check through the server failed (true) or passed again (false).
struct ShakyMark {
  bool shaky = false;
};
// The latency the last check through the server measured.
struct LatencyMeasured {
  int64_t ms = 0;
};
// The watchdog recovers the connection; stage tells which step.
struct Reconnecting {
  std::string stage;
};

}  // namespace edits

using StateEdit = std::variant<edits::SettingsMirror, edits::Stage, edits::Ports,
                               edits::TunnelFlags, edits::ActiveKeyMoved, edits::ShakyMark,
                               edits::LatencyMeasured, edits::Reconnecting>;

void apply(Snapshot& s, const StateEdit& edit);

}  // namespace tw::engine
