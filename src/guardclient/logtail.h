// The end of the Guard service's log, as the desktop program shows it: the file is readable by
// all, so no request to the service is needed.
#pragma once

#include <cstddef>
#include <string>

namespace tw::guardclient {

// The last n bytes of the log file at path, from the first whole line in them; empty when it
// cannot be read.
std::string LogTail(const std::string& path, size_t n);

}  // namespace tw::guardclient
