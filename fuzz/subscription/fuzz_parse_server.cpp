// One share link: never a crash, an accepted link always names one of the five protocols, and
// the decoders always give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/model.h"
#include "subscription/codec.h"
#include "subscription/subscription.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto server = tw::subscription::ParseServer(text);
  if (server.ok() && !tw::model::Valid(server->Protocol)) std::abort();
  for (auto decoder : {tw::subscription::decodeBase64Lenient, tw::subscription::decodeBase64MIME,
                       tw::subscription::urlDecode}) {
    auto out = decoder(text);
    if (out.ok() && !tw::isValidUtf8(*out)) std::abort();
  }
  return 0;
}
