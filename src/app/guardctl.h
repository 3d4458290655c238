// The application's control of the Guard service itself (not of a connection): keeping a
// release-edition service at the program's own version by asking it to replace itself with the
// program's executable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/log.h"
#include "engine/snapshot.h"
#include "guardsvc/client.h"
#include "update/feed.h"
#include "util/context.h"

namespace tw::app {

// The facts the control reads from the rest of the program.
class GuardContext {
 public:
  virtual ~GuardContext() = default;
  virtual void log(std::string_view line) = 0;
  virtual std::string connState() = 0;  // the connection's "conn"
};

class GuardControl {
 public:
  static constexpr auto kRefreshLimit = std::chrono::seconds(30);
  static constexpr auto kBeforeTunLimit = std::chrono::seconds(10);

  GuardControl(guardsvc::Client& client, update::Feed feed, GuardContext& app,
               std::string selfPath = {});

  // The service's self-update when it is older than the program; every failure is logged only.
  void updateGuard(const Context& ctx, std::chrono::milliseconds limit,
                   const std::function<void(std::string)>& progress);
  // The periodic refresh: only while disconnected.
  void refreshGuard(const Context& ctx);
  // Before every tunnel start, with the engine's stage reporter.
  void guardBeforeTun(const Context& ctx, const std::function<void(std::string)>& progress);

 private:
  guardsvc::Client& client_;
  const update::Feed feed_;
  GuardContext& app_;
  const std::string selfPath_;
  std::mutex guardUpdate_;  // one self-update attempt at a time
};

}  // namespace tw::app
