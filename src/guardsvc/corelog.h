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

#include "guardsvc/logcipher.h"

namespace tw::guardsvc {

inline constexpr size_t kCoreLogMax = 4000;   // lines kept at most
inline constexpr size_t kCoreLogKeep = 2000;  // what is left when the limit is passed

// The text to keep of one line of the core's output, or nullopt to drop it.
std::optional<std::string> FilterCoreLine(std::string_view line, const LogCipher* cipher);

class CoreLog {
 public:
  // Filters one line of the core's output and keeps it when it passes.
  void add(std::string_view line);
  // Empties the kept lines; the count of lines kept so far stays, so cursors keep their meaning.
  void clear();
  // The cipher for the lines from now on; none unless the key has 32 bytes.
  void setKey(std::string_view key);
  // What the log would keep of the lines under its cipher now, without keeping them: the form in
  // which the core's words may be quoted where other users read them.
  std::vector<std::string> filter(const std::vector<std::string>& lines) const;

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
