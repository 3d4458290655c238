#include "app/notices.h"

#include "util/text.h"

namespace tw::app {

namespace {

size_t unitsOf(char32_t c) {
  return c >= 0x10000 ? 2 : 1;
}

bool isRegionalIndicator(char32_t c) {
  return c >= 0x1F1E6 && c <= 0x1F1FF;
}

}  // namespace

std::string CutToUnits(std::string_view text, size_t units) {
  size_t used = 0, i = 0;
  // Regional indicators pair up into flags from the start of their run; where the run started
  // says where the last whole flag ends.
  size_t indicators = 0, lastIndicatorAt = 0;
  while (i < text.size()) {
    size_t size = 0;
    const char32_t c = decodeRune(text, i, &size);
    if (used + unitsOf(c) > units) {
      if (indicators % 2 == 1) i = lastIndicatorAt;  // half a flag would be left
      return std::string(text.substr(0, i));
    }
    used += unitsOf(c);
    if (isRegionalIndicator(c)) {
      ++indicators;
      lastIndicatorAt = i;
    } else {
      indicators = 0;
    }
    i += size;
  }
  return std::string(text);
}

Notice MakeNotice(std::string_view title, std::string_view text, bool warning) {
  return Notice{CutToUnits(repairUtf8(title), kNoticeTitleUnits),
                CutToUnits(repairUtf8(text), kNoticeTextUnits), warning};
}

}  // namespace tw::app
