// The program's elevated run as the install tests start it: the install and removal under the
// folder TW_TEST_ROOT names, with a service manager that knows of no service (or, with
// TW_TEST_NO_MANAGER set, none at all).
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

// A machine without a service manager: systemctl answers every change as it does where systemd
// is not the init system.
class NoManager final : public tw::guardclient::ServiceManager {
 public:
  tw::guardclient::ServiceState state() override { return {}; }
  void tryStart() override {}
  tw::Status reload() override { return absent(); }
  tw::Status enableAndStart() override { return absent(); }
  tw::Status disable() override { return absent(); }

 private:
  static tw::Status absent() {
    return tw::Error(
        "systemctl завершился с кодом 1: System has not been booted with systemd as init system "
        "(PID 1). Can't operate.");
  }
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
  if (std::getenv("TW_TEST_NO_MANAGER")) {
    o.manager = std::make_shared<NoManager>();
  } else {
    o.manager = std::make_shared<NoService>();
  }
  const ElevatedRun run =
      RunElevated(std::vector<std::string>(argv + 1, argv + argc), o, std::cerr);
  return run.handled ? run.code : 2;
}
