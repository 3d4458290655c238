// Only in the program's test build (the shipped program has none of this): the outside
// addresses the program reaches are read from the file that TARNWICK_TEST_OPTIONS names, so a
// test runs the real program against its own stand-ins and nothing leaves the machine.
#pragma once

#include "app/app.h"
#include "util/result.h"

namespace tw::app {

// The file's members replace the matching options; a missing variable leaves them as they are,
// an unreadable file is an error, so a test never reaches the shipped addresses by mistake.
Status ApplyTestOptions(AppOptions& options);

}  // namespace tw::app
