// The update block: while the program swaps its executable with the VPN up, a kill switch of its
// own that lets only the core and the program through, tied to a random token instead of a
// connection. At most one lease at a time; it ends by its token or by itself after its life.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "guardsvc/killswitches.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::guardsvc {

inline constexpr Clock::duration kLeaseLife = std::chrono::seconds(30);

// 26 to 64 characters of "A" to "Z" and "2" to "7".
bool ValidToken(std::string_view token);
// What a program path in a request must look like: absolute, no empty, "." or ".." part, no
// control character. The file itself need not exist.
bool ValidProgramPath(std::string_view path);

// The lease holder. Its lock is taken inside the service's state lock or alone.
class UpdateBlock {
 public:
  UpdateBlock(TimeSource& clock, TaskGroup& tasks) : clock_(clock), tasks_(tasks) {}
  ~UpdateBlock();

  using Build = std::function<Result<std::unique_ptr<KillSwitch>>()>;
  // Grants the lease: a token of the wrong form is refused before anything else, a held lease
  // is left alone, and a filter that cannot be built makes no lease.
  Status begin(std::string_view token, bool tun, Clock::duration life, const Build& build);
  // Ends the lease when the token is its token; any other token changes nothing and is no error.
  Status end(std::string_view token);
  bool active() const;
  // Applies the permit to the lease's filter when the lease is for tunnel mode.
  Status permitTun(const std::function<Status(KillSwitch&)>& permit);
  // Ends the lease, if any.
  void close();

 private:
  struct Lease {
    uint64_t id = 0;
    std::string token;
    bool tun = false;
    std::unique_ptr<KillSwitch> filter;
    Timer timer;
  };
  Status closeLocked();

  TimeSource& clock_;
  TaskGroup& tasks_;
  mutable std::mutex mu_;
  std::optional<Lease> lease_;
  uint64_t leases_ = 0;
};

}  // namespace tw::guardsvc
