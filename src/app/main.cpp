#include <cstdio>
#include <string>

#include "app/texts.h"
#include "appdir/appdir.h"
#include "brand/brand.h"
#include "core/files.h"

int main() {
  const auto& p = tw::brand::Current();
  tw::core::Files files(tw::appdir::Dir() + "/core", tw::core::EmbeddedBundle());
  std::string line = p.Name + " " + TW_VERSION;
  if (std::string core = files.BundledVersion(); !core.empty())
    line += tw::app::texts::coreVersion(core);
  std::printf("%s\n", line.c_str());
  std::printf("%s\n", tw::app::texts::dataFolder(tw::appdir::Dir()).c_str());
  return 0;
}
