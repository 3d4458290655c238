#include <sys/utsname.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "engine/device.h"

namespace tw::engine {

namespace {

std::optional<std::string> readLine(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string OSVersion() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return versionOf(u.release);
}

// The firmware's system table, as the kernel shows it; the maker's and the product's texts
// stand for the BIOS description of other systems.
std::string deviceModel() {
  auto maker = readLine("/sys/class/dmi/id/sys_vendor");
  auto product = readLine("/sys/class/dmi/id/product_name");
  if (!maker && !product) return "PC";
  return modelOf(maker.value_or(""), product.value_or(""));
}

}  // namespace tw::engine
