// The operations the page calls by name, bound to the application: its own (the start-up
// record, the logs, the window, the routing and health views) and the forwards to the engine and
// the updater. An operation that needs the engine waits for start-up first and is refused with a
// text when the program ends before it.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "app/app.h"
#include "host/operations.h"

namespace tw::app {

// How many arguments each operation takes, by its name.
using ArgCounts = std::map<std::string, size_t>;

// counts, when given, receives the argument count of each operation bound.
void BindOperations(host::Operations& ops, App& app, ArgCounts* counts = nullptr);

}  // namespace tw::app
