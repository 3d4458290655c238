// Ed25519 key pairs made at run time and the signatures and envelopes the program verifies: what
// tests (and the maker's publishing) use to produce signed catalogues and update files. Nothing
// here is built into the program.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace tw::signing {

struct KeyPair {
  std::string privateKey;  // the 32-byte seed
  std::string publicKey;   // 32 bytes
  std::string publicKeyBase64() const;
  std::string privateKeyBase64() const;
};

KeyPair NewKeyPair();
// The pair of a 32-byte seed.
Result<KeyPair> FromPrivateKey(std::string_view privateKey);
// The pair of a key file's text: the seed in standard Base64, white space around it ignored.
Result<KeyPair> FromKeyText(std::string_view text);

// The 64-byte Ed25519 signature over the prefix followed by the bytes.
Result<std::string> Sign(std::string_view bytes, std::string_view prefix,
                         std::string_view privateKey);
// {"payload": Base64 of the bytes, "sig": Base64 of Sign(bytes, prefix, key)}, compact.
Result<std::string> Envelope(std::string_view payload, std::string_view prefix,
                             std::string_view privateKey);
// An envelope from given payload and signature texts, for tests that break one of them.
std::string EnvelopeOf(std::string_view payloadBase64, std::string_view sigBase64);

}  // namespace tw::signing
