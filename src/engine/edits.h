// The named edits of the published state. Every change of the state is one of these values,
// applied by the hub under its state lock; apply() is the one place that writes the fields, so
// the connection's flag group is set and cleared the same way wherever an edit comes from. A
// capability that needs a new edit adds an alternative here and its case to apply().
#pragma once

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

// A connect refused before it began (the other edition holds the VPN): "disconnected" with the
// message, everything but the mode cleared.
struct Refused {
  std::string error;
};

}  // namespace edits

using StateEdit = std::variant<edits::SettingsMirror, edits::Stage, edits::Refused>;

void apply(Snapshot& s, const StateEdit& edit);

}  // namespace tw::engine
