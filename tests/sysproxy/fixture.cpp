#include "sysproxy/fixture.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/support.h"
#include "util/file.h"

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

State StoredState(const std::string& program) {
  testsupport::ChildProcess read({program, "read"});
  EXPECT_TRUE(read.waitOutput("}\n", std::chrono::seconds(10))) << read.output();
  auto v = ojson::Decode(read.output());
  auto s = v ? StateFromJson(*v) : Result<State>(v.error());
  EXPECT_TRUE(s.ok()) << read.output();
  return s.ok() ? *s : State{};
}

int WatcherOf(const std::string& programPid) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (dirent* e = readdir(proc.get())) {
    std::string cmd = tryReadFile("/proc/" + std::string(e->d_name) + "/cmdline").value_or("");
    if (cmd.find(std::string(kGuardArg) + '\0' + programPid + '\0') != std::string::npos)
      return std::stoi(e->d_name);
  }
  return 0;
}

}  // namespace tw::sysproxy::testing
