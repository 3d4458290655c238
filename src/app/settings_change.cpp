/*
 * Carries out the setting changes the page asks for and answers with the settings as saved.
 * BindSettingOperations registers the named calls; a handler decodes its arguments, gets the
 * SettingChanges object from resolve and turns the result into JSON. A change runs in a fixed
 * order: test or filter the input, save through the engine, then reconnect or refresh the
 * subscriptions if the change calls for it. For the split and the routes, a signature taken before
 * saving is compared with one taken after, so that an edit without effect on them leaves the
 * connection alone. The settings themselves live in the engine; this object holds references.
 */
#include "app/settings_change.h"

#include <algorithm>
#include <map>

#include "app/texts.h"
#include "engine/device.h"
#include "engine/engine.h"
#include "host/operations.h"
#include "util/ipaddr.h"
#include "util/text.h"

namespace tw::app {

namespace {

constexpr size_t kThemeMax = 24;
constexpr int64_t kRefreshHoursMax = 168;
constexpr std::string_view kIconPrefix = "data:image/png;base64,";
// Equal to the length of kIconPrefix, which is 22 characters, so change the two together.
constexpr size_t kIconMin = 22;
constexpr size_t kIconLimit = 65536;  // an icon must be shorter
constexpr size_t kPathMax = 519;
constexpr std::string_view kDomainPrefix = "domain:";

using Edit = void (*)(store::Settings&, const std::string& text, bool flag);

// What each key stores; a key that is not here stores nothing but is still saved.
const std::map<std::string, Edit, std::less<>>& edits() {
  // The lambdas capture nothing, which lets them convert to the plain Edit pointer. Three keys are
  // stored inverted: "true" for "notifications" saves NoNotifications as false, and "usageStats"
  // and "systemDnsMix" work the same way. "autoPingOnStart" and "pingOnStart" write the same
  // field, so the later call wins.
  static const std::map<std::string, Edit, std::less<>> table = {
      {"hwid", [](store::Settings& s, const std::string& t, bool) { s.HWID = t; }},
      {"mode", [](store::Settings& s, const std::string& t, bool) { s.Mode = t; }},
      {"theme",
       [](store::Settings& s, const std::string& t, bool) {
         // A theme that fails this test is no error: the old one stays and the caller sees it in
         // the answer. "dark" is stored, "dark2" is not, and an empty text passes and clears the
         // theme.
         const bool plain = t.size() <= kThemeMax && std::all_of(t.begin(), t.end(), [](char c) {
                              return c >= 'a' && c <= 'z';
                            });
         if (plain) s.Theme = t;
       }},
      {"checkUrl", [](store::Settings& s, const std::string& t, bool) { s.CheckURL = t; }},
      {"showTech", [](store::Settings& s, const std::string&, bool f) { s.ShowTech = f; }},
      {"autostart", [](store::Settings& s, const std::string&, bool f) { s.Autostart = f; }},
      {"killSwitch", [](store::Settings& s, const std::string&, bool f) { s.KillSwitch = f; }},
      {"usageStats", [](store::Settings& s, const std::string&, bool f) { s.NoUsageStats = !f; }},
      {"dnsOverride", [](store::Settings& s, const std::string& t, bool) { s.DNSOverride = t; }},
      {"pingOnStart", [](store::Settings& s, const std::string& t, bool) { s.PingOnStart = t; }},
      {"autoConnect", [](store::Settings& s, const std::string&, bool f) { s.AutoConnect = f; }},
      {"closeToTray", [](store::Settings& s, const std::string&, bool f) { s.CloseToTray = f; }},
      {"systemDnsMix",
       [](store::Settings& s, const std::string&, bool f) { s.NoSystemDNSMix = !f; }},
      {"balancerDebug",
       [](store::Settings& s, const std::string&, bool f) { s.BalancerDebug = f; }},
      {"notifications",
       [](store::Settings& s, const std::string&, bool f) { s.NoNotifications = !f; }},
      {"balancerNotify",
       [](store::Settings& s, const std::string&, bool f) { s.BalancerNotify = f; }},
      {"autoPingOnStart",
       [](store::Settings& s, const std::string&, bool f) { s.PingOnStart = f ? "all" : "off"; }},
      {"subRefreshHours",
       [](store::Settings& s, const std::string& t, bool) {
         int64_t hours = 0;
         // Unlike the theme, a bad value replaces the old one: "168" is stored as 168, while
         // "169", "-1" and text that does not parse all store 0.
         const bool inRange = parseInt64(t, &hours) && hours >= 0 && hours <= kRefreshHoursMax;
         s.SubRefreshHours = inRange ? hours : 0;
       }},
      {"reconnectPriority",
       [](store::Settings& s, const std::string& t, bool) { s.ReconnectPriority = t; }},
      {"resolveExitOnPing",
       [](store::Settings& s, const std::string&, bool f) { s.ResolveExitOnPing = f; }},
  };
  return table;
}

// Every item between commas, semicolons and spaces is an address or a resolver's web address.
bool validDNSList(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",; ", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    // One bad item refuses the whole list. An item that is no IP address must contain "://", so a
    // bare host name fails.
    if (!item.empty() && !IpAddress::parse(item) && item.find("://") == std::string_view::npos)
      return false;
    // After the last item end is text.size(), so start becomes one more than that and the loop
    // ends.
    start = end + 1;
  }
  return true;
}

// Empty is allowed, so the user can clear the address.
bool validCheckURL(std::string_view t) {
  return t.empty() || startsWith(t, "https://") || startsWith(t, "http://");
}

bool keptIcon(const std::string& icon) {
  return icon.size() >= kIconMin && startsWith(icon, kIconPrefix) && icon.size() < kIconLimit;
}

// The limit is inclusive and counts the bytes of the string: 519 pass, 520 do not.
bool keptPath(const std::string& path) {
  return !path.empty() && path.size() <= kPathMax;
}

// The entries of the map for the names in the list that pass the test.
std::map<std::string, std::string> keptFor(const std::vector<std::string>& names,
                                           const std::map<std::string, std::string>& from,
                                           bool (*keep)(const std::string&)) {
  std::map<std::string, std::string> out;
  // Names are looked up exactly as spelled. A name without an entry, or with one that fails the
  // test, is left out silently, and entries for names outside the list are dropped, so the saved
  // maps cannot outgrow the list.
  for (const std::string& name : names)
    if (auto it = from.find(name); it != from.end() && keep(it->second)) out[name] = it->second;
  return out;
}

}  // namespace

