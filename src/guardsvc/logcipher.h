// The sealed destinations of the tunnel core's log, as both sides of the socket read them: the
// service seals a destination under the key the client chose for its tunnel start, and only that
// client opens it again.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw::guardsvc {

inline constexpr size_t kLogKeySize = 32;
// What a sealed destination begins with in a kept line.
inline constexpr std::string_view kSealedPrefix = "enc:";

// AES-256-GCM under one 32-byte key.
class LogCipher {
 public:
  // None unless the key has exactly 32 bytes.
  static std::unique_ptr<LogCipher> Make(std::string_view key);

  // "enc:" and unpadded standard Base64 of a fresh 12-byte nonce, the ciphertext and the 16-byte
  // tag; empty when the cipher fails.
  std::string seal(std::string_view plain) const;
  // The plain text, or nullopt when the bytes are too short, tampered or of another key.
  std::optional<std::string> open(std::string_view sealed) const;

 private:
  explicit LogCipher(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// The sealed destination, or empty: nothing to seal ("" or "-"), or no cipher.
std::string SealDest(const LogCipher* cipher, std::string_view dest);
// The destination of a sealed text (with or without "enc:"), or "-" on any failure.
std::string OpenDest(const LogCipher* cipher, std::string_view sealed);

}  // namespace tw::guardsvc
