#include "host/painting.h"

#include "util/text.h"

namespace tw::host {

namespace {

// Mesa reads a flag as set unless it is empty or one of its words for no.
bool mesaFlag(const std::string& value) {
  return !value.empty() && !oneOf(asciiLower(value), {"0", "n", "no", "f", "false"});
}

}  // namespace

bool SoftwareGl(const GlFacts& facts) {
  if (mesaFlag(facts.alwaysSoftware)) return true;
  if (oneOf(asciiLower(facts.galliumDriver), {"llvmpipe", "softpipe", "swr"})) return true;
  return !facts.renderNode;
}

}  // namespace tw::host
