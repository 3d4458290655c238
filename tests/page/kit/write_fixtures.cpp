// Writes the records the page tests read, each made by the program's own serialisers, and the
// list of the program's operations with their argument counts. Run by the build:
//   tw_page_fixtures <folder>
// A change of a serialised record changes these files, and the page's contract test holds them
// to the shapes the page reads.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/operations.h"
#include "app/views.h"
#include "brand/brand.h"
#include "core/files.h"
#include "desktop/apps.h"
#include "engine/balancer.h"
#include "engine/details.h"
#include "engine/health.h"
#include "guardclient/client.h"
#include "ojson/ojson.h"
#include "routes/catalog.h"
#include "routes/routes.h"
#include "update/manifest.h"

namespace tw::app {
namespace {

// Milliseconds since the Unix epoch. A constant in place of the clock keeps the time fields the
// same from run to run, and the other times are offsets from it, such as kAt - 3600000 for one
// hour earlier.
constexpr int64_t kAt = 1764583200000;  // 2025-12-01 10:00 UTC

// Line and Xdns are the optional last arguments, so a caller that wants Xdns must spell out the
// line too. The strings are taken by value and moved into the view.
engine::ServerView server(std::string key, std::string name, std::string address,
                          std::string line = "VLESS · TCP · TLS", bool xdns = false) {
  engine::ServerView v;
  v.Key = std::move(key);
  v.Name = std::move(name);
  v.Address = std::move(address);
  v.Port = 443;
  v.Line = std::move(line);
  v.Xdns = xdns;
  return v;
}

engine::SubView sub(std::string url, std::string title, std::vector<engine::ServerView> servers) {
  engine::SubView s;
  s.URL = std::move(url);
  s.Title = std::move(title);
  // rfind with position 0 can match just at the start, so this is a prefix test: "local:pasted"
  // gives true, an https address false. It has to read s.URL, because url has already been moved
  // from.
  s.Local = s.URL.rfind("local:", 0) == 0;
  s.Info.UpdateIntervalHours = 12;
  s.Servers = std::move(servers);
  return s;
}

// SelectedKey is the key of the first server in boot() and subs(), and pings() and details() use
// it too. Change it in all of them together, or the selected server no longer exists in the other
// records.
store::Settings settings() {
  store::Settings s;
  s.Mode = "proxy";
  s.HWID = "5f0c2a9e7d3b4c1a";
  s.SelectedKey = "a1b2c3d4e5f60718";
  s.PingOnStart = "selected";
  s.ReconnectPriority = "server";
  s.PriorityRev = 1;
  s.SocksPort = 10808;
  s.HTTPPort = 10809;
  s.SubRefreshHours = 12;
  s.SplitMode = "off";
  s.RouteDefaultsRev = 1;
  return s;
}

// The mode and both ports appear twice in this record, in State and in Settings, and are written
// out separately here and in settings(). Keep the two sets equal when changing either.
Boot boot() {
  Boot b;
  b.Version = "1.4.0";
  b.AppName = brand::Current().Name;
  b.CoreVersion = "25.10.15";
  b.State.Mode = "proxy";
  b.State.HTTPPort = 10809;
  b.State.SocksPort = 10808;
  b.Settings = settings();
  engine::SubView main = sub("https://panel.example/sub/8f2c", "Основная подписка",
                             {server("a1b2c3d4e5f60718", "🇩🇪 Германия", "de1.panel.example"),
                              server("0f1e2d3c4b5a6978", "🇳🇱 Нидерланды · мобильный",
                                     "nl1.panel.example", "VLESS · XHTTP · TLS", true)});
  main.UpdatedAt = kAt;
  b.Subs = {main};
  b.Update.Enabled = true;
  // Copied from the settings, so it must come after b.Settings is filled; earlier it would take
  // the empty default.
  b.HWID = b.Settings.HWID;
  b.Window = "active";
  return b;
}

// Three subscriptions of different shape: one with announcement, links, traffic and update time,
// one with nothing beyond its servers and refresh interval, and one whose "local:" address makes
// sub() set Local. pings() refers to servers of the first by key, so a key changed here must
// change there.
std::vector<engine::SubView> subs() {
  engine::SubView main = sub("https://panel.example/sub/8f2c", "Основная подписка",
                             {server("a1b2c3d4e5f60718", "🇩🇪 Германия", "a1b2.panel.example"),
                              server("0f1e2d3c4b5a6978", "🇪🇺 Европа", "0f1e.panel.example"),
                              server("1111222233334444", "🇫🇮 Финляндия", "1111.panel.example"),
                              server("5555666677778888", "🇳🇱 Нидерланды · мобильный",
                                     "5555.panel.example", "VLESS · TCP · TLS", true),
                              server("9999aaaabbbbcccc", "Быстрый", "9999.panel.example")});
  main.Info.Announce = "Плановые работы в субботу";
  main.Info.SupportURL = "https://help.panel.example/chat";
  main.Info.WebPageURL = "https://panel.example/cabinet";
  // Traffic is in bytes: 1 GiB up and 6 GiB down, so 7 GiB of the 10 GiB total are used.
  main.Info.Upload = 1073741824;
  main.Info.Download = 6442450944;
  main.Info.Total = 10737418240;
  main.UpdatedAt = kAt;
  return {main,
          sub("https://other.example/s/3", "Запасная",
              {server("d0d0d0d0d0d0d001", "🇸🇪 Швеция", "d0d0.panel.example"),
               server("d0d0d0d0d0d0d002", "🇵🇱 Польша", "d0d0.panel.example"),
               server("d0d0d0d0d0d0d003", "🇹🇷 Турция", "d0d0.panel.example")}),
          sub("local:pasted", "Мои серверы",
              {server("e0e0e0e0e0e0e001", "🇺🇸 США", "e0e0.panel.example")})};
}

// Keyed by server key from subs(). The entries cover a success with an exit place, a failure with
// an error and Ms of 0, and a success with no exit place. Server 5555666677778888 has no entry,
// which gives the page a server without any result.
engine::PingTable pings() {
  auto ping = [](int64_t ms, std::string error, std::string cc, std::string where) {
    engine::PingResult r;
    r.Ms = ms;
    r.Jitter = -1;
    r.Error = std::move(error);
    r.At = kAt;
    r.ExitCC = std::move(cc);
    r.ExitLocation = std::move(where);
    return r;
  };
  return {{"a1b2c3d4e5f60718", ping(84, "", "NL", "Нидерланды, Амстердам")},
          {"0f1e2d3c4b5a6978", ping(180, "", "NL", "Нидерланды, Амстердам")},
          {"1111222233334444", ping(0, "сервер не ответил за 5 с", "", "")},
          {"9999aaaabbbbcccc", ping(320, "", "", "")}};
}

engine::ServerDetails details() {
  engine::ServerDetails d;
  d.Key = "a1b2c3d4e5f60718";
  d.Name = "🇩🇪 Германия";
  d.Line = "VLESS · TCP · REALITY";
  d.Sections = {
      {"Подключение", {{"Протокол", "VLESS"}, {"Адрес", "de1.panel.example"}, {"Порт", "443"}}},
      {"Безопасность", {{"Шифрование", "REALITY"}, {"SNI", "www.example.com"}}}};
  // The configuration is JSON held as text, so in the written record it is one escaped string and
  // not a nested object.
  d.Config = "{\n  \"outbounds\": [\n    {\n      \"protocol\": \"vless\"\n    }\n  ]\n}";
  return d;
}

RoutesView routesView() {
  // All seven parameters are strings, so two arguments in the wrong order still compile and show
  // up only in the written record.
  auto pack = [](std::string id, std::string name, std::string about, std::string act,
                 std::string icon, std::string tint, std::string json) {
    routes::Pack p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.About = std::move(about);
    p.Act = std::move(act);
    p.Icon = std::move(icon);
    p.Tint = std::move(tint);
    p.JSON = std::move(json);
    return p;
  };
  RoutesView v;
  v.Packs = {
      pack("ru", "Российские сайты", "Банки, госуслуги и магазины открываются напрямую", "direct",
           "bank", "#7fd6ac",
           "[\n  {\n    \"domain\": [\n      \"geosite:category-ru\"\n    ]\n  }\n]"),
      pack("lan", "Домашняя сеть", "Роутер, принтер и другие устройства дома", "direct", "home",
           "#92b7ff", "[\n  {\n    \"ip\": [\n      \"geoip:private\"\n    ]\n  }\n]"),
      pack("ads", "Реклама", "Рекламные сети не открываются", "block", "ads", "#ff9d8a",
           "[\n  {\n    \"domain\": [\n      \"geosite:category-ads-all\"\n    ]\n  }\n]"),
  };
  // The tags end in an identifier: "tw:p:ru" carries the ID of the first pack above, and
  // "tw:u:k3m9x2qa" that of the set in storedRoutes(). Renaming either one there breaks the link
  // to its hit count.
  v.Hits = {{"tw:p:ru", 1234}, {"tw:s:431ceb26", 21}, {"tw:u:k3m9x2qa", 3}};
  v.Sync.CheckedAt = kAt;
  v.Sync.Version = 7;
  return v;
}

// Packs holds IDs, not whole packs: "ru" is one of the three that routesView() describes, while
// "lan" and "ads" are left out here. The sites include a Cyrillic name, which is stored as typed.
routes::Config storedRoutes() {
  routes::Config c;
  c.Packs = {"ru"};
  c.Sites = {{"example.com", "direct"}, {"пример.рф", "vpn"}};
  routes::Set s;
  s.ID = "k3m9x2qa";
  s.Name = "Работа";
  s.Icon = "case";
  s.Tint = "#ffc56b";
  s.Act = "vpn";
  s.On = true;
  // The set keeps its text as one string, with the "#" line and the final line break included.
  s.Lines = "corp.example\n# почта\nmail.corp.example\n";
  c.Sets = {s};
  return c;
}

engine::BalancerState balancer() {
  engine::BalancerState b;
  b.SessionEnabled = true;
  b.Strategy = "leastPing";
  b.Configured = 2;
  b.CurrentTag = "proxy-2";
  // The nodes are filled by position, so a field added or moved in the node type shifts these
  // values. The first node has failed, with an error and no delay; the second works and is the one
  // CurrentTag names.
  b.Nodes = {{"proxy-1", "de1.panel.example:443", "VLESS · TCP · TLS", true, false, 0,
              "i/o timeout", 3, 524288, 0},
             {"proxy-2", "nl1.panel.example:443", "VLESS · XHTTP · TLS", true, true, 92, "", 17,
              5347737, 81920}};
  // Oldest first, one and two minutes after StartedAt. The first switch has an empty source
  // because no node was in use before it, and the last one ends at "proxy-2", in agreement with
  // CurrentTag.
  b.Switches = {{kAt + 60000, "", "proxy-1", "первый узел"},
                {kAt + 120000, "proxy-1", "proxy-2", "узел перестал отвечать"}};
  b.StartedAt = kAt;
  b.DetourLines = 20;
  b.ProbeLines = 41;
  b.Settings = "{\n  \"strategy\": \"leastPing\"\n}";
  return b;
}

// Two entries, newest first: a report that was sent with its results, and one skipped an hour
// earlier. The skipped entry leaves Sub, Code, Bytes, IP and Results at their defaults.
std::vector<engine::HealthLogEntry> healthLog() {
  engine::HealthLogEntry sent;
  sent.At = kAt;
  sent.Sub = "Основная подписка";
  sent.Host = "panel.example";
  sent.Manual = true;
  sent.Status = "sent";
  sent.Code = 200;
  sent.Note = "Отчёт принят.";
  sent.Direct = true;
  sent.Bytes = 2150;
  sent.Mode = "open";
  sent.NetType = "wifi";
  sent.IP = "203.0.113.7";
  sent.Every = 1800;
  // Filled by position. The first result succeeded with a delay of 84; the second has no name, two
  // addresses and the error "tls" with a delay of 0.
  sent.Results = {
      {"raw", "🇩🇪 Германия", "vless", {"de1.panel.example:443"}, {"proxy"}, "", true, 84, ""},
      {"json",
       "",
       "vmess",
       {"nl1.panel.example:443", "nl2.panel.example:443"},
       {"proxy"},
       "",
       false,
       0,
       "tls"}};
  engine::HealthLogEntry skipped;
  skipped.At = kAt - 3600000;
  skipped.Host = "panel.example";
  skipped.Status = "skipped";
  skipped.Note = "Панель не прислала серверов для проверки.";
  skipped.Direct = true;
  skipped.VPN = true;
  skipped.Mode = "open";
  skipped.NetType = "ethernet";
  skipped.Every = 1800;
  return {sent, skipped};
}

ojson::Value releases() {
  ojson::Array out;
  // The braced list lives until the loop ends, so the reference n stays valid in every pass. The
  // order of the list, newest version first, is the order in the file.
  for (const update::ReleaseNote& n :
       {update::ReleaseNote{"1.5.0", "2026-12-10",
                            "Новый режим для игр.\nИсправлено зависание при выходе."},
        update::ReleaseNote{"1.4.0", "2026-11-20", "Правила для сайтов."}})
    out.push_back(update::ToJson(n));
  return out;
}

// One program with an icon as the program encodes it: a 16 × 16 picture in a data address.
std::vector<desktop::RunningApp> runningApps() {
  std::vector<uint8_t> orange;
  // Each pass appends one opaque RGBA pixel, so the picture is 256 pixels of 4 bytes, 1024 bytes
  // in all, as the 16 by 16 size given to rgbaDataUrl below requires.
  for (int i = 0; i < 16 * 16; ++i) orange.insert(orange.end(), {240, 120, 30, 255});
  // The three entries differ in what is empty: the first has no icon, the second neither title nor
  // icon, the third has both.
  return {{"Telegram.exe", "/opt/telegram/Telegram.exe", "Telegram Desktop", ""},
          {"steam.exe", "/usr/games/steam.exe", "", ""},
          {"firefox", "/usr/lib/firefox/firefox", "Firefox", desktop::rgbaDataUrl(orange, 16, 16)}};
}

// Binds the operations on an application that never starts, so none of them can run.
ojson::Value operationCounts(const std::string& scratch) {
  // The locals are destroyed in reverse order, so app, declared after everything it is handed,
  // goes first. Keep the guard, files, desktop and window above it.
  guardclient::ClientOptions g;
  g.socketPath = scratch + "/guard.sock";
  auto guard = std::make_shared<guardclient::Client>(g);
  core::MemoryBundle bundle;
  core::Files files(scratch + "/core", bundle);
  SystemDesktop desktop;
  desktop::OwnWindow window;
  AppOptions options;
  options.crashFile = scratch + "/crash.txt";
  App app(std::move(options),
          App::Parts{*guard, guard, files, desktop, window, [](App&) { return nullptr; }});
  host::Operations ops;
  BindOperations(ops, app);
  ojson::Ordered out;
  // The list follows the order of ops.names(). An operation without a known count is written as 0,
  // the same as one that takes no arguments.
  for (const auto& name : ops.names())
    out.emplace_back(name, static_cast<int64_t>(ops.argCount(name).value_or(0)));
  return out;
}

// Creates the parent folders first, since names such as "home/subs.json" lie in subfolders. The
// text is encoded before the file is opened, so a value that fails to encode returns false and
// leaves an existing file untouched.
bool write(const std::filesystem::path& file, const ojson::Value& v) {
  std::filesystem::create_directories(file.parent_path());
  auto text = ojson::Encode(v, "  ");
  if (!text.ok()) return false;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << *text << '\n';
  return bool(out);
}

}  // namespace
}  // namespace tw::app

