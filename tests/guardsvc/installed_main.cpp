// The Guard service exactly as installed: "--guard-service" and the installed options, with the
// test core as its carried core. The test gives it its folders through the mounts it starts it
// in, never through options of its own.
#include <string>
#include <vector>

#include "guardsvc/service.h"
#include "support/support.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "--guard-service") return 2;
  // The bundle outlives the options that point into it.
  static const tw::core::MemoryBundle bundle = tw::testsupport::TestCoreBundle();
  return tw::guardsvc::RunService(tw::guardsvc::InstalledOptions("1.0.0", bundle, args));
}
