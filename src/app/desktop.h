// What the application does to the desktop outside the engine: the update left-overs, the link
// scheme and the autostart entry.
#pragma once

#include "util/clock.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::app {

// What start-up does to the desktop and the files outside the engine.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Removes the left-overs of an update in a task of the group.
  virtual void cleanupUpdates(TaskGroup& tasks, TimeSource& clock) = 0;
  virtual void registerScheme() = 0;
  virtual bool autostartEnabled() = 0;
  virtual Status setAutostart(bool on) = 0;
};

// The desktop itself: the update folder, the link scheme and the autostart entry.
class SystemDesktop final : public Desktop {
 public:
  void cleanupUpdates(TaskGroup& tasks, TimeSource& clock) override;
  void registerScheme() override;
  bool autostartEnabled() override;
  Status setAutostart(bool on) override;
};

}  // namespace tw::app
