// The tunnel adapter: brings up the TUN interface the tunnel configuration names and carries its
// traffic to the core's loopback SOCKS5 inbound until it is told to stop or the core ends; then
// it ends the core, and the interface with its routes goes.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tunadapter/interface.h"
#include "tunadapter/notice.h"
#include "tunadapter/options.h"
#include "tunadapter/relay.h"
#include "tunadapter/texts.h"

namespace {

int fail(const tw::Error& e) {
  std::fprintf(stderr, "%s%s\n", tw::tunadapter::texts::kPrefix, e.text().c_str());
  return 1;
}

// The core is asked to end, then made to, so nothing of the tunnel stays behind.
void endCore(int pid) {
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
  for (int i = 0; i < 30; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(100 * 1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tw::tunadapter;
  if (argc == 2 && std::string(argv[1]) == "--notice") {
    std::fputs(kNotice, stdout);
    return 0;
  }
  const char* who = std::getenv(kCredentialsVariable);
  auto o = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), who);
  ::unsetenv(kCredentialsVariable);
  if (!o) return fail(o.error());
  auto tun = Interface::Open(*o);
  if (!tun) {
    endCore(o->corePid);
    return fail(tun.error());
  }
  auto code = Run(*o, **tun);
  tun->reset();
  if (!code) {
    endCore(o->corePid);
    return fail(code.error());
  }
  endCore(o->corePid);
  return *code;
}
