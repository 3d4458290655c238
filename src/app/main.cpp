#include <cstdio>
#include <string>
#include <vector>

#include "app/desktop_run.h"
#include "app/texts.h"
#include "appdir/appdir.h"
#include "brand/brand.h"
#include "core/files.h"
#include "guardsvc/service.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--guard-service") {
    return tw::guardsvc::RunService(
        tw::guardsvc::InstalledOptions(TW_VERSION, tw::core::EmbeddedBundle(), args));
  }
  const auto& p = tw::brand::Current();
  tw::core::Files files(tw::appdir::Dir() + "/core", tw::core::EmbeddedBundle());
  std::string line = p.Name + " " + TW_VERSION;
  if (std::string core = files.BundledVersion(); !core.empty())
    line += tw::app::texts::coreVersion(core);
  std::printf("%s\n", line.c_str());
  std::printf("%s\n", tw::app::texts::dataFolder(tw::appdir::Dir()).c_str());
  std::fflush(stdout);
  return tw::app::RunDesktop();
}
