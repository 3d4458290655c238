/*
 * Collects from the environment and /dev/dri the facts that SoftwareGl() judges, and switches
 * WebKit to processor painting when it says yes.
 */
#include <glob.h>
#include <unistd.h>

#include <cstdlib>

#include "host/painting.h"

namespace tw::host {

namespace {

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

std::string variable(const char* name) {
  // getenv answers null for an unset variable, so unset and empty read alike.
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool openableRenderNode() {
  glob_t found{};
  bool any = false;
  if (glob("/dev/dri/renderD*", 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc && !any; ++i)
      any = access(found.gl_pathv[i], R_OK | W_OK) == 0;
  }
  // found starts zeroed, so it can be freed after a failed glob too.
  globfree(&found);
  return any;
}

}  // namespace

GlFacts MachineGl() {
  return {variable("LIBGL_ALWAYS_SOFTWARE"), variable("GALLIUM_DRIVER"), openableRenderNode()};
}

void PaintOnTheProcessorWithoutGpu() {
  // Without overwrite, a value already set stays, "0" included.
  if (SoftwareGl(MachineGl())) setenv(kCpuPainting, "1", /*overwrite=*/0);
}

}  // namespace tw::host
