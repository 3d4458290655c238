/*
 * Decides which role a process takes: the roles are offered the arguments in turn, the first to
 * claim them ends the run, and only an unclaimed run has its flags read and can reach the desktop
 * application.
 */
#include "app/entry.h"

#include <string_view>

#include "desktop/importlink.h"

namespace tw::app {

namespace {
constexpr std::string_view kUpdateGuard = "--update-guard=";
}

LaunchFlags ReadLaunchFlags(const std::vector<std::string>& args) {
  LaunchFlags f;
  for (const std::string& a : args) {
    if (a == "--autostart") {
      f.autostarted = true;
    } else if (a == "--reconnect") {
      f.reconnect = true;
    } else if (a == "--post-update") {
      f.postUpdate = f.handOver = true;
    } else if (a == "--update-rollback") {
      f.handOver = true;
    } else if (std::string_view(a).starts_with(kUpdateGuard)) {
      // The token may be empty: "--update-guard=" alone still marks a hand-over, and
      // "--update-guard=ab" stores "ab".
      f.handOver = true;
      f.updateGuardToken = a.substr(kUpdateGuard.size());
    } else if (std::string link = desktop::ParseImportLink(a); !link.empty()) {
      f.pendingImport = std::move(link);
    }
  }
  return f;
}

int RunEntry(const std::vector<std::string>& args, Roles& roles) {
  if (std::optional<int> supervised = roles.supervisor(args)) return *supervised;
  if (roles.proxyHelper(args)) return 0;
  if (!args.empty() && args[0] == "--guard-service") return roles.guardService(args);
  if (Roles::Elevated e = roles.elevated(args); e.handled) return e.code;
  LaunchFlags flags = ReadLaunchFlags(args);
  // Short-circuiting matters here: a hand-over or a running instance keeps applyStaged from being
  // called at all.
  if (!flags.handOver && !roles.instanceRunning() && roles.applyStaged(args)) return 0;
  roles.guardCrashes();
  return roles.desktop(flags);
}

}  // namespace tw::app
