/*
 * Passes each start-up and autostart request straight to a free function of the update or desktop
 * module, holding no state between calls.
 */
#include "app/desktop.h"

#include "desktop/entries.h"
#include "update/swap.h"

namespace tw::app {

void SystemDesktop::cleanupUpdates(TaskGroup& tasks, TimeSource& clock) {
  update::Cleanup(tasks, clock);
}
void SystemDesktop::registerScheme() {
  desktop::RegisterScheme();
}
bool SystemDesktop::autostartEnabled() {
  return desktop::AutostartEnabled();
}
Status SystemDesktop::setAutostart(bool on) {
  return desktop::SetAutostart(on);
}

}  // namespace tw::app
