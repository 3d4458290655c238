// The tunnel adapter's name in force and the interface it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.h"

namespace tw::brand {
struct Passport;
}
namespace tw::core {
class Files;
}

namespace tw::guardsvc {

// The edition's alternative name when it is the choice, else its main name.
std::string ActiveAdapter(const brand::Passport& edition, const std::string& choice);
// The choice kept in "adapter.txt" in the folder, trimmed; empty when it cannot be read.
std::string LoadAdapterChoice(const std::string& folder);
// The index of the interface with the name, or 0 when there is none.
uint32_t AdapterIndex(const std::string& name);

class ServiceLog;

inline constexpr const char* kAdapterRemoved = "удалено";
inline constexpr const char* kNoAdapter = "устройства нет";

// The edition's three interface names, main, alternative and former.
std::vector<std::string> AdapterNames(const brand::Passport& edition);
// The other of the two names than the one in force.
std::string NextAdapter(const brand::Passport& edition, const std::string& active);

// Housekeeping of the edition's TUN interfaces. The callers hold the service's adapter lock.
class Adapters {
 public:
  Adapters(const brand::Passport& edition, ServiceLog* log) : edition_(edition), log_(log) {}

  // Whether an interface of any of the three names exists, up or not.
  bool present() const;
  // True once none exists, false when the time runs out first.
  bool awaitGone(Clock::duration limit) const;
  // Removes the interface: "удалено", "устройства нет" or why it could not be removed.
  static std::string remove(const std::string& name);
  // Removes the three and logs each result with the reason.
  void removeAll(const std::string& reason) const;
  // Removes what is left of the three and logs only what it removed or could not remove.
  void removeStale(const std::string& reason) const;
  // Empties the system resolver's cache where systemd-resolved runs.
  static void flushDNS();
  // Before each tunnel start attempt: stale interfaces removed; from the second attempt on also
  // the resolver cache flushed and the core files unpacked anew.
  void prepare(int attempt, core::Files* files) const;

 private:
  void log(const std::string& line) const;

  const brand::Passport& edition_;
  ServiceLog* log_;
};

}  // namespace tw::guardsvc
