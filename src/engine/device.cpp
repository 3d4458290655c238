/*
 * Checks an id text and turns raw system texts into a version and a model name. Nothing here reads
 * the system or keeps state: device_linux.cpp fetches the kernel and firmware texts and passes
 * them to versionOf and modelOf.
 */
#include "engine/device.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "util/text.h"

namespace tw::engine {

bool ValidHWID(std::string_view text) {
  std::string_view t = trimView(text);
  if (t.size() < 10 || t.size() > 64) return false;
  for (char c : t)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '=' && c != '-') return false;
  return true;
}

std::string versionOf(std::string_view release) {
  std::array<int64_t, 3> parts{0, 0, 0};
  size_t i = 0;
  // Missing parts stay 0, so "6.1" gives "6.1.0" and "6." gives "6.0.0". A part takes at most nine
  // digits; a tenth is no dot, so it ends the parse.
  for (size_t n = 0; n < parts.size(); ++n) {
    size_t start = i;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i])) &&
           i - start < 9)
      parts[n] = parts[n] * 10 + (release[i++] - '0');
    if (i == start) {
      if (n == 0) return "";
      break;
    }
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

namespace {

std::string withoutPlaceholder(std::string_view text) {
  std::string t = trim(text);
  for (std::string_view p :
       {"System manufacturer", "To Be Filled By O.E.M.", "Default string", "System Product Name"})
    if (toLower(t) == toLower(p)) return "";
  return t;
}

}  // namespace

std::string modelOf(std::string_view manufacturer, std::string_view product) {
  std::string maker = withoutPlaceholder(manufacturer);
  std::string model = withoutPlaceholder(product);
  if (maker.empty() && model.empty()) return "PC";
  if (maker.empty()) return model;
  if (model.empty()) return maker;
  // Case is ignored: "ACME" with "Acme One" gives "Acme One", while "ACME" with "One" gives "ACME
  // One".
  if (startsWith(toLower(model), toLower(maker))) return model;
  return maker + " " + model;
}

}  // namespace tw::engine
