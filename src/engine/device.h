// What the subscription request tells a panel about this device: its id, the system's version
// and the computer's model.
#pragma once

#include <string>
#include <string_view>

namespace tw::engine {

// The trimmed text is 10 to 64 Latin letters, digits, "=" or "-".
bool ValidHWID(std::string_view text);

// The kernel's release ("6.1.0-18-amd64") as "major.minor.patch"; empty when it does not start
// with a number.
std::string versionOf(std::string_view release);
// The model from the firmware's manufacturer and product texts: placeholders count as empty,
// a product that already names the maker stands alone, nothing at all gives "PC".
std::string modelOf(std::string_view manufacturer, std::string_view product);

// The running kernel's version ("%d.%d.%d"), empty when unknown.
std::string OSVersion();
// The computer's model from the firmware tables, "PC" when they cannot be read.
std::string deviceModel();

}  // namespace tw::engine
