// What the engine needs of the privileged Guard service. The service's client implements this;
// tests give the engine a scriptable fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brand/brand.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/result.h"

namespace tw::engine {

// Notices of a tunnel watch: a text when the tunnel core died; closed when the watch ends.
using TunNotices = std::shared_ptr<Channel<std::string>>;

struct TunLogChunk {
  std::vector<std::string> lines;
  int64_t cursor = 0;
};

class Guard {
 public:
  virtual ~Guard() = default;

  virtual bool Available() = 0;
  // Releases the kill switch.
  virtual Status Disable() = 0;
  // Arms the kill switch; the programs (every executable the core runs as) may pass it;
  // tunProfile selects the "tun" profile.
  virtual Status Enable(const std::vector<std::string>& programs, bool tunProfile) = 0;
  // Waits until the service answers with a usable protocol; waiting runs once, on the first
  // failed try.
  virtual bool Ready(const Context& ctx, const std::function<void()>& waiting) = 0;
  virtual Status StartTun(const Context& ctx, const std::string& config, int64_t socksPort) = 0;
  virtual Status StopTun() = 0;
  virtual std::string TunAdapter() = 0;
  virtual Result<TunLogChunk> TunLog(int64_t cursor) = 0;
  // Returns at once; the queue has room for one value.
  virtual TunNotices WatchTun(const Context& ctx) = 0;
};

// The tunnel adapter's name: the service's when there is one, else the edition's own.
inline std::string TunAdapterName(Guard* guard) {
  return guard ? guard->TunAdapter() : brand::Current().TunAdapter;
}

// Codes of the errors the connection task sorts tunnel failures by (see Error::is).
inline constexpr const char* kGuardErrorCode = "guard.error";
inline constexpr const char* kGuardDownCode = "guard.down";
inline constexpr const char* kTunStartCode = "guard.tunStart";
inline constexpr const char* kTunAdapterCode = "guard.tunAdapter";
inline constexpr const char* kTunOtherCode = "guard.tunOther";

// A failure whose text is shown to the user unchanged (the kill switch cannot be armed).
inline Error guardError(std::string msg) {
  return Error(std::move(msg), kGuardErrorCode);
}
inline bool isGuardError(const Error& e) {
  return e.is(kGuardErrorCode);
}

inline Error errGuardDown() {
  return Error("помощник Windows не отвечает", kGuardDownCode);
}
inline Error errTunStart() {
  return Error("режим TUN не запустился", kTunStartCode);
}
inline Error errTunAdapter() {
  return Error("адаптер режима TUN не поднялся", kTunAdapterCode);
}
inline Error errTunOther() {
  return Error("режим TUN не запустился по иной причине", kTunOtherCode);
}

}  // namespace tw::engine
