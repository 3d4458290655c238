// The operations the page calls by name, bound to the application: its own (the start-up
// record, the logs, the window, the routing and health views), the forwards to the engine and
// the updater, the setting changes and the Guard service's control. An operation that needs the
// engine waits for start-up first and is refused with a text when the program ends before it.
#pragma once

#include "app/app.h"
#include "host/operations.h"

namespace tw::app {

void BindOperations(host::Operations& ops, App& app);

}  // namespace tw::app
