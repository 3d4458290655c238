// The tunnel adapter's name in force and the interface it is.
#pragma once

#include <cstdint>
#include <string>

namespace tw::brand {
struct Passport;
}

namespace tw::guardsvc {

// The edition's alternative name when it is the choice, else its main name.
std::string ActiveAdapter(const brand::Passport& edition, const std::string& choice);
// The choice kept in "adapter.txt" in the folder, trimmed; empty when it cannot be read.
std::string LoadAdapterChoice(const std::string& folder);
// The index of the interface with the name, or 0 when there is none.
uint32_t AdapterIndex(const std::string& name);

}  // namespace tw::guardsvc
