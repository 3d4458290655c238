#include "host/painting.h"

#include <algorithm>
#include <cctype>

namespace tw::host {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Mesa reads a flag as set unless it is empty or one of its words for no.
bool mesaFlag(const std::string& value) {
  const std::string v = lower(value);
  return !v.empty() && v != "0" && v != "n" && v != "no" && v != "f" && v != "false";
}

}  // namespace

bool SoftwareGl(const GlFacts& facts) {
  if (mesaFlag(facts.alwaysSoftware)) return true;
  const std::string driver = lower(facts.galliumDriver);
  if (driver == "llvmpipe" || driver == "softpipe" || driver == "swr") return true;
  return !facts.renderNode;
}

}  // namespace tw::host
