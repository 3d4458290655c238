// The user's XDG folders, read from the environment at every call; the data folder's provider
// (appdir/xdg.h) works them out, so the desktop entries fall back exactly as the data folder does.
#pragma once

#include <string>
#include <vector>

namespace tw::desktop {

// $XDG_DATA_DIRS (absolute entries), else /usr/local/share and /usr/share.
std::vector<std::string> dataDirs();

}  // namespace tw::desktop
