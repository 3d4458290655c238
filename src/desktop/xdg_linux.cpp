/*
 * Forwards the desktop layer's folder lookups to appdir and keeps no copy of the answers.
 */
#include "appdir/xdg.h"
#include "desktop/entries.h"
#include "desktop/xdg.h"

namespace tw::desktop {

std::string configHome() {
  return appdir::ConfigHome();
}

std::string dataHome() {
  return appdir::DataHome();
}

std::vector<std::string> dataDirs() {
  return appdir::DataDirs();
}

}  // namespace tw::desktop
