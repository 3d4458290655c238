// The program's elevated run as the install tests start it: the install and removal under the
// folder TW_TEST_ROOT names, with a service manager that knows of no service.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "guardclient/install.h"

namespace {

class NoService final : public tw::guardclient::ServiceManager {
 public:
  tw::guardclient::ServiceState state() override { return {}; }
  void tryStart() override {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tw::guardclient;
  const char* root = std::getenv("TW_TEST_ROOT");
  if (!root) return 2;
  InstallOptions o;
  o.edition = tw::brand::Release();
  const std::string r = root;
  o.paths = {r + "/opt", r + "/opt/tarnwick-guard", r + "/unit.service", r + "/start.rules",
             r + "/var"};
  o.manager = std::make_shared<NoService>();
  const ElevatedRun run =
      RunElevated(std::vector<std::string>(argv + 1, argv + argc), o, std::cerr);
  return run.handled ? run.code : 2;
}
