// The signed envelope the maker publishes: {"payload": Base64 of the document, "sig": Base64 of
// the Ed25519 signature over a prefix line and the document}. Reading it checks nothing; the
// caller decodes and verifies with its own key and prefix.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace tw::signing {

struct Envelope {
  std::string payload;  // Base64, as written
  std::string sig;      // Base64, as written
};

// The two members of a JSON object; a member of another kind fails the read.
Result<Envelope> ReadEnvelope(std::string_view bytes);

}  // namespace tw::signing
