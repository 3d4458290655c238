// A stand-in for the program in system-proxy mode: it offers its arguments to the restore modes
// first, as the program's entry does, so the watcher and the next-logon entry run this same
// file. "connect" starts the connection's core (the test core) through Control, points the
// desktop's proxy at it with the real safety nets, prints "applied <pid>" and waits to be
// killed; "read" prints the desktop's proxy settings as JSON.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "appdir/appdir.h"
#include "core/files.h"
#include "engine/control.h"
#include "engine/control_fixture.h"
#include "engine/hub.h"
#include "engine/log.h"
#include "ojson/ojson.h"
#include "store/store.h"
#include "support/support.h"
#include "sysproxy/restore.h"
#include "sysproxy/sysproxy.h"
#include "util/clock.h"

namespace {

using namespace tw;

int read() {
  auto s = sysproxy::SystemSettings()->read();
  std::printf("%s\n", s ? ojson::Encode(ToJson(*s))->c_str() : s.error().text().c_str());
  return s ? 0 : 1;
}

int connect() {
  auto store = store::Store::Open();
  // Ports of its own, not the default ones: the suite runs other programs on those meanwhile, and
  // two cores that found the same port free at the same moment would meet on it.
  const int port = testsupport::FreeLoopbackPort();
  store->UpdateSettings([port](store::Settings& s) {
    s.SocksPort = port;
    s.HTTPPort = port + 1;
  });
  engine::Log log("");
  RealClock clock;
  engine::Hub hub(*store, nullptr, log, clock);
  engine::Hooks hooks;
  core::MemoryBundle bundle = testsupport::TestCoreBundle();
  core::Files files(appdir::Dir() + "/core", bundle);
  auto proxy = sysproxy::SystemSettings();
  engine::testing::TestConfigs configs([](int64_t socks, int64_t http, int64_t metrics,
                                          const engine::indexed&) -> Result<std::string> {
    return engine::testing::TestCoreConfig(socks, http, metrics);
  });
  engine::testing::QuietObserver observer;
  engine::Control control(hub, hooks, &files, nullptr, *proxy, sysproxy::Nets::System(),
                          appdir::Dir(), configs, observer);
  auto [ctx, gen] = hub.begin();
  auto socks = control.startTunnel(ctx, gen, engine::testing::Server("k1"));
  Status st = socks ? control.protect(ctx, gen, true) : Status(socks.error());
  if (!st) {
    std::printf("%s\n%s\n", st.error().text().c_str(), log.Text().c_str());
    return 1;
  }
  std::printf("applied %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  while (true) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (sysproxy::RunProxyHelper(args)) return 0;
  if (args == std::vector<std::string>{"read"}) return read();
  if (args == std::vector<std::string>{"connect"}) return connect();
  return 2;
}
