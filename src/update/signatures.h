// What the maker signs and how the program checks it. Every signature is plain Ed25519 over a
// text that starts with a fixed line naming its kind (and for files and manifests the edition),
// so a signature made for one kind of text or one edition verifies for no other.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/feed.h"
#include "util/result.h"

namespace tw::update {

using Digest = std::array<uint8_t, 32>;

// The first line of the text a Guard setup program's signature covers, the same in both
// editions: 24 bytes with its line feed.
std::string_view GuardSetupLine();

// The edition's file prefix, the version, a line feed, the SHA-256 digest in lower-case hex,
// a line feed.
std::string SignedMessage(std::string_view updatePrefix, std::string_view version,
                          const Digest& digest);
// The Guard setup line followed by the file text of the setup program.
std::string GuardSetupMessage(std::string_view updatePrefix, std::string_view version,
                              const Digest& digest);
// The edition's manifest prefix followed by the decoded payload bytes.
std::string ManifestMessage(std::string_view manifestPrefix, std::string_view payload);

// The SHA-256 digest of a file, read in pieces; an open or read error as it is.
Result<Digest> fileSum(const std::string& path);
// Checks a Base64 signature (white space around it ignored) over the text with the feed's key.
Status verifyMessage(const Feed& feed, std::string_view text, std::string_view signature);
// The signature of an executable of the version with the given digest.
Status VerifySum(const Feed& feed, const Digest& digest, std::string_view version,
                 std::string_view signature);
// fileSum, then VerifySum.
Status Verify(const Feed& feed, const std::string& path, std::string_view version,
              std::string_view signature);
// fileSum, then the signature over the Guard setup text.
Status VerifyGuardSetup(const Feed& feed, const std::string& path, std::string_view version,
                        std::string_view signature);

// The feed's public key: 32 bytes, or "в сборке нет ключа проверки обновлений".
Result<std::string> publicKey(const Feed& feed);

}  // namespace tw::update
