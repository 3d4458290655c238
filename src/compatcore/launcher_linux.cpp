// "xray": the core's command line over Debian's v2ray. "run -c FILE" and "run -test -c FILE"
// check the configuration, hand v2ray the adapted text through a memory file and become v2ray
// (same process, so the caller's stop and death signal reach it); "version" prints a line.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "compatcore/compat.h"
#include "compatcore/texts.h"
#include "util/syserr.h"

extern char** environ;

namespace {

constexpr const char* kV2ray = "/usr/bin/v2ray";
// v2ray reads its settings from variables under this prefix; some of them change what runs
// beside the checked configuration (a folder of files to merge in, the older VMess header).
constexpr std::string_view kV2rayPrefix = "V2RAY_";

// The environment v2ray runs with: what the launcher got, without a variable of v2ray's own,
// then the one set here.
std::vector<std::string> v2rayEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(kV2rayPrefix)) env.emplace_back(*e);
  // v2ray looks for geo files under its own variable.
  if (const char* assets = std::getenv("XRAY_LOCATION_ASSET"); assets && *assets)
    env.push_back("V2RAY_LOCATION_ASSET=" + std::string(assets));
  return env;
}

int usage() {
  std::fputs(tw::compatcore::texts::kLauncherUsage, stderr);
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "version" || args[0] == "-version") {
    std::printf("%s\n", tw::compatcore::VersionText().c_str());
    return 0;
  }
  if (args[0] != "run") return usage();
  bool test = false;
  std::string config;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-test") {
      test = true;
    } else if ((args[i] == "-c" || args[i] == "-config") && i + 1 < args.size()) {
      config = args[++i];
    } else {
      return usage();
    }
  }
  if (config.empty()) return usage();

  std::ifstream in(config, std::ios::binary);
  if (!in) return fail(tw::compatcore::texts::cannotOpenConfig(config, tw::sysErrorText(errno)));
  std::stringstream text;
  text << in.rdbuf();
  auto adapted = tw::compatcore::Adapt(text.str());
  if (!adapted) return fail(adapted.error().text());

  int fd = memfd_create("config.json", 0);  // inherited by v2ray on purpose
  if (fd < 0) return fail(std::string("memfd_create: ") + tw::sysErrorText(errno));
  const std::string& body = *adapted;
  for (size_t off = 0; off < body.size();) {
    ssize_t n = write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(tw::compatcore::texts::kWritingConfig + tw::sysErrorText(errno));
    off += size_t(n);
  }
  lseek(fd, 0, SEEK_SET);

  std::vector<std::string> envStore = v2rayEnvironment();
  std::vector<const char*> env;
  for (const std::string& e : envStore) env.push_back(e.c_str());
  env.push_back(nullptr);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::vector<const char*> v2 = {kV2ray};
  if (test) v2.push_back("-test");
  v2.push_back("-config");
  v2.push_back(path.c_str());
  v2.push_back(nullptr);
  execve(kV2ray, const_cast<char* const*>(v2.data()), const_cast<char* const*>(env.data()));
  return fail(tw::compatcore::texts::kStartingV2ray + tw::sysErrorText(errno));
}