ojson::Value ToJson(const RouteCheck& c) {
  return ojson::Ordered{{"count", c.count}, {"error", c.error}, {"line", c.line}};
}

ojson::Value ToJson(const RouteSiteCheck& c) {
  return ojson::Ordered{{"addr", c.addr}, {"error", c.error}};
}

std::string SplitSignature(const store::Settings& s) {
  // Mode "off" and an empty list give the same empty signature, so editing the list while the
  // split is off does not reconnect.
  if (s.SplitMode == "off" || s.SplitApps.empty()) return {};
  std::vector<std::string> lower;
  lower.reserve(s.SplitApps.size());
  for (const std::string& a : s.SplitApps) lower.push_back(toLower(a));
  // Apps "A.exe" and "b.exe" under mode "m" give "m|a.exe|b.exe". A change of letter case alone
  // leaves the signature equal, a change of order does not; labels, icons and paths play no part.
  return s.SplitMode + "|" + join(lower, "|");
}

// All four are kept by reference and not owned, so they must outlive this object.
SettingChanges::SettingChanges(engine::Engine& engine, GuardControl& guard, Desktop& desktop,
                               TaskGroup& tasks)
    : engine_(engine), guard_(guard), desktop_(desktop), tasks_(tasks) {}

// Runs before anything is saved and stops at the first refusal; a key without a test here passes.
// The guard is asked for its status just when the answer matters, because the key and value are
// compared first.
Status SettingChanges::check(const Context& ctx, const std::string& key, const std::string& text,
                             bool flag) {
  auto fail = [](std::string_view message) { return Status(Error(std::string(message))); };
  if (key == "hwid" && !engine::ValidHWID(text)) return fail(texts::kBadHWID);
  if (key == "mode" && text == "tun" && !guard_.status(ctx).compatible)
    return fail(texts::kTunNeedsGuard);
  if (key == "checkUrl" && !validCheckURL(text)) return fail(texts::kBadCheckURL);
  // The guard is needed for turning the switch on; turning it off passes without asking.
  if (key == "killSwitch" && flag && !guard_.status(ctx).compatible)
    return fail(texts::kKillSwitchNeedsGuard);
  if (key == "dnsOverride" && !validDNSList(text)) return fail(texts::kBadDNS);
  if (key == "pingOnStart" && !oneOf(text, {"all", "off", "selected"}))
    return fail(texts::kBadPingOnStart);
  if (key == "autostart") {
    // The system's entry is changed before the setting is saved. If that fails, setSetting returns
    // the error and the saved flag keeps its old value.
    if (Status s = desktop_.setAutostart(flag); !s.ok())
      return fail(std::string(texts::kAutostartFailed) + s.error().text());
  }
  return okStatus();
}

