// "xray": the core's command line over Debian's v2ray. "run -c FILE" and "run -test -c FILE"
// check the configuration, hand v2ray the adapted text through a memory file and become v2ray
// (same process, so the caller's stop and death signal reach it); "version" prints a line.
//
// A configuration with a TUN inbound runs as two processes: v2ray, started as a child that dies
// with its parent, and the tunnel adapter, which this process becomes. So the process the caller
// started stays the one that holds the tunnel: stopping it ends the interface and the core, the
// core's exit ends the adapter with the core's exit status, and an adapter that dies takes the
// core with it, so the caller notices either way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compatcore/compat.h"
#include "compatcore/texts.h"
#include "compatcore/tun.h"
#include "ojson/ojson.h"
#include "tunadapter/notice.h"
#include "tunadapter/options.h"
#include "util/fd.h"
#include "util/random.h"
#include "util/syserr.h"
#include "util/text.h"

extern char** environ;
extern "C" const unsigned char tw_tunadapter_start[];
extern "C" const unsigned char tw_tunadapter_end[];

namespace {

constexpr const char* kV2ray = tw::compatcore::kV2rayPath;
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

// Two ports on the loopback address that nothing listens on now, told apart by holding the first
// while the second is found; 0 for one not found.
std::pair<int, int> freeLoopbackPorts() {
  auto bound = [](tw::UniqueFd& fd) {
    fd = tw::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return 0;
    return int(ntohs(a.sin_port));
  };
  tw::UniqueFd first, second;
  const int a = bound(first);
  return {a, bound(second)};
}

// A memory file holding the bytes, its descriptor inherited or closed on exec as asked.
tw::Result<tw::UniqueFd> memoryFile(const char* name, std::string_view bytes, bool inherited) {
  tw::UniqueFd fd(memfd_create(name, inherited ? 0 : MFD_CLOEXEC));
  if (!fd) return tw::Error(std::string("memfd_create: ") + tw::sysErrorText(errno));
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tw::Error(tw::compatcore::texts::kWritingConfig + tw::sysErrorText(errno));
    off += size_t(n);
  }
  lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

std::vector<const char*> pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> out;
  for (const std::string& t : texts) out.push_back(t.c_str());
  out.push_back(nullptr);
  return out;
}

// The TUN inbound taken out for the adapter, when there is one; the text to adapt for v2ray.
struct Prepared {
  std::string text;
  std::optional<tw::tunadapter::Options> tun;
};

tw::Result<Prepared> takeTun(std::string text) {
  auto root = tw::ojson::DecodeObject(text);
  if (!root) return Prepared{std::move(text), std::nullopt};  // Adapt says why
  const auto [port, ownPort] = freeLoopbackPorts();
  tw::compatcore::TunLoopback loopback{port, tw::hexEncode(tw::randomBytes(12)),
                                       tw::hexEncode(tw::randomBytes(16)), ownPort};
  auto tun = tw::compatcore::TakeTun(*root, loopback, tw::compatcore::SystemLookup);
  if (!tun) return tun.error();
  if (!*tun) return Prepared{std::move(text), std::nullopt};
  if (loopback.port == 0 || (!(*tun)->ownApps.empty() && loopback.ownPort == 0))
    return tw::Error(tw::compatcore::texts::kFreePort + tw::sysErrorText(errno));
  auto encoded = tw::ojson::Encode(tw::ojson::Value(std::move(*root)));
  if (!encoded) return encoded.error();
  return Prepared{std::move(*encoded), std::move(*tun)};
}

// v2ray as a child that dies with this process, then this process becomes the adapter.
int runWithAdapter(const std::vector<const char*>& v2, const std::vector<const char*>& env,
                   tw::tunadapter::Options tun) {
  const pid_t parent = ::getpid();
  const pid_t core = ::fork();
  if (core < 0) return fail(tw::compatcore::texts::kStartingV2ray + tw::sysErrorText(errno));
  if (core == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);
    execve(kV2ray, const_cast<char* const*>(v2.data()), const_cast<char* const*>(env.data()));
    _exit(127);
  }
  auto adapter = memoryFile("tunadapter",
                            std::string_view(reinterpret_cast<const char*>(tw_tunadapter_start),
                                             size_t(tw_tunadapter_end - tw_tunadapter_start)),
                            false);
  if (adapter.ok()) {
    tun.corePid = core;
    std::vector<std::string> args = {"tunadapter"};
    for (std::string& a : tw::tunadapter::OptionArgs(tun)) args.push_back(std::move(a));
    std::vector<std::string> envStore;
    for (const char* const* e = env.data(); *e; ++e) envStore.emplace_back(*e);
    envStore.push_back(std::string(tw::tunadapter::kCredentialsVariable) + "=" + tun.user + ":" +
                       tun.pass);
    auto argv = pointers(args);
    auto envp = pointers(envStore);
    fexecve(adapter->get(), const_cast<char* const*>(argv.data()),
            const_cast<char* const*>(envp.data()));
  }
  const std::string why = adapter.ok() ? tw::sysErrorText(errno) : adapter.error().text();
  ::kill(core, SIGKILL);
  return fail(tw::compatcore::texts::kStartingAdapter + why);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "version" || args[0] == "-version") {
    std::printf("%s\n", tw::compatcore::VersionText().c_str());
    return 0;
  }
  // The notice of the TCP/IP stack the tunnel adapter links, which the launcher carries.
  if (args[0] == "notice") {
    std::fputs(tw::tunadapter::kNotice, stdout);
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
  auto prepared = takeTun(text.str());
  if (!prepared) return fail(prepared.error().text());
  auto adapted = tw::compatcore::Adapt(prepared->text);
  if (!adapted) return fail(adapted.error().text());

  // Inherited by v2ray on purpose.
  auto configFile = memoryFile("config.json", *adapted, true);
  if (!configFile) return fail(configFile.error().text());

  std::vector<std::string> envStore = v2rayEnvironment();
  auto env = pointers(envStore);
  const std::string path = "/proc/self/fd/" + std::to_string(configFile->get());
  std::vector<const char*> v2 = {kV2ray};
  if (test) v2.push_back("-test");
  v2.push_back("-config");
  v2.push_back(path.c_str());
  v2.push_back(nullptr);
  if (prepared->tun && !test) {
    auto adapterRun = runWithAdapter(v2, env, std::move(*prepared->tun));
    return adapterRun;
  }
  execve(kV2ray, const_cast<char* const*>(v2.data()), const_cast<char* const*>(env.data()));
  return fail(tw::compatcore::texts::kStartingV2ray + tw::sysErrorText(errno));
}
