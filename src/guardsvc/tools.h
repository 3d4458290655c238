// System tools the service runs: each from a fixed absolute path, in an environment of its own
// making (nothing of the service's is passed on), in a process group of its own that is killed
// at the time limit; the result is a short status text for the service log and the repair report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"

namespace tw::guardsvc {

// Console output as text: UTF-8 as it is; otherwise code page 866, unless that gives more than
// three box-drawing characters, which is what Cyrillic in code page 1251 looks like read as 866.
std::string DecodeConsole(std::string_view bytes);
// The last line of the output that is not blank, trimmed; "(без вывода)" when there is none.
std::string LastLine(std::string_view bytes);

// Runs the program with its merged output collected: "код 0: <last line>", "exit status N: <last
// line>", the start failure's text and ": <last line>", or "таймаут" when the limit came first
// (the program's whole group is then killed).
std::string RunTool(Clock::duration limit, const std::string& path,
                    const std::vector<std::string>& args);

}  // namespace tw::guardsvc