Result<store::Settings> SettingChanges::setSetting(const Context& ctx, const std::string& key,
                                                   const std::string& value) {
  // The flag reads the value as typed: " true" is no yes.
  const bool flag = value == "true";
  // The checks and the edits both see the trimmed text, so " 12 " for "subRefreshHours" is saved
  // as 12.
  const std::string text = trim(value);
  TW_TRY(check(ctx, key, text, flag));
  const auto edit = edits().find(key);
  store::Settings saved = engine_.UpdateSettings([&](store::Settings& s) {
    if (edit != edits().end()) edit->second(s, text, flag);
  });
  // The old value is not compared here: sending the same mode again also reconnects.
  if (key == "killSwitch" || key == "mode") reconnectIfConnected();
  if (key == "hwid") refreshSubscriptions();
  return saved;
}

store::Settings SettingChanges::setSplit(const SplitChoice& choice) {
  // Must be read before UpdateSettings, or there would be no old signature to compare with.
  const store::Settings before = engine_.Settings();
  std::map<std::string, std::string> icons = keptFor(choice.apps, choice.icons, keptIcon);
  std::map<std::string, std::string> paths = keptFor(choice.apps, choice.paths, keptPath);
  store::Settings saved = engine_.UpdateSettings([&](store::Settings& s) {
    s.SplitMode = choice.mode;
    s.SplitApps = choice.apps;
    s.SplitLabels = choice.labels;
    // Moving empties the filtered maps, so this edit is good for a single run.
    s.SplitIcons = std::move(icons);
    s.SplitPaths = std::move(paths);
  });
  if (SplitSignature(before) != SplitSignature(saved)) reconnectIfConnected();
  return saved;
}

store::Settings SettingChanges::setRoutes(routes::Config choice) {
  const std::string before = engine_.RouteSignature(engine_.Settings().Routes);
  store::Settings saved = engine_.UpdateSettings([&](store::Settings& s) {
    // Normalized before it is stored, so the signature below is taken from the normalized form.
    choice.Normalize();
    s.Routes = std::move(choice);
  });
  if (engine_.RouteSignature(saved.Routes) != before) reconnectIfConnected();
  return saved;
}

std::string SettingChanges::newHWID() {
  // The order matters: the stored id is emptied, the engine is asked for the id now in use, and
  // the refresh starts last so that it runs after the change.
  engine_.UpdateSettings([](store::Settings& s) { s.HWID.clear(); });
  std::string id = engine_.HWID();
  refreshSubscriptions();
  return id;
}

RouteCheck SettingChanges::checkRouteSet(const Context& ctx, const routes::Set& set) {
  auto checked = engine_.CheckRouteSet(ctx, set);
  if (checked.ok()) return {checked.value(), "", 0};
  const routes::LineError& e = checked.error();
  // A Line of 0 means the error belongs to no line, so its bare Text is used instead of message().
  return {0, e.Line > 0 ? e.message() : e.Text, e.Line};
}

RouteSiteCheck SettingChanges::checkRouteSite(const std::string& text) {
  auto entry = routes::Entry(text);
  if (!entry.ok()) return {"", std::string(texts::kNotASite)};
  std::string addr = entry->value;
  // An entry "domain:site" is answered as "site"; a value without that prefix is returned whole.
  if (startsWith(addr, kDomainPrefix)) addr.erase(0, kDomainPrefix.size());
  return {addr, ""};
}

