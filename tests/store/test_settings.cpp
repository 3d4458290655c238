// Settings as read from a file: defaults, migrations, normalisation and the written form.
#include <gtest/gtest.h>

#include <utility>

#include "store/store.h"
#include "store_fixture.h"

namespace tw::store {
namespace {

using testing::FakeFiles;

// Names the entry in the fake files' map that stands for the state file. Tests seed it before
// opening a store and read it back to see what was saved.
const std::string kPath = "/data/state.json";

// Opens a store of the release edition over the given files. Calling it again with the same files
// acts as a restart, since the second store can know only what the first one saved there.
std::unique_ptr<Store> openWith(const std::shared_ptr<FakeFiles>& files) {
  Options o;
  o.path = kPath;
  o.edition = &brand::Release();
  o.files = files;
  return Store::Open(o);
}

// Wraps the settings in a whole document and opens a store over it. The text is spliced in
// unchecked, so it must be a JSON value by itself. The files are not handed back, so this suits
// tests that look only at the settings in memory.
std::unique_ptr<Store> openSettings(const std::string& settingsJson) {
  auto files = std::make_shared<FakeFiles>();
  files->files[kPath] = R"({"settings":)" + settingsJson + R"(,"subscriptions":null})";
  return openWith(files);
}

// Stands in for a value of any type, to count the fields of an aggregate: a record can be
// brace-initialised from as many of them as it has fields, and from no more.
struct AnyValue {
  // Declared without a body: it is named only inside a requires expression, which is never
  // evaluated, so no definition is needed to link.
  template <class T>
  operator T() const;
};

// Tells whether T accepts as many braced values as there are indices in I.
template <class T, size_t... I>
constexpr bool bracedFrom(std::index_sequence<I...>) {
  // Inside a template, a requires expression turns an initialisation that does not compile into
  // false instead of an error. The comma drops each index and leaves one AnyValue in its place.
  return requires {
    T{(void(I), AnyValue{})...};
  };
}

// Tries one value more at each step until the braces refuse. For a record of two fields, one and
// two values are accepted and three are not, so the answer is 2. A nested record counts as one
// field, because AnyValue converts to it whole.
template <class T, size_t N = 0>
constexpr size_t fieldCount() {
  // It has to be if constexpr: with a plain if, both branches would be instantiated and the
  // recursion would never end.
  if constexpr (bracedFrom<T>(std::make_index_sequence<N + 1>{})) {
    return fieldCount<T, N + 1>();
  } else {
    return N;
  }
}

// Every setting away from its start value.
Settings everySettingChanged() {
  Settings s;
  s.Mode = "tun";
  s.KillSwitch = true;
  s.Autostart = true;
  s.AutoConnect = true;
  s.CloseToTray = false;
  s.CheckURL = "https://check.example/";
  s.DNSOverride = "9.9.9.9";
  s.HWID = "device";
  s.SelectedKey = "s:k:1";
  s.PingOnStart = "off";
  s.AutoPingOnStart = false;
  s.ReconnectPriority = "internet";
  s.PriorityRev = 2;
  s.SocksPort = 2080;
  s.HTTPPort = 2081;
  s.WasConnected = true;
  s.NoSystemDNSMix = true;
  s.ResolveExitOnPing = true;
  s.Collapsed = {"https://sub.example/1"};
  s.NoNotifications = true;
  s.NoUsageStats = true;
  // A default store writes no theme member at all, so the theme must be set here for the number of
  // written members to match the number of fields.
  s.Theme = "dark";
  s.BalancerDebug = true;
  s.BalancerNotify = true;
  s.SubRefreshHours = 12;
  s.TrayHintShown = true;
  s.ShowTech = true;
  s.SplitMode = "bypass";
  s.SplitApps = {"app"};
  s.SplitLabels = {{"app", "App"}};
  s.SplitIcons = {{"app", "icon"}};
  s.SplitPaths = {{"app", "/opt/app"}};
  // One changed list is enough for the routes, since they are written as a single member and
  // compared as a whole. Sites and sets get their values in the round trip test at the end.
  s.Routes.Packs = {"ads"};
  s.RouteDefaultsRev = 3;
  s.SkippedVersion = "2.0.0";
  return s;
}

// Goes through real text rather than handing the value straight to the reader, so encoding and
// decoding are covered too.
Settings readBack(const ojson::Value& written) {
  auto text = ojson::Encode(written);
  EXPECT_TRUE(text.ok());
  auto decoded = ojson::Decode(*text);
  EXPECT_TRUE(decoded.ok());
  auto s = SettingsFromJson(*decoded);
  EXPECT_TRUE(s.ok()) << s.error().text();
  // A failed read has already been recorded by the non-fatal check above; the fallback lets the
  // caller go on to its own comparison. ASSERT macros cannot be used in a function that returns a
  // value.
  return s.ok() ? *s : Settings{};
}

TEST(SettingsForm, EveryFieldIsWrittenAndChangesWhatIsWritten) {
  const ojson::Ordered written = ToJson(everySettingChanged()).asOrdered();
  // A field of the record that the form leaves out is missing here.
  EXPECT_EQ(written.size(), fieldCount<Settings>());
  // Guards the count above: one field left out and another written twice would still give the
  // right total.
  EXPECT_EQ(ojson::ToObject(written).size(), written.size()) << "a member written twice";
  // A field the helper above leaves at its start value would not show its own reading.
  const ojson::Object start = ojson::ToObject(ToJson(Settings{}).asOrdered());
  for (const auto& [key, value] : written) {
    const ojson::Value* was = ojson::Find(start, key);
    // A member missing from the start form is fine: it is one that is written only when set, as
    // the theme is.
    EXPECT_TRUE(was == nullptr || !(*was == value)) << key;
  }
}

TEST(SettingsForm, EachFieldReadsBackIntoItself) {
  const Settings changed = everySettingChanged();
  // This alone would miss two swapped fields that hold the same changed value, such as killSwitch
  // and autostart, both true. The loop below tells them apart.
  EXPECT_EQ(readBack(ToJson(changed)), changed);
  // One changed member over the start values at a time: a member read into another field, or
  // not read at all, writes back otherwise.
  const ojson::Ordered all = ToJson(changed).asOrdered();
  const ojson::Object start = ojson::ToObject(ToJson(Settings{}).asOrdered());
  for (const auto& [key, value] : all) {
    SCOPED_TRACE(key);
    // Built in the order of the full form, because the comparison at the end is between texts.
    ojson::Ordered one;
    for (const auto& [k, v] : all) {
      if (k == key) {
        one.emplace_back(k, v);
      } else if (const ojson::Value* was = ojson::Find(start, k)) {
        // A member absent from the start form is skipped here, so it appears only in its own turn.
        one.emplace_back(k, *was);
      }
    }
    // This also needs reading alone to leave values as they are: pingOnStart "off" beside a flag
    // still at its start value must come back unrepaired. Such repairs belong to the store.
    EXPECT_EQ(ojson::Encode(ToJson(readBack(one))).value(), ojson::Encode(one).value());
  }
}

TEST(Defaults, NoFileGivesNormalisedDefaultsAndWritesNothing) {
  auto files = std::make_shared<FakeFiles>();
  auto store = openWith(files);
  Settings s = store->Settings();
  EXPECT_EQ(s.Mode, "proxy");
  EXPECT_EQ(s.PingOnStart, "selected");
  EXPECT_TRUE(s.AutoPingOnStart);
  EXPECT_TRUE(s.CloseToTray);
  EXPECT_EQ(s.ReconnectPriority, "server");
  // The revision marks the priority migration as done, so a later choice of "internet" is not
  // reset at the next load.
  EXPECT_EQ(s.PriorityRev, 1);
  EXPECT_EQ(s.SplitMode, "off");
  EXPECT_EQ(s.Routes.Packs, (std::vector<std::string>{"ru", "lan"}));
  EXPECT_TRUE(s.Routes.Sites.empty());
  EXPECT_TRUE(s.Routes.Sets.empty());
  EXPECT_EQ(s.RouteDefaultsRev, 1);
  EXPECT_EQ(s.SocksPort, brand::Release().SocksPort);
  EXPECT_EQ(s.HTTPPort, brand::Release().HTTPPort);
  EXPECT_FALSE(s.KillSwitch);
  EXPECT_TRUE(store->Subscriptions().empty());
  // The defaults live in memory only; opening a store does not create the file.
  EXPECT_EQ(files->writes, 0);
  // A missing file is not a failed read, so there is no pause and retry.
  EXPECT_EQ(files->pauses, 0);
}

TEST(Defaults, TheDevEditionHasItsOwnPorts) {
  Options o;
  o.path = kPath;
  o.edition = &brand::Dev();
  o.files = std::make_shared<FakeFiles>();
  auto store = Store::Open(o);
  EXPECT_EQ(store->Settings().SocksPort, brand::Dev().SocksPort);
  // Ports are filled in after a change as well as on load, and from the edition the store was
  // opened with.
  EXPECT_EQ(store->UpdateSettings([](Settings& s) { s.HTTPPort = 0; }).HTTPPort,
            brand::Dev().HTTPPort);
}

// One row of the table: a label for the trace, the settings object alone, and a check. The check
// is a plain function pointer, so its lambda cannot capture anything.
struct Migration {
  const char* what;
  const char* settings;
  void (*check)(const Settings&);
};

const Migration kMigrations[] = {
    {"flag off without choice means off", R"({"autoPingOnStart":false})",
     [](const Settings& s) {
       // With no pingOnStart in the file, the old flag decides.
       EXPECT_EQ(s.PingOnStart, "off");
       EXPECT_FALSE(s.AutoPingOnStart);
     }},
    {"a choice wins over the old flag", R"({"autoPingOnStart":false,"pingOnStart":"all"})",
     [](const Settings& s) {
       EXPECT_EQ(s.PingOnStart, "all");
       // Once a choice is present the flag follows it: true for "all", false for "off", whatever
       // the file said.
       EXPECT_TRUE(s.AutoPingOnStart);
     }},
    {"off turns the flag off", R"({"pingOnStart":"off","autoPingOnStart":true})",
     [](const Settings& s) { EXPECT_FALSE(s.AutoPingOnStart); }},
    {"unknown ping choice", R"({"pingOnStart":"All"})",
     [](const Settings& s) { EXPECT_EQ(s.PingOnStart, "selected"); }},
    {"old internet priority", R"({"reconnectPriority":"internet"})",
     [](const Settings& s) {
       // Without a revision "internet" counts as the old default and becomes "server". The next
       // row holds the same value at revision 1, where it is kept.
       EXPECT_EQ(s.ReconnectPriority, "server");
       EXPECT_EQ(s.PriorityRev, 1);
     }},
    {"migrated internet priority stays", R"({"reconnectPriority":"internet","priorityRev":1})",
     [](const Settings& s) { EXPECT_EQ(s.ReconnectPriority, "internet"); }},
    {"stay survives the migration", R"({"reconnectPriority":"stay","priorityRev":-2})",
     [](const Settings& s) {
       EXPECT_EQ(s.ReconnectPriority, "stay");
       // -2 is below 1, so the migration runs and raises the revision, but it replaces only
       // "internet".
       EXPECT_EQ(s.PriorityRev, 1);
     }},
    {"unknown priority", R"({"reconnectPriority":"Stay","priorityRev":3})",
     [](const Settings& s) {
       // Names are matched with letter case, so "Stay" is unknown and falls back.
       EXPECT_EQ(s.ReconnectPriority, "server");
       // A higher revision is not lowered to 1.
       EXPECT_EQ(s.PriorityRev, 3);
     }},
    {"default packs put first", R"({"routes":{"packs":["ads"]}})",
     [](const Settings& s) {
       EXPECT_EQ(s.Routes.Packs, (std::vector<std::string>{"ru", "lan", "ads"}));
     }},
    {"default packs not repeated", R"({"routes":{"packs":["lan","ads"]}})",
     [](const Settings& s) {
       // "lan" is already there, so only one copy remains, in the place the defaults give it.
       EXPECT_EQ(s.Routes.Packs, (std::vector<std::string>{"ru", "lan", "ads"}));
     }},
    {"migrated choice of no packs stays", R"({"routeDefaultsRev":1})",
     [](const Settings& s) { EXPECT_TRUE(s.Routes.Packs.empty()); }},
    {"routes normalised on load",
     R"({"routeDefaultsRev":1,"routes":{"packs":["Bad","ads","ads"],)"
     R"("sites":[{"addr":" a.com ","act":"vpn"},{"addr":"bad host","act":"vpn"}]}})",
     [](const Settings& s) {
       // Revision 1 keeps the default packs out, so this shows the cleaning alone: the invalid
       // name and the repeat are dropped.
       EXPECT_EQ(s.Routes.Packs, std::vector<std::string>{"ads"});
       // Fatal, because the next line indexes the list. Outer spaces are trimmed from an address,
       // while one with a space inside is dropped.
       ASSERT_EQ(s.Routes.Sites.size(), 1u);
       EXPECT_EQ(s.Routes.Sites[0].Addr, "a.com");
     }},
    {"ports of 0 or below", R"({"socksPort":0,"httpPort":-5})",
     [](const Settings& s) {
       EXPECT_EQ(s.SocksPort, brand::Release().SocksPort);
       EXPECT_EQ(s.HTTPPort, brand::Release().HTTPPort);
     }},
    {"ports kept", R"({"socksPort":2000,"httpPort":2001})",
     [](const Settings& s) {
       EXPECT_EQ(s.SocksPort, 2000);
       EXPECT_EQ(s.HTTPPort, 2001);
     }},
    {"mode in capitals", R"({"mode":"TUN"})",
     [](const Settings& s) { EXPECT_EQ(s.Mode, "proxy"); }},
    {"tunnel mode", R"({"mode":"tun"})", [](const Settings& s) { EXPECT_EQ(s.Mode, "tun"); }},
    {"split modes", R"({"splitMode":"ONLY"})",
     [](const Settings& s) { EXPECT_EQ(s.SplitMode, "off"); }},
    {"split bypass", R"({"splitMode":"bypass"})",
     [](const Settings& s) { EXPECT_EQ(s.SplitMode, "bypass"); }},
    {"names without letter case, nulls keep defaults",
     R"({"KILLSWITCH":true,"closeToTray":null,"SplitLabels":{"a":"A","b":null},"x":[1]})",
     [](const Settings& s) {
       // The unknown member "x" is passed over and does not make the load fail.
       EXPECT_TRUE(s.KillSwitch);
       EXPECT_TRUE(s.CloseToTray);
       // A null inside a map keeps its key with an empty text, unlike a null member, which keeps
       // the default.
       EXPECT_EQ(s.SplitLabels, (std::map<std::string, std::string>{{"a", "A"}, {"b", ""}}));
     }},
};

TEST(Migrations, EveryRuleOnLoad) {
  for (const auto& m : kMigrations) {
    SCOPED_TRACE(m.what);
    // The temporary store lives until the end of this statement, so it outlasts the check.
    m.check(openSettings(m.settings)->Settings());
  }
}

TEST(Migrations, RepairsAreNotWrittenUntilTheNextChange) {
  auto files = std::make_shared<FakeFiles>();
  const std::string original = R"({"settings":{"socksPort":0},"subscriptions":null})";
  files->files[kPath] = original;
  auto store = openWith(files);
  EXPECT_EQ(store->Settings().SocksPort, brand::Release().SocksPort);
  EXPECT_EQ(files->files[kPath], original);
  store->UpdateSettings([](Settings& s) { s.Theme = "dark"; });
  // The change touched only the theme, yet the settings are written whole, so the repaired port
  // reaches the file with it.
  EXPECT_NE(files->files[kPath].find(R"("socksPort":17080)"), std::string::npos);
}

TEST(UpdateSettings, NormalisesTheChangeAndReturnsACopy) {
  auto files = std::make_shared<FakeFiles>();
  auto store = openWith(files);
  // Starts as an error, so that success below proves the store has set it.
  Status saved = Error("untouched");
  Settings s = store->UpdateSettings(
      [](Settings& s) {
        s.Mode = "TUN";
        s.PingOnStart = "off";
        // The two addresses differ only in letter case and count as one site.
        s.Routes.Sites = {{"Example.com", "vpn"}, {"example.com", "block"}};
      },
      &saved);
  EXPECT_TRUE(saved.ok());
  EXPECT_EQ(s.Mode, "proxy");
  EXPECT_FALSE(s.AutoPingOnStart);
  EXPECT_EQ(s.Routes.Sites.size(), 1u);
  EXPECT_EQ(files->writes, 1);
  s.Mode = "tun";  // a copy: the store is not changed through it
  EXPECT_EQ(store->Settings().Mode, "proxy");
  EXPECT_EQ(store->UpdateSettings([](Settings& s) { s.Mode = "tun"; }).Mode, "tun");
}

TEST(SavedForm, CompactOrderedEscapedWithNulls) {
  auto files = std::make_shared<FakeFiles>();
  auto store = openWith(files);
  store->UpdateSettings([](Settings& s) { s.CheckURL = "http://x/?a=1&b=<2>"; });
  const std::string& text = files->files[kPath];
  EXPECT_EQ(
      text,
      R"({"settings":{"mode":"proxy","killSwitch":false,"autostart":false,)"
      R"("autoConnect":false,"closeToTray":true,"checkUrl":"http://x/?a=1\u0026b=\u003c2\u003e",)"
      R"("dnsOverride":"","hwid":"","selectedKey":"","pingOnStart":"selected",)"
      R"("autoPingOnStart":true,"reconnectPriority":"server","priorityRev":1,)"
      R"("socksPort":17080,"httpPort":17081,"wasConnected":false,"noSystemDnsMix":false,)"
      R"("resolveExitOnPing":false,"collapsed":null,"noNotifications":false,)"
      R"("noUsageStats":false,"balancerDebug":false,"balancerNotify":false,)"
      R"("subRefreshHours":0,"trayHintShown":false,"showTech":false,"splitMode":"off",)"
      R"("splitApps":null,"splitLabels":null,"splitIcons":null,"splitPaths":null,)"
      R"("routes":{"packs":["ru","lan"],"sites":null,"sets":null},"routeDefaultsRev":1,)"
      R"("skippedVersion":""},"subscriptions":null})");
  store->UpdateSettings([](Settings& s) {
    s.Theme = "dark";
    s.SplitApps = {"a"};
    s.SplitIcons = {{"a", "i"}};
  });
  // Once set, the theme takes its fixed place among the members rather than being added at the
  // end.
  EXPECT_NE(files->files[kPath].find(R"("noUsageStats":false,"theme":"dark","balancerDebug")"),
            std::string::npos);
  EXPECT_NE(
      files->files[kPath].find(R"("splitApps":["a"],"splitLabels":null,"splitIcons":{"a":"i"})"),
      std::string::npos);
}

TEST(SavedForm, EverySettingSurvivesARoundTrip) {
  auto files = std::make_shared<FakeFiles>();
  Settings want;
  {
    auto store = openWith(files);
    // What is compared later is the normalised result, not the raw values set here, so fields left
    // alone, such as the default packs, are covered too.
    want = store->UpdateSettings([](Settings& s) {
      s.Mode = "tun";
      s.KillSwitch = s.Autostart = s.AutoConnect = true;
      s.CloseToTray = false;
      s.CheckURL = "https://check";
      s.DNSOverride = "1.1.1.1";
      s.HWID = "hw";
      s.SelectedKey = "a:b:0";
      s.PingOnStart = "all";
      s.ReconnectPriority = "stay";
      s.SocksPort = 1000;
      s.HTTPPort = 1001;
      s.WasConnected = s.NoSystemDNSMix = s.ResolveExitOnPing = true;
      s.Collapsed = {"u1", "u2"};
      s.NoNotifications = s.NoUsageStats = s.BalancerDebug = s.BalancerNotify = true;
      s.Theme = "light";
      s.SubRefreshHours = 6;
      s.TrayHintShown = s.ShowTech = true;
      s.SplitMode = "only";
      s.SplitApps = {"firefox"};
      s.SplitLabels = {{"firefox", "Firefox"}};
      s.SplitIcons = {{"firefox", "data:image/png;base64,AA=="}};
      s.SplitPaths = {{"firefox", "/usr/bin/firefox"}};
      routes::Set set;
      set.ID = "mine";
      set.Name = "Мои";
      set.Act = "direct";
      set.On = true;
      // The line break has to survive being escaped in the file.
      set.Lines = "a.com\n1.1.1.1";
      s.Routes.Sets = {set};
      s.Routes.Sites = {{"b.com", "block"}};
      s.SkippedVersion = "1.2.3";
    });
  }
  // The first store is gone by now, so these settings can come only from the saved file.
  EXPECT_EQ(openWith(files)->Settings(), want);
}

}  // namespace
}  // namespace tw::store
