// The desktop role of the program: the window with the page, until the program quits.
#pragma once

namespace tw::app {

// The process's exit code.
int RunDesktop();

}  // namespace tw::app
