// The texts a build's passport carries.
#pragma once

#include <string>
#include <string_view>

namespace tw::brand::texts {

// The description of the guard service of the program called name.
inline std::string serviceDescription(std::string_view name) {
  return "Помощник программы " + std::string(name) +
         ": блокирует интернет мимо VPN и запускает режим «Всё, включая игры».";
}

}  // namespace tw::brand::texts
