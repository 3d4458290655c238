// The settings record: its JSON form, its reading over the start values and its normalisation.
#include <array>

#include "model/fields.h"
#include "ojson/records.h"
#include "store/store.h"
#include "store/texts.h"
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

using SF = model::Field<Settings, std::string, int64_t, bool, std::vector<std::string>,
                        std::map<std::string, std::string>, routes::Config>;
// The one list of the settings' members, in the order of the JSON form: the writer and the
// reader both go over it.
const std::array<SF, 35> kSettingsFields{{
    {"mode", &Settings::Mode},
    {"killSwitch", &Settings::KillSwitch},
    {"autostart", &Settings::Autostart},
    {"autoConnect", &Settings::AutoConnect},
    {"closeToTray", &Settings::CloseToTray},
    {"checkUrl", &Settings::CheckURL},
    {"dnsOverride", &Settings::DNSOverride},
    {"hwid", &Settings::HWID},
    {"selectedKey", &Settings::SelectedKey},
    {"pingOnStart", &Settings::PingOnStart},
    {"autoPingOnStart", &Settings::AutoPingOnStart},
    {"reconnectPriority", &Settings::ReconnectPriority},
    {"priorityRev", &Settings::PriorityRev},
    {"socksPort", &Settings::SocksPort},
    {"httpPort", &Settings::HTTPPort},
    {"wasConnected", &Settings::WasConnected},
    {"noSystemDnsMix", &Settings::NoSystemDNSMix},
    {"resolveExitOnPing", &Settings::ResolveExitOnPing},
    {"collapsed", &Settings::Collapsed},
    {"noNotifications", &Settings::NoNotifications},
    {"noUsageStats", &Settings::NoUsageStats},
    {"theme", &Settings::Theme, true},
    {"balancerDebug", &Settings::BalancerDebug},
    {"balancerNotify", &Settings::BalancerNotify},
    {"subRefreshHours", &Settings::SubRefreshHours},
    {"trayHintShown", &Settings::TrayHintShown},
    {"showTech", &Settings::ShowTech},
    {"splitMode", &Settings::SplitMode},
    {"splitApps", &Settings::SplitApps},
    {"splitLabels", &Settings::SplitLabels},
    {"splitIcons", &Settings::SplitIcons},
    {"splitPaths", &Settings::SplitPaths},
    {"routes", &Settings::Routes},
    {"routeDefaultsRev", &Settings::RouteDefaultsRev},
    {"skippedVersion", &Settings::SkippedVersion},
}};

// The JSON of one setting's value.
struct SettingJson : model::AsValue {
  using AsValue::operator();
  ojson::Value operator()(const std::vector<std::string>& v) const { return textsJson(v); }
  ojson::Value operator()(const std::map<std::string, std::string>& v) const { return mapJson(v); }
  ojson::Value operator()(const routes::Config& v) const { return routes::ToJson(v); }
};

// Reads one setting's member over its value.
template <class T>
void readSetting(ojson::Fields& in, std::string_view key, T& out) {
  in.read(key, out);
}
void readSetting(ojson::Fields& in, std::string_view key, std::vector<std::string>& out) {
  ojson::readTexts(in, key, out);
}
void readSetting(ojson::Fields& in, std::string_view key, std::map<std::string, std::string>& out) {
  ojson::readTextMap(in, key, out);
}
void readSetting(ojson::Fields& in, std::string_view key, routes::Config& out) {
  const ojson::Value* r = in.ok() ? in.member(key) : nullptr;
  if (!r) return;
  auto config = routes::ConfigFromJson(*r);
  if (config.ok()) {
    out = std::move(config).value();
  } else {
    in.fail(config.error().wrap(texts::field(key)));
  }
}

}  // namespace

ojson::Value ToJson(const Settings& s) {
  return model::writeFields(s, kSettingsFields, SettingJson{});
}

Result<Settings> SettingsFromJson(const ojson::Value& v) {
  auto members = ojson::recordOf(v);
  if (!members.ok()) return members.error();
  Settings s;
  ojson::Fields in(*members);
  model::visitFields(s, kSettingsFields,
                     [&](size_t, const auto& f, auto& value) { readSetting(in, f.key, value); });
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
