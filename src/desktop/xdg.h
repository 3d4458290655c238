// The user's XDG folders, read from the environment at every call.
#pragma once

#include <string>
#include <vector>

namespace tw::desktop {

// The user's home folder: $HOME when absolute, else the account's; empty when unknown.
std::string homeDir();
// $XDG_DATA_DIRS (absolute entries), else /usr/local/share and /usr/share.
std::vector<std::string> dataDirs();

}  // namespace tw::desktop