// Returns 2 for a wrong number of arguments, 1 if a record could not be written, and 0 otherwise.
int main(int argc, char** argv) {
  using namespace tw;
  if (argc != 2) {
    std::fprintf(stderr, "tw_page_fixtures <папка>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  // The process ID in the name keeps two runs at the same time out of each other's scratch folder.
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("tw-page-fixtures-" + std::to_string(::getpid()));
  // The folder and the variable must be in place before the list below, because building that list
  // already runs operationCounts(), which constructs the application.
  std::filesystem::create_directories(scratch);
  ::setenv("TARNWICK_DATA_DIR", scratch.c_str(), 1);
  // Every record is built before the first one is written. The names are paths relative to the
  // folder given on the command line.
  const std::vector<std::pair<std::string, ojson::Value>> files = {
      {"boot.json", app::ToJson(app::boot())},
      {"operations.json", app::operationCounts(scratch.string())},
      {"home/subs.json", engine::ToJson(app::subs())},
      {"home/pings.json", engine::ToJson(app::pings())},
      {"home/details.json", engine::ToJson(app::details())},
      {"routes/view.json", app::ToJson(app::routesView())},
      {"routes/routes.json", routes::ToJson(app::storedRoutes())},
      {"settings/balancer.json", engine::ToJson(app::balancer())},
      {"settings/health-log.json", engine::ToJson(app::healthLog())},
      {"settings/releases.json", app::releases()},
      {"settings/running-apps.json", app::ToJson(app::runningApps())},
  };
  // A failure is noted and the loop goes on, so one run reports each file that could not be
  // written.
  int failed = 0;
  for (const auto& [name, value] : files) {
    if (!app::write(folder / name, value)) {
      std::fprintf(stderr, "не записан %s\n", (folder / name).c_str());
      failed = 1;
    }
  }
  // The overload with an error code does not throw, so a scratch folder that cannot be removed
  // leaves the exit code as it is.
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return failed;
}
