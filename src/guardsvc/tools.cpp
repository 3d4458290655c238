/*
 * Boils a tool's console output down to the one line worth reporting.
 */
#include "guardsvc/tools.h"

#include "guardsvc/texts.h"
#include "util/text.h"

namespace tw::guardsvc {

std::string LastLine(std::string_view bytes) {
  std::string text = DecodeConsole(bytes);
  std::erase(text, '\r');
  const std::vector<std::string> lines = split(text, "\n");
  // Searched from the end: "a\r\nb\r\n\n" gives "b".
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!isBlank(*it)) return trim(*it);
  return texts::kNoOutput;
}

}  // namespace tw::guardsvc
