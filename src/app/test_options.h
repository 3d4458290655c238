// Only in the program's test build (the shipped program has none of this): the outside
// addresses the program reaches are read from the file that TARNWICK_TEST_OPTIONS names, so a
// test runs the real program against its own stand-ins and nothing leaves the machine; the file
// may also make the program's clock run faster ("clockRate"), for the waits of minutes, and give
// the probe cores a range of ports of the test's own ("pingPorts": "first" and "count").
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "app/test_version.h"
#include "update/feed.h"
#include "util/result.h"

namespace tw::app {

// The version written into this copy, else the one it was built with.
std::string TestVersion(std::string_view built);

// The update channel of the file ("update": "mirrors" and "publicKey"; the release API is then
// never asked) and the running version TestVersion gives. A missing variable leaves the channel
// as built; an unreadable file is an error.
Status ApplyTestFeed(update::Feed& feed);

// The file's members replace the matching options, the update channel and the version as
// ApplyTestFeed reads them; a missing variable leaves them as they are,
// an unreadable file is an error, so a test never reaches the shipped addresses by mistake.
Status ApplyTestOptions(AppOptions& options);

// The whole-program tests drive the window through WebKit's automation when
// TARNWICK_AUTOMATION is "1".
bool AutomationAsked();
// The file TARNWICK_STALL_LOG names for the main loop's stalls; empty: none kept.
std::string StallLog();

}  // namespace tw::app
