// The end of the Guard service's log, as the desktop program shows it: the file is readable by
// all, so no request to the service is needed.
#pragma once

#include <cstddef>
#include <string>

#include "brand/brand.h"

namespace tw::guardclient {

// "guard.log" where the installed service writes it: its program folder, root's and readable by
// all, as the file is.
std::string ServiceLogPath(const brand::Passport& edition);

// The last n bytes of the log file at path, from the first whole line in them; empty when it
// cannot be read.
std::string LogTail(const std::string& path, size_t n);

}  // namespace tw::guardclient
