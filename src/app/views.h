// The records the page reads that belong to the application rather than to the engine or the
// updater: the start-up record, the routing view, a program picked by hand. Each is written with
// the serialisers of the records it holds, so the page sees one shape of each wherever it comes
// from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/guardctl.h"
#include "desktop/apps.h"
#include "engine/ping_result.h"
#include "engine/snapshot.h"
#include "engine/subscriptions.h"
#include "ojson/ojson.h"
#include "routes/catalog.h"
#include "store/store.h"
#include "update/swap.h"
#include "update/updater.h"

namespace tw::app {

// What the page starts from, in the order it is read.
struct Boot {
  std::string Version;
  std::string AppName;
  std::string Channel;
  std::string CoreVersion;
  engine::Snapshot State;
  store::Settings Settings;
  std::vector<engine::SubView> Subs;
  engine::PingTable Pings;
  update::UpdateState Update;
  std::string HWID;
  GuardInfo Guard;
  std::string Fatal;
  std::string NetMode;
  std::string PendingImport;
  std::optional<update::Failure> UpdateFailure;  // null when there was none
  bool JustUpdated = false;
  std::string Window;
};
// "subs" is an empty list when there are none.
ojson::Value ToJson(const Boot& b);

// The routing screen: the packs in force, the hits since the last connect, the catalogue sync.
struct RoutesView {
  std::vector<routes::Pack> Packs;
  std::map<std::string, int64_t> Hits;
  routes::SyncState Sync;
};
ojson::Value ToJson(const RoutesView& v);

// A program as the split-tunnelling list shows it.
ojson::Value ToJson(const desktop::RunningApp& a);
ojson::Value ToJson(const std::vector<desktop::RunningApp>& apps);

}  // namespace tw::app