void SettingChanges::reconnectIfConnected() {
  const engine::Snapshot state = engine_.Snapshot();
  // Connect is given just the server's key, so the changed settings must already be in the engine:
  // callers save first. While connecting or reconnecting nothing is done here.
  if (state.Conn == engine::Conn::Connected) engine_.Connect(state.ActiveKey);
}

void SettingChanges::refreshSubscriptions() {
  // Runs in the group so the page's answer does not wait for it. It captures the engine and not
  // this object, so the engine must live until the task ends.
  tasks_.spawn([&engine = engine_](const Context&) { engine.RefreshAll(); });
}

namespace {

// A list or a map the page may send as null when it is empty, as the settings write it.
template <class T>
bool readOrNull(const ojson::Value& v, T& out) {
  if (v.isNull()) {
    out = {};
    return true;
  }
  return host::ReadArg(v, out);
}

// One own set, read as the settings read the sets.
Result<routes::Set> readSet(const ojson::Value& v) {
  if (!v.isObject()) return host::errBadArguments("CheckRouteSet");
  // Wrapping the set in a one-element "sets" list lets the reader of the whole configuration parse
  // it; any count other than one afterwards means the set did not come through as itself.
  auto c = routes::ConfigFromJson(ojson::Object{{"sets", ojson::Array{v}}});
  if (!c.ok()) return c.error();
  if (c->Sets.size() != 1) return host::errBadArguments("CheckRouteSet");
  return c->Sets.front();
}

}  // namespace

// Each handler that needs the object keeps its own copy of resolve and calls it anew every time,
// treating null as the program quitting.
void BindSettingOperations(host::Operations& ops,
                           std::function<SettingChanges*(const Context&)> resolve) {
  using Value = ojson::Value;
  auto quitting = [] { return Error(std::string(texts::kQuitting)); };
  ops.bind(
      "SetSetting",
      [resolve, quitting](const Context& ctx, std::string key, std::string value) -> Result<Value> {
        SettingChanges* sc = resolve(ctx);
        if (!sc) return quitting();
        auto saved = sc->setSetting(ctx, key, value);
        if (!saved.ok()) return saved.error();
        return store::ToJson(*saved);
      });
  ops.bind("SetSplit",
           [resolve, quitting](const Context& ctx, std::string mode, Value apps, Value labels,
                               Value icons, Value paths) -> Result<Value> {
             SplitChoice c;
             c.mode = std::move(mode);
             // Decoded before resolve, so malformed arguments are refused without waiting for
             // start-up.
             if (!readOrNull(apps, c.apps) || !readOrNull(labels, c.labels) ||
                 !readOrNull(icons, c.icons) || !readOrNull(paths, c.paths))
               return host::errBadArguments("SetSplit");
             SettingChanges* sc = resolve(ctx);
             if (!sc) return quitting();
             return store::ToJson(sc->setSplit(c));
           });
  ops.bind("SetRoutes", [resolve, quitting](const Context& ctx, Value choice) -> Result<Value> {
    // Null stands for an empty configuration, which is then saved like any other.
    if (choice.isNull()) choice = ojson::Object{};
    auto c = routes::ConfigFromJson(choice);
    if (!c.ok()) return c.error();
    SettingChanges* sc = resolve(ctx);
    if (!sc) return quitting();
    return store::ToJson(sc->setRoutes(std::move(*c)));
  });
  ops.bind("NewHWID", [resolve, quitting](const Context& ctx) -> Result<Value> {
    SettingChanges* sc = resolve(ctx);
    if (!sc) return quitting();
    return Value(sc->newHWID());
  });
  ops.bind("CheckRouteSet", [resolve, quitting](const Context& ctx, Value v) -> Result<Value> {
    auto set = readSet(v);
    if (!set.ok()) return set.error();
    SettingChanges* sc = resolve(ctx);
    if (!sc) return quitting();
    return ToJson(sc->checkRouteSet(ctx, *set));
  });
  // Needs no engine, so it works without resolve, even before start-up is done.
  ops.bind("CheckRouteSite",
           [](std::string text) { return ToJson(SettingChanges::checkRouteSite(text)); });
}

}  // namespace tw::app
