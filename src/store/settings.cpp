// The settings record: its JSON form, its reading over the start values and its normalisation.
#include "routes/records.h"
#include "store/store.h"
#include "util/text.h"

namespace tw::store {

namespace {

ojson::Value textsJson(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return ojson::Array(items.begin(), items.end());
}

ojson::Value mapJson(const std::map<std::string, std::string>& items) {
  if (items.empty()) return nullptr;
  ojson::Object o;
  for (const auto& [k, v] : items) o.emplace(k, v);
  return o;
}

}  // namespace

ojson::Value ToJson(const Settings& s) {
  ojson::Ordered o;
  o.reserve(35);
  o.emplace_back("mode", s.Mode);
  o.emplace_back("killSwitch", s.KillSwitch);
  o.emplace_back("autostart", s.Autostart);
  o.emplace_back("autoConnect", s.AutoConnect);
  o.emplace_back("closeToTray", s.CloseToTray);
  o.emplace_back("checkUrl", s.CheckURL);
  o.emplace_back("dnsOverride", s.DNSOverride);
  o.emplace_back("hwid", s.HWID);
  o.emplace_back("selectedKey", s.SelectedKey);
  o.emplace_back("pingOnStart", s.PingOnStart);
  o.emplace_back("autoPingOnStart", s.AutoPingOnStart);
  o.emplace_back("reconnectPriority", s.ReconnectPriority);
  o.emplace_back("priorityRev", s.PriorityRev);
  o.emplace_back("socksPort", s.SocksPort);
  o.emplace_back("httpPort", s.HTTPPort);
  o.emplace_back("wasConnected", s.WasConnected);
  o.emplace_back("noSystemDnsMix", s.NoSystemDNSMix);
  o.emplace_back("resolveExitOnPing", s.ResolveExitOnPing);
  o.emplace_back("collapsed", textsJson(s.Collapsed));
  o.emplace_back("noNotifications", s.NoNotifications);
  o.emplace_back("noUsageStats", s.NoUsageStats);
  if (!s.Theme.empty()) o.emplace_back("theme", s.Theme);
  o.emplace_back("balancerDebug", s.BalancerDebug);
  o.emplace_back("balancerNotify", s.BalancerNotify);
  o.emplace_back("subRefreshHours", s.SubRefreshHours);
  o.emplace_back("trayHintShown", s.TrayHintShown);
  o.emplace_back("showTech", s.ShowTech);
  o.emplace_back("splitMode", s.SplitMode);
  o.emplace_back("splitApps", textsJson(s.SplitApps));
  o.emplace_back("splitLabels", mapJson(s.SplitLabels));
  o.emplace_back("splitIcons", mapJson(s.SplitIcons));
  o.emplace_back("splitPaths", mapJson(s.SplitPaths));
  o.emplace_back("routes", routes::ToJson(s.Routes));
  o.emplace_back("routeDefaultsRev", s.RouteDefaultsRev);
  o.emplace_back("skippedVersion", s.SkippedVersion);
  return o;
}

Result<Settings> SettingsFromJson(const ojson::Value& v) {
  auto members = routes::recordOf(v);
  if (!members.ok()) return members.error();
  Settings s;
  ojson::Fields in(*members);
  in.read("mode", s.Mode);
  in.read("killSwitch", s.KillSwitch);
  in.read("autostart", s.Autostart);
  in.read("autoConnect", s.AutoConnect);
  in.read("closeToTray", s.CloseToTray);
  in.read("checkUrl", s.CheckURL);
  in.read("dnsOverride", s.DNSOverride);
  in.read("hwid", s.HWID);
  in.read("selectedKey", s.SelectedKey);
  in.read("pingOnStart", s.PingOnStart);
  in.read("autoPingOnStart", s.AutoPingOnStart);
  in.read("reconnectPriority", s.ReconnectPriority);
  in.read("priorityRev", s.PriorityRev);
  in.read("socksPort", s.SocksPort);
  in.read("httpPort", s.HTTPPort);
  in.read("wasConnected", s.WasConnected);
  in.read("noSystemDnsMix", s.NoSystemDNSMix);
  in.read("resolveExitOnPing", s.ResolveExitOnPing);
  routes::readTexts(in, "collapsed", s.Collapsed);
  in.read("noNotifications", s.NoNotifications);
  in.read("noUsageStats", s.NoUsageStats);
  in.read("theme", s.Theme);
  in.read("balancerDebug", s.BalancerDebug);
  in.read("balancerNotify", s.BalancerNotify);
  in.read("subRefreshHours", s.SubRefreshHours);
  in.read("trayHintShown", s.TrayHintShown);
  in.read("showTech", s.ShowTech);
  in.read("splitMode", s.SplitMode);
  routes::readTexts(in, "splitApps", s.SplitApps);
  routes::readTextMap(in, "splitLabels", s.SplitLabels);
  routes::readTextMap(in, "splitIcons", s.SplitIcons);
  routes::readTextMap(in, "splitPaths", s.SplitPaths);
  if (const ojson::Value* r = in.ok() ? in.member("routes") : nullptr) {
    auto config = routes::ConfigFromJson(*r);
    if (config.ok()) {
      s.Routes = std::move(config).value();
    } else {
      in.fail(config.error().wrap("поле routes"));
    }
  }
  in.read("routeDefaultsRev", s.RouteDefaultsRev);
  in.read("skippedVersion", s.SkippedVersion);
  TW_TRY(in.status());
  return s;
}

void normalize(Settings& s, const brand::Passport& edition) {
  if (s.Mode != "tun") s.Mode = "proxy";
  if (!oneOf(s.PingOnStart, {"all", "off", "selected"})) s.PingOnStart = "selected";
  s.AutoPingOnStart = s.PingOnStart != "off";
  if (s.PriorityRev <= 0) {
    // The first revision folded "internet" into "server".
    if (s.ReconnectPriority != "stay") s.ReconnectPriority = "server";
    s.PriorityRev = 1;
  }
  if (!oneOf(s.ReconnectPriority, {"stay", "server", "internet"})) s.ReconnectPriority = "server";
  if (!oneOf(s.SplitMode, {"bypass", "only"})) s.SplitMode = "off";
  if (s.RouteDefaultsRev <= 0) {
    s.Routes.Packs.insert(s.Routes.Packs.begin(), {"ru", "lan"});
    s.RouteDefaultsRev = 1;
  }
  s.Routes.Normalize();
  if (s.SocksPort <= 0) s.SocksPort = edition.SocksPort;
  if (s.HTTPPort <= 0) s.HTTPPort = edition.HTTPPort;
}

}  // namespace tw::store
