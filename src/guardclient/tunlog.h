// The client's side of the tunnel core's log: a fresh key for each tunnel start, and the lines
// the service kept with every destination sealed under it opened again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::guardclient {

struct NewKey {
  std::string bytes;   // 32 bytes
  std::string base64;  // standard Base64 with padding
};
// A key for one tunnel start.
NewKey NewLogKey();
// The kept lines with every sealed destination opened with the key.
std::vector<std::string> OpenLines(std::string_view key, std::vector<std::string> lines);

}  // namespace tw::guardclient
