// The bytes another launch sends on the instance socket, and what the running instance makes of
// each argument: the wire form reads back to the arguments it carries and writes back to the
// same bytes up to the last terminator, and an import link gives a web address or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/importlink.h"
#include "desktop/importlink_internal.h"
#include "desktop/instance.h"
#include "util/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = tw::desktop::decodeArgs(wire);

  size_t last = wire.rfind('\0');
  std::string_view terminated = last == std::string_view::npos ? "" : wire.substr(0, last + 1);
  check(tw::desktop::encodeArgs(args) == terminated);
  check(tw::desktop::decodeArgs(tw::desktop::encodeArgs(args)) == args);

  for (const auto& arg : args) {
    check(arg.find('\0') == std::string::npos);
    (void)tw::desktop::queryUnescape(arg);
    std::string address = tw::desktop::ParseImportLink(arg);
    if (address.empty()) continue;
    check(address.starts_with("http://") || address.starts_with("https://"));
    check(tw::trim(address) == address);
  }
  return 0;
}
