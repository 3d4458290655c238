// The desktop entries' paths, Exec quoting and the reporting form of the scheme registration:
// what the desktop component and its tests use, and the rest of the program does not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/entries.h"
#include "util/result.h"

namespace tw::desktop {

// The folders come from appdir/xdg.h (relative XDG values do not count; without a home folder,
// the data folder's fallback).
std::string autostartPath(std::string_view entryName);
std::string schemeDesktopId(const Identity& id);
std::string schemeEntryPath(const Identity& id);
std::string mimeappsPath();

// One argument of an Exec line: always in double quotes, with the characters the desktop-entry
// rules reserve escaped and "%" doubled so that it never reads as a field code.
std::string execQuote(std::string_view arg);
std::string execLine(const std::vector<std::string>& argv);
// The command the autostart entry runs: the quoted executable and "--autostart".
std::string autostartCommand(const Identity& id);

// RegisterScheme with its failure given back.
Status installSchemeHandler(const Identity& id);

}  // namespace tw::desktop
