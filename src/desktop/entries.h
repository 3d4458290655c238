// The program's entries in the user's desktop: the autostart entry that starts it at logon, the
// one-time autostart entry that runs a command at the next logon and removes itself, and the
// entry that handles links of the program's scheme, made the default handler in mimeapps.list.
// The files follow the XDG rules: $XDG_CONFIG_HOME/autostart/<name>.desktop,
// $XDG_DATA_HOME/applications/<scheme>-link.desktop and $XDG_CONFIG_HOME/mimeapps.list. The
// folders are read from the environment at every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tw::desktop {

// The edition's names the entries use, and the executable they start.
struct Identity {
  std::string name;      // display name of the program
  std::string runValue;  // name of the autostart entry
  std::string scheme;    // link scheme
  std::string exe;       // the executable's path
  // The edition in force and exePath().
  static Identity Current();
};

// Writes (on) or removes (off) the autostart entry; removing a missing entry succeeds.
Status SetAutostart(const Identity& id, bool on);
Status SetAutostart(bool on);
// True when the autostart entry exists, is not switched off by the desktop, and runs exactly
// the current autostart command.
bool AutostartEnabled(const Identity& id);
bool AutostartEnabled();

// Writes the link-scheme entry and makes it the scheme's default handler; files already right
// are left alone. Failures are silent (installSchemeHandler in entries_internal.h reports them).
void RegisterScheme(const Identity& id);
void RegisterScheme();

// Sets the one-time autostart entry with the given name to run the command (program and
// arguments) at the next logon, removing its own file before the command starts; an empty
// command removes the entry. Failures are silent.
void SetRunOnce(std::string_view name, const std::vector<std::string>& command);

}  // namespace tw::desktop
