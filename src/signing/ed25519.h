// Ed25519 signature checks (plain Ed25519: no pre-hash, no context).
#pragma once

#include <string_view>

namespace tw::signing {

// True only for a 32-byte public key and a 64-byte signature that verifies over the message.
bool verifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

}  // namespace tw::signing
