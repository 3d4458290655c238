// Operating-system errors in Russian words.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace tw {

// The reason for an errno value: Russian words for the common ones, the system's text otherwise.
std::string sysErrorText(int err);
// "context: reason", with the code "errno.<n>" so callers can tell reasons apart.
Error sysError(std::string_view context, int err);

}  // namespace tw
