// The texts the program prints about itself.
#pragma once

#include <string>
#include <string_view>

namespace tw::app::texts {

// Follows the program's name and version.
inline std::string coreVersion(std::string_view core) {
  return ", ядро " + std::string(core);
}
inline std::string dataFolder(std::string_view path) {
  return "Папка данных: " + std::string(path);
}

// Said when the desktop role finds no display to open its window on.
inline std::string noDisplay() {
  return "Нет графического дисплея, окно программы открыть негде. Без дисплея программу можно "
         "запустить в виртуальном X-сервере:\n  xvfb-run -a -s \"-screen 0 1366x768x24\" "
         "./build/src/app/tarnwick";
}

}  // namespace tw::app::texts
