// Checks arbitrary bytes as a tunnel configuration, as every tun-start's configuration is
// checked: whatever passes must pass again unchanged, must still hold exactly one TUN inbound of
// the edition's names, and the adapter name step must give a configuration that passes too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brand/brand.h"
#include "guardsvc/sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tw::brand::Passport& edition = tw::brand::Release();
  auto out = tw::guardsvc::SanitizeTunConfig(text, edition);
  (void)tw::guardsvc::WithAdapterName(text, edition.TunAdapterAlt);
  if (!out.ok()) return 0;
  auto again = tw::guardsvc::SanitizeTunConfig(out.value(), edition);
  if (!again.ok() || again.value() != out.value()) abort();
  const std::string named = tw::guardsvc::WithAdapterName(out.value(), edition.TunAdapterAlt);
  if (!tw::guardsvc::SanitizeTunConfig(named, edition).ok()) abort();
  return 0;
}
