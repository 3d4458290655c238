// The filtered log of the tunnel core. Only two kinds of line leave the service: the
// observatory's lines and routing decisions. A decision by one of the program's own rules shows
// its destination sealed with AES-256-GCM under the key the client chose for this tunnel start,
// so only that client can read where the user went; any other decision shows no destination.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::guardsvc {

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

inline constexpr size_t kLogKeySize = 32;
inline constexpr size_t kCoreLogMax = 4000;   // lines kept at most
inline constexpr size_t kCoreLogKeep = 2000;  // what is left when the limit is passed

// The sealed destination, or empty: nothing to seal ("" or "-"), or no cipher.
std::string SealDest(const LogCipher* cipher, std::string_view dest);
// The destination of a sealed text (with or without "enc:"), or "-" on any failure.
std::string OpenDest(const LogCipher* cipher, std::string_view sealed);
// The text to keep of one line of the core's output, or nullopt to drop it.
std::optional<std::string> FilterCoreLine(std::string_view line, const LogCipher* cipher);

struct NewKey {
  std::string bytes;   // 32 bytes
  std::string base64;  // standard Base64 with padding
};
// A key for one tunnel start (client side).
NewKey NewLogKey();
// The kept lines with every sealed destination opened with the key (client side).
std::vector<std::string> OpenLines(std::string_view key, std::vector<std::string> lines);

class CoreLog {
 public:
  // Filters one line of the core's output and keeps it when it passes.
  void add(std::string_view line);
  // Empties the kept lines; the count of lines kept so far stays, so cursors keep their meaning.
  void clear();
  // The cipher for the lines from now on; none unless the key has 32 bytes.
  void setKey(std::string_view key);

  struct Since {
    std::vector<std::string> lines;
    int64_t next = 0;
  };
  // The kept lines from the cursor on and the next cursor. A cursor outside the kept range
  // (lines cut away, the log cleared, a service restarted) reads from the oldest line kept.
  Since since(int64_t cursor) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int64_t next_ = 0;
  std::unique_ptr<LogCipher> cipher_;
};

}  // namespace tw::guardsvc
