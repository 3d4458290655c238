#include "sysproxy/fixture.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/support.h"

namespace tw::sysproxy::testing {

State UsersManualProxy() {
  State s;
  s.mode = "manual";
  s.autoUrl = "http://wpad.corp.example/proxy.pac";
  s.http = {"proxy.corp.example", 3128};
  s.https = {"secure.corp.example", 3129};
  s.socks = {"socks.corp.example", 1080};
  s.ignoreHosts = {"localhost", "*.corp.example", "10.20.0.0/16"};
  return s;
}

const std::string& KeyfileConfigHome() {
  static testsupport::TempDir home;
  static bool set = [] {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    return true;
  }();
  (void)set;
  return home.path();
}

std::string GsettingsGet(const std::string& schema, const std::string& key) {
  std::string cmd = "gsettings get '" + schema + "' '" + key + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return "<popen failed>";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tw::sysproxy::testing
