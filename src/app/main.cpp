#include <malloc.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/crash.h"
#include "app/desktop_run.h"
#include "app/entry.h"
#include "app/texts.h"
#include "appdir/appdir.h"
#include "brand/brand.h"
#include "core/files.h"
#include "desktop/instance.h"
#include "guardclient/install.h"
#include "guardsvc/service.h"
#include "host/painting.h"
#include "host/window.h"
#include "sysproxy/restore.h"
#include "update/feed.h"
#include "update/swap.h"
#if TW_TEST_BUILD
#include "app/test_options.h"
#endif

namespace {

// The test build may run as another version and on the test's own update channel.
std::string programVersion() {
#if TW_TEST_BUILD
  return tw::app::TestVersion(TW_VERSION);
#else
  return TW_VERSION;
#endif
}

// The channel a staged build is checked against; none at all when the test's channel cannot
// be read, so a staged build is neither installed nor dropped on the shipped key.
std::optional<tw::update::Feed> programFeed() {
  tw::update::Feed feed = tw::update::BuildFeed();
#if TW_TEST_BUILD
  if (tw::Status test = tw::app::ApplyTestFeed(feed); !test.ok()) {
    std::fprintf(stderr, "%s\n", test.error().text().c_str());
    return std::nullopt;
  }
#endif
  return feed;
}

// Only a build with developer tools, or the test build that its tests drive through WebKit's
// automation, keeps the remote inspector's address from the environment.
bool inspectorAllowed() {
#if TW_TEST_BUILD
  if (tw::app::AutomationAsked()) return true;
#endif
  return TW_WEB_DEVTOOLS;
}

// The roles of this executable, as the entry offers them the run.
class ProgramRoles final : public tw::app::Roles {
 public:
  explicit ProgramRoles(std::vector<std::string> args) : args_(std::move(args)) {}
  std::optional<int> supervisor(const std::vector<std::string>& a) override {
    std::optional<tw::Status> run = tw::update::RunSupervisor(a);
    if (!run) return std::nullopt;
    if (run->ok()) return 0;
    std::fprintf(stderr, "%s\n", run->error().text().c_str());
    return 1;
  }
  bool proxyHelper(const std::vector<std::string>& a) override {
    return tw::sysproxy::RunProxyHelper(a);
  }
  int guardService(const std::vector<std::string>& a) override {
    return tw::guardsvc::RunService(
        tw::guardsvc::InstalledOptions(programVersion(), tw::core::EmbeddedBundle(), a));
  }
  Elevated elevated(const std::vector<std::string>& a) override {
    auto run = tw::guardclient::RunElevated(a, tw::guardclient::ElevatedOptions(), std::cerr);
    return {run.handled, run.code};
  }
  bool instanceRunning() override {
    return tw::desktop::InstanceRunning(tw::brand::Current().InstanceID);
  }
  bool applyStaged(const std::vector<std::string>& a) override {
    const std::optional<tw::update::Feed> feed = programFeed();
    return feed && tw::update::ApplyStaged(*feed, a);
  }
  // The crash file goes only into a data folder no other user can read or plant things in; a
  // refused one is told to the user by start-up.
  void guardCrashes() override {
    if (tw::appdir::CheckedDir())
      tw::app::InstallCrashGuard(tw::app::CrashFile(), programVersion());
  }
  int desktop(const tw::app::LaunchFlags& flags) override {
    const auto& p = tw::brand::Current();
    tw::core::Files files(tw::appdir::Dir() + "/core", tw::core::EmbeddedBundle());
    std::string line = p.Name + " " + programVersion();
    if (std::string core = files.BundledVersion(); !core.empty())
      line += tw::app::texts::coreVersion(core);
    std::printf("%s\n%s\n", line.c_str(), tw::app::texts::dataFolder(tw::appdir::Dir()).c_str());
    std::fflush(stdout);
    // While the process has this one thread: the web processes inherit what it sets.
    tw::host::PaintOnTheProcessorWithoutGpu();
    if (!inspectorAllowed()) tw::host::KeepInspectorClosed();
    return tw::app::RunDesktop(args_, flags);
  }

 private:
  std::vector<std::string> args_;
};

}  // namespace

int main(int argc, char** argv) {
  // The allocator gives each thread that finds the others' arenas busy an arena of its own, up
  // to eight a processor, and every arena keeps what it once held: with the short-lived threads
  // of every connect, check and ping, resident memory crept up over thousands of connections.
  // Four arenas serve this program's few busy threads; set before a second thread exists.
  mallopt(M_ARENA_MAX, 4);
  const std::vector<std::string> args(argv + 1, argv + argc);
  ProgramRoles roles(args);
  return tw::app::RunEntry(args, roles);
}
