/*
 * Reads the kernel release through uname and keeps at most its first three numbers, giving an
 * empty text when the call fails.
 */
#include <sys/utsname.h>

#include <cctype>
#include <string>

#include "engine/reports.h"

namespace tw::engine {

// "6.1.0-18-amd64" gives "6.1.0": the numbered parts of the kernel release.
std::string osVersion() {
  utsname u{};
  if (uname(&u) != 0) return "";
  std::string release = u.release, out;
  int parts = 0;
  for (size_t i = 0; i < release.size() && parts < 3;) {
    size_t j = i;
    while (j < release.size() && std::isdigit(static_cast<unsigned char>(release[j]))) ++j;
    if (j == i) break;
    if (parts++) out += '.';
    out.append(release, i, j - i);
    // A number not followed by a dot is the last one, so "6.8-rc1" gives "6.8".
    if (j >= release.size() || release[j] != '.') break;
    i = j + 1;
  }
  return out;
}

}  // namespace tw::engine
