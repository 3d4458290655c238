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

}  // namespace tw::app::texts
