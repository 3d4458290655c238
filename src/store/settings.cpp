// The settings record: its JSON form, its reading over the start values and its normalisation.
#include <array>
#include <span>

#include "store/fields.h"
#include "store/store.h"
#include "util/text.h"

namespace tw::store {

namespace {

using SF = SettingsField;
// The one list of the settings' members, in the order of the JSON form: the writer and the
// reader both go over it.
const auto kSettingsFields = std::to_array<SF>({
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
    {"theme", &Settings::Theme, ojson::Empty::Omitted},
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
});

}  // namespace

// The span views a constant of static storage, so it stays valid after the call and callers need
// not copy the table.
std::span<const SettingsField> SettingsFields() {
  return kSettingsFields;
}

// patchOf compares two of these forms member by member, so a setting missing from the table would
// be neither saved nor replayed.
ojson::Value ToJson(const Settings& s) {
  return ojson::WriteRecord(s);
}

// The values come back as read, not yet normalised: applyPatch assigns them as they are, and
// catchUp runs normalize after the replay.
Result<Settings> SettingsFromJson(const ojson::Value& v) {
  return ojson::ReadRecord<Settings>(v);
}

// Runs after a load, a catch-up and each settings change, so a second pass must not repeat the
// one-time steps; the two revision numbers see to that.
void normalize(Settings& s, const brand::Passport& edition) {
  if (s.Mode != "tun") s.Mode = "proxy";
  if (!oneOf(s.PingOnStart, {"all", "off", "selected"})) s.PingOnStart = "selected";
  // Derived from PingOnStart each time, so setting the flag alone has no lasting effect. An old
  // file's lone false flag survives because adopt turns it into "off" first.
  s.AutoPingOnStart = s.PingOnStart != "off";
  // Must precede the check below, which accepts "internet": at revision 0 that value becomes
  // "server", while one chosen at revision 1 stays.
  if (s.PriorityRev <= 0) {
    // The first revision folded "internet" into "server".
    if (s.ReconnectPriority != "stay") s.ReconnectPriority = "server";
    s.PriorityRev = 1;
  }
  if (!oneOf(s.ReconnectPriority, {"stay", "server", "internet"})) s.ReconnectPriority = "server";
  if (!oneOf(s.SplitMode, {"bypass", "only"})) s.SplitMode = "off";
  // Done once, so a pack the user removes later is not put back.
  if (s.RouteDefaultsRev <= 0) {
    s.Routes.Packs.insert(s.Routes.Packs.begin(), {"ru", "lan"});
    s.RouteDefaultsRev = 1;
  }
  s.Routes.Normalize();
  // Zero or less means no port chosen, and the edition's own is filled in.
  if (s.SocksPort <= 0) s.SocksPort = edition.SocksPort;
  if (s.HTTPPort <= 0) s.HTTPPort = edition.HTTPPort;
}

}  // namespace tw::store
