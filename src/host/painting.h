// How WebKit paints the page's layers. It paints them through GL by default; where the only GL
// is Mesa's software renderer that means compiling every shader it needs on the processor, which
// at start-up costs more than painting the layers on the processor itself. The layers are then
// still put together through GL, so the page's WebGL canvases draw as before.
#pragma once

#include <string>

namespace tw::host {

// What tells a software GL from a GPU's.
struct GlFacts {
  std::string alwaysSoftware;  // LIBGL_ALWAYS_SOFTWARE: Mesa told to render in software
  std::string galliumDriver;   // GALLIUM_DRIVER: Mesa's driver named
  bool renderNode = false;     // a GPU's render node (/dev/dri/renderD*) this user may open
};

// True when GL can only be Mesa's renderer on the processor.
bool SoftwareGl(const GlFacts& facts);

// This machine's facts, from the environment and /dev/dri.
GlFacts MachineGl();

// Has WebKit paint on the processor where GL is software, unless the environment already says
// how it should paint. It sets the environment that WebKit's processes inherit: call it before
// the process has a second thread.
void PaintOnTheProcessorWithoutGpu();

}  // namespace tw::host
