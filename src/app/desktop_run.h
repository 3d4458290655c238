// The desktop application's run: the single instance, the application object on the window.
#pragma once

#include <string>
#include <vector>

#include "app/entry.h"

namespace tw::app {

// Hands the arguments to a running instance, or opens the window and runs until the program
// ends; the process's exit code.
int RunDesktop(const std::vector<std::string>& args, const LaunchFlags& flags);

}  // namespace tw::app
