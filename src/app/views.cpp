/*
 * Turns the start-up record, the routing view and running programs into JSON objects for the page,
 * with the keys in the order written here. The nested records go through the serialisers of their
 * own modules, so a change of shape there reaches the page through this code too. Nothing is kept
 * between calls.
 */
#include "app/views.h"

#include "engine/observation.h"

namespace tw::app {

ojson::Value ToJson(const Boot& b) {
  // The "updateFailure" key is written even when there was no failure, with a default value in
  // place of the record, so the set of keys stays the same.
  return ojson::Ordered{
      {"version", b.Version},
      {"appName", b.AppName},
      {"channel", b.Channel},
      {"coreVersion", b.CoreVersion},
      {"state", engine::ToJson(b.State)},
      {"settings", store::ToJson(b.Settings)},
      {"subs", engine::ToJson(b.Subs)},
      {"pings", engine::ToJson(b.Pings)},
      {"update", update::ToJson(b.Update)},
      {"hwid", b.HWID},
      {"guard", ToJson(b.Guard)},
      {"fatal", b.Fatal},
      {"netMode", b.NetMode},
      {"pendingImport", b.PendingImport},
      {"updateFailure", b.UpdateFailure ? update::ToJson(*b.UpdateFailure) : ojson::Value()},
      {"justUpdated", b.JustUpdated},
      {"window", b.Window},
  };
}

ojson::Value ToJson(const RoutesView& v) {
  ojson::Array packs;
  for (const auto& p : v.Packs) packs.push_back(routes::ToJson(p));
  return ojson::Ordered{{"packs", std::move(packs)},
                        {"hits", engine::ToJson(v.Hits)},
                        {"sync", routes::ToJson(v.Sync)}};
}

ojson::Value ToJson(const desktop::RunningApp& a) {
  return ojson::Ordered{{"name", a.Name}, {"path", a.Path}, {"title", a.Title}, {"icon", a.Icon}};
}

ojson::Value ToJson(const std::vector<desktop::RunningApp>& apps) {
  ojson::Array out;
  for (const auto& a : apps) out.push_back(ToJson(a));
  return out;
}

}  // namespace tw::app
