// The page the window shows, built into the program (see cmake/Assets.cmake).
#pragma once

#include "host/assets.h"

namespace tw::app {

tw::host::AssetTable PageAssets();

}  // namespace tw::app
