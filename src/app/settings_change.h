// The page's changes of the settings: each is checked, saved through the engine (which sends
// "state" and "settings") and answered with the settings as saved; a change that alters what the
// running proxy core must do reconnects on the same server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "app/guardctl.h"
#include "ojson/ojson.h"
#include "routes/routes.h"
#include "store/store.h"
#include "util/context.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::engine {
class Engine;
}
namespace tw::host {
class Operations;
}

namespace tw::app {

// The check of a user's own routing set: the entry count, or the error and its line (0: none).
struct RouteCheck {
  int64_t count = 0;
  std::string error;
  int64_t line = 0;
};
ojson::Value ToJson(const RouteCheck& c);

// A site typed by the user as the routing entry it becomes, or why it is none.
struct RouteSiteCheck {
  std::string addr, error;
};
ojson::Value ToJson(const RouteSiteCheck& c);

// The split choice as the page sends it.
struct SplitChoice {
  std::string mode;
  std::vector<std::string> apps;
  std::map<std::string, std::string> labels, icons, paths;
};

class SettingChanges {
 public:
  // The background refreshes after a device-id change run in the group.
  SettingChanges(engine::Engine& engine, GuardControl& guard, Desktop& desktop, TaskGroup& tasks);

  Result<store::Settings> setSetting(const Context& ctx, const std::string& key,
                                     const std::string& value);
  store::Settings setSplit(const SplitChoice& choice);
  store::Settings setRoutes(routes::Config choice);
  std::string newHWID();
  RouteCheck checkRouteSet(const Context& ctx, const routes::Set& set);
  static RouteSiteCheck checkRouteSite(const std::string& text);

 private:
  // The check of the key; the setting's own side effect (the autostart entry) happens here too.
  Status check(const Context& ctx, const std::string& key, const std::string& text, bool flag);
  // Connect on the active server when the state is exactly "connected".
  void reconnectIfConnected();
  void refreshSubscriptions();

  engine::Engine& engine_;
  GuardControl& guard_;
  Desktop& desktop_;
  TaskGroup& tasks_;
};

// The empty text when nothing is split; else the mode and the lower-cased names.
std::string SplitSignature(const store::Settings& s);

// "SetSetting", "SetSplit", "SetRoutes", "NewHWID", "CheckRouteSet" and "CheckRouteSite" for the
// page. resolve waits for start-up and answers null when the call's context ended.
void BindSettingOperations(host::Operations& ops,
                           std::function<SettingChanges*(const Context&)> resolve);

}  // namespace tw::app
