/*
 * Feeds SoftwareGl a table of machine facts and compares each answer with the expected flag.
 */
#include <gtest/gtest.h>

#include "host/painting.h"

namespace tw::host {
namespace {

TEST(SoftwareGl, TellsMesasSoftwareRendererFromAGpu) {
  struct Case {
    const char* name;
    GlFacts facts;
    bool software;
  };
  // The rows pin that letter case is ignored ("True", "SoftPipe") and that "0" or "no" does not
  // count as asking for software drawing.
  const Case cases[] = {
      {"a GPU", {"", "", true}, false},
      {"no render node to open", {"", "", false}, true},
      {"software asked for", {"1", "", true}, true},
      {"software asked for in words", {"True", "", true}, true},
      {"software turned off", {"0", "", true}, false},
      {"software turned off in words", {"no", "", true}, false},
      {"llvmpipe named", {"", "llvmpipe", true}, true},
      {"softpipe named", {"", "SoftPipe", true}, true},
      {"a GPU driver named", {"", "iris", true}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SoftwareGl(c.facts), c.software) << c.name;
}

}  // namespace
}  // namespace tw::host
