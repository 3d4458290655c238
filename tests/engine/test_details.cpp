// The server details view over a real store in a temporary data folder: the sections a server
// shows, the summary of whole core configurations, the laid-out configuration, and the running
// configuration as the interface asks for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/details.h"
#include "engine/generator.h"
#include "engine/hubkit.h"
#include "engine/servers.h"
#include "model/model.h"
#include "util/text.h"

namespace tw::engine {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Each test writes servers through store(), then reads them back by key: find() looks the key up
// in the stored subscriptions, and serverDetails() gets that entry with the settings as they stand
// at that moment. A change to the store or its settings therefore shows in the next call of
// details() or detailsOf().
class DetailsTest : public ::testing::Test {
 protected:
  // Stores the servers as one subscription and gives their keys.
  std::vector<std::string> store(std::vector<model::ServerConfig> servers) {
    // The URL is the same in each call, so a second store() in one test replaces the servers of
    // the first. The test of removed keys depends on this.
    model::Subscription sub;
    sub.URL = "https://panel.example/sub/x";
    sub.Title = "Панель";
    sub.Servers = std::move(servers);
    EXPECT_TRUE(kit_.store->Upsert(sub, 1).ok());
    // The keys follow the order of the servers passed in, so keys[1] belongs to the second one.
    // They must equal the keys indexServers() gives for the stored copy, or find() misses.
    return serverKeys(sub);
  }
  // The first listed server with exactly this key, as the engine's findServer gives it.
  std::optional<indexed> find(std::string_view key) {
    for (auto& entry : indexServers(kit_.store->Subscriptions()))
      if (entry.key == key) return std::move(entry);
    // The empty optional goes on into serverDetails(), which turns it into the "not found" error.
    return std::nullopt;
  }
  // Returns the Result unopened, for tests that expect a failure; details() is the shortcut for
  // those that expect success.
  Result<ServerDetails> detailsOf(std::string_view key, xrayconf::SystemDnsSource dns = {}) {
    return serverDetails(find(key), kit_.store->Settings(), dns);
  }
  // The DNS source passed here returns an empty list, so the machine's own resolvers stay out of
  // the configuration. A failure is recorded without ending the test and an empty view comes back,
  // so a caller has to check sizes before it indexes.
  ServerDetails details(const std::string& key) {
    auto d = detailsOf(key, [] { return std::vector<std::string>{}; });
    EXPECT_TRUE(d.ok()) << d.error().text();
    return d.valueOr(ServerDetails{});
  }
  static std::vector<std::string> titles(const ServerDetails& d) {
    std::vector<std::string> out;
    for (const auto& s : d.Sections) out.push_back(s.Title);
    return out;
  }
  // A missing section and one without rows both come back empty; titles() is what tells them
  // apart.
  static Rows rows(const ServerDetails& d, const std::string& title) {
    for (const auto& s : d.Sections)
      if (s.Title == title) {
        Rows out;
        for (const auto& r : s.Rows) out.emplace_back(r.Label, r.Value);
        return out;
      }
    return {};
  }

  testing::HubKit kit_;
};

// Leaves the name, security and masking unset. The tests count on that: the address stands in for
// the name, and the connection section is the only one.
model::ServerConfig plain() {
  model::ServerConfig s = model::NewServerConfig();
  s.Protocol = "VLESS";
  s.Address = "203.0.113.7";
  s.Port = 443;
  s.UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  return s;
}

// The text is stored as given, valid JSON or not. The address and port of plain() stay beside it.
model::ServerConfig raw(std::string config) {
  model::ServerConfig s = plain();
  s.Name = "Целиком";
  s.RawXrayConfig = std::move(config);
  return s;
}

// Four outbounds carry tags that begin with the selector's "n-"; "direct" does not, so the
// balancer has four members: three VLESS and one TROJAN. The streams differ so that each node
// tests another source for its extra text.
std::string balancerConfig() {
  auto node = [](const char* tag, const char* proto, const char* host, const char* stream) {
    return std::string(R"({"tag": ")") + tag + R"(", "protocol": ")" + proto +
           R"(", "settings": {"vnext": [{"address": ")" + host +
           R"(", "port": 443, "users": [{"id": "u"}]}]}, "streamSettings": )" + stream + "}";
  };
  return std::string(R"({"outbounds": [)") +
         node("n-1", "vless", "a.example",
              R"({"security": "reality", "realitySettings": {"serverName": "sni.example"}})") +
         "," + node("n-2", "vless", "2001:db8::1", "{}") + "," +
         node("n-3", "vless", "c.example",
              R"({"network": "grpc", "grpcSettings": {"serviceName": "svc"}})") +
         "," + node("n-4", "trojan", "d.example", "{}") +
         R"(, {"tag": "direct", "protocol": "freedom"}],
    "dns": {"servers": ["1.1.1.1", "8.8.8.8"]},
    "routing": {"balancers": [{"tag": "b", "selector": ["n-"], "strategy": {"type": "leastPing"}}],
                "rules": [{"balancerTag": "b", "network": "tcp,udp"}]}})";
}

TEST_F(DetailsTest, ABareServerShowsItsConnectionOnly) {
  auto keys = store({plain()});
  ServerDetails d = details(keys[0]);
  EXPECT_EQ(d.Key, keys[0]);
  EXPECT_EQ(d.Name, "203.0.113.7");  // no name: the address
  EXPECT_EQ(titles(d), std::vector<std::string>{"Подключение"});
  Rows conn = rows(d, "Подключение");
  ASSERT_EQ(conn.size(), 4u);
  EXPECT_EQ(conn[0], (std::pair<std::string, std::string>{"Протокол", "VLESS"}));
  EXPECT_EQ(conn[1], (std::pair<std::string, std::string>{"Адрес", "203.0.113.7"}));
  EXPECT_EQ(conn[2], (std::pair<std::string, std::string>{"Порт", "443"}));
  EXPECT_EQ(conn[3].first, "Транспорт");
  EXPECT_TRUE(startsWith(d.Config, "{\n  \"")) << d.Config;
  // Read from the settings instead of written out, so the test holds whatever the default port is.
  const std::string socks = std::to_string(kit_.store->Settings().SocksPort);
  EXPECT_TRUE(contains(d.Config, "\"port\": " + socks)) << d.Config;
  EXPECT_FALSE(endsWith(d.Config, "\n"));

  auto json = ojson::Encode(ToJson(d));
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(startsWith(*json, R"({"key":")" + keys[0] + R"(","name":"203.0.113.7","line":")"));
  // In a raw string \n is a backslash and a letter, which is how JSON escapes the line break
  // inside the configuration text.
  EXPECT_TRUE(contains(*json, R"(],"nodes":null,"config":"{\n)")) << *json;
}

TEST_F(DetailsTest, RealitySecurityAndMaskingRows) {
  model::ServerConfig s = plain();
  s.Name = "Реалити";
  s.Security = "reality";
  s.SNI = "www.example.org";
  s.Fingerprint = "chrome";
  s.PublicKey = "pbk";
  s.ShortID = "ab12";
  s.Host = "  ";  // blank: no row
  model::ServerConfig masked = s;
  masked.Finalmask = R"({"tcp": [{"type": "fragment"}], "quicParams": {"congestion": "brutal"}})";
  model::ServerConfig notAnObject = s;
  notAnObject.Finalmask = R"(["fragment"])";
  // The three servers differ in Finalmask alone, so that field has to count in the key. With equal
  // keys find() would return the first server for all three, and the masking section below would
  // be missing.
  auto keys = store({s, masked, notAnObject});

  ServerDetails d = details(keys[0]);
  EXPECT_EQ(titles(d), (std::vector<std::string>{"Подключение", "Безопасность"}));
  EXPECT_EQ(rows(d, "Безопасность"), (Rows{{"Шифрование", "Reality"},
                                           {"SNI", "www.example.org"},
                                           {"Отпечаток", "chrome"},
                                           {"Публичный ключ", "pbk"},
                                           {"Short ID", "ab12"}}));
  for (const auto& [label, value] : rows(d, "Подключение")) EXPECT_NE(label, "Host");

  d = details(keys[1]);
  EXPECT_EQ(titles(d), (std::vector<std::string>{"Подключение", "Безопасность", "Маскировка"}));
  Rows mask = rows(d, "Маскировка");
  // The mask type is translated, while the congestion name is shown as it was written.
  EXPECT_EQ(mask, (Rows{{"Маска TCP", "Фрагментация"}, {"Конгешн", "brutal"}}));

  // A JSON array parses but is not an object, so it yields no masking section and no error.
  EXPECT_EQ(titles(details(keys[2])), (std::vector<std::string>{"Подключение", "Безопасность"}));
}

TEST_F(DetailsTest, ABalancerOfAWholeConfigurationListsItsNodes) {
  auto keys = store({raw(balancerConfig())});
  ServerDetails d = details(keys[0]);
  EXPECT_EQ(titles(d), (std::vector<std::string>{"Подключение", "Балансировка"}));
  EXPECT_EQ(rows(d, "Балансировка"), (Rows{{"Стратегия", "leastPing"},
                                           {"Серверов", "4"},
                                           {"Состав", "VLESS ×3 · TROJAN ×1"},
                                           {"DNS", "1.1.1.1, 8.8.8.8"},
                                           {"Правил маршрутизации", "1"}}));
  ASSERT_EQ(d.Nodes.size(), 4u);
  EXPECT_EQ(d.Nodes[0], (DetailNode{"a.example:443", "VLESS · Reality", "sni.example"}));
  // Address and port are joined with a plain colon, so an IPv6 host appears without brackets.
  EXPECT_EQ(d.Nodes[1].Address, "2001:db8::1:443");
  EXPECT_EQ(d.Nodes[1].Extra, "");
  // This node has no server name; the gRPC service name fills the extra field instead.
  EXPECT_EQ(d.Nodes[2].Extra, "svc");
  EXPECT_EQ(d.Nodes[3].Line, "TROJAN");
  EXPECT_FALSE(startsWith(d.Config, "Не удалось")) << d.Config;
}

TEST_F(DetailsTest, AWholeConfigurationWithoutBalancerShowsItsFirstNodesMasking) {
  auto keys = store({raw(R"({"outbounds": [
      {"tag": "p", "protocol": "vless", "settings": {"vnext": [{"address": "a.example", "port": 443, "users": [{"id": "u"}]}]},
       "streamSettings": {"finalmask": {"udp": [{"type": "noise"}]}}},
      {"tag": "q", "protocol": "trojan", "settings": {"servers": [{"address": "b.example", "port": 443, "password": "p"}]}}]})")});
  ServerDetails d = details(keys[0]);
  EXPECT_EQ(titles(d), (std::vector<std::string>{"Подключение", "Конфигурация", "Маскировка"}));
  // Without a routing block the rule count is shown as 0, not left out.
  EXPECT_EQ(rows(d, "Конфигурация"),
            (Rows{{"Исходящих узлов", "2"}, {"Правил маршрутизации", "0"}}));
  EXPECT_EQ(rows(d, "Маскировка"), (Rows{{"Маска UDP", "Шум"}}));
  // Two outbound nodes are counted above, yet the node list stays empty because no balancer groups
  // them.
  EXPECT_TRUE(d.Nodes.empty());
  EXPECT_TRUE(contains(ojson::Encode(ToJson(d)).valueOr(""), R"("nodes":null)"));
}

// The text the interface reads: members in order, sections always a list, nodes null when none.
TEST(DetailsJson, TheViewKeepsItsMembersAndOrder) {
  // The values are matched to the members by position, so reordering the fields of ServerDetails
  // or its parts breaks this initializer as well as the JSON order.
  ServerDetails d{"k",
                  "Имя",
                  "vless · tls",
                  {{"Подключение", {{"Адрес", "a.example"}}}},
                  {{"b.example:443", "trojan", "sni"}},
                  "{}"};
  EXPECT_EQ(
      ojson::Encode(ToJson(d)).value(),
      R"({"key":"k","name":"Имя","line":"vless · tls","sections":[{"title":"Подключение",)"
      R"("rows":[{"label":"Адрес","value":"a.example"}]}],"nodes":[{"address":"b.example:443",)"
      R"("line":"trojan","extra":"sni"}],"config":"{}"})");
  EXPECT_EQ(ojson::Encode(ToJson(ServerDetails{})).value(),
            R"({"key":"","name":"","line":"","sections":[],"nodes":null,"config":""})");
}

TEST_F(DetailsTest, AnUnreadableConfigurationIsToldInPlaceOfIt) {
  model::ServerConfig s = raw("{not json");
  s.Finalmask = R"({"tcp": [{"type": "fragment"}]})";  // a whole configuration's own masks count
  auto keys = store({s});
  ServerDetails d = details(keys[0]);
  EXPECT_EQ(titles(d), std::vector<std::string>{"Подключение"});
  // A configuration that cannot be built does not fail the whole view: details() still succeeds,
  // and the message takes the place of the text.
  EXPECT_TRUE(startsWith(d.Config, "Не удалось собрать конфигурацию: ")) << d.Config;
  // Something must follow the prefix, namely the reason.
  EXPECT_GT(d.Config.size(), std::string("Не удалось собрать конфигурацию: ").size());
}

TEST_F(DetailsTest, AnUnknownOrRemovedKeyIsNotFound) {
  auto keys = store({plain()});
  // The key with a trailing space shows that keys are compared exactly, without trimming.
  for (const std::string& key : {std::string("nope"), keys[0] + " ", std::string()}) {
    auto d = detailsOf(key);
    ASSERT_FALSE(d.ok()) << key;
    EXPECT_EQ(d.error().text(), "Сервер не найден — обновите подписку");
  }
  model::ServerConfig other = plain();
  other.Address = "203.0.113.8";
  store({other});  // the refresh replaced the server
  EXPECT_FALSE(detailsOf(keys[0]).ok());
}

TEST_F(DetailsTest, TheOverrideDnsAndThePortsOfTheSettingsGoIntoTheConfiguration) {
  // Must come before details(), which reads the settings when it is called.
  kit_.store->UpdateSettings([](store::Settings& s) {
    s.SocksPort = 20808;
    s.DNSOverride = "9.9.9.9; 9.9.9.9 ,149.112.112.112";
  });
  auto keys = store({plain()});
  ServerDetails d = details(keys[0]);
  EXPECT_TRUE(contains(d.Config, "\"port\": 20808")) << d.Config;
  EXPECT_TRUE(contains(d.Config, "9.9.9.9")) << d.Config;
  EXPECT_TRUE(contains(d.Config, "149.112.112.112")) << d.Config;
}

TEST(DnsFor, SplitsTrimsAndDropsRepeats) {
  store::Settings settings;
  model::Subscription sub;
  sub.DNS = " 1.1.1.1,8.8.8.8;;1.1.1.1  tls://dns.example ";
  EXPECT_EQ(dnsFor(settings, sub),
            (std::vector<std::string>{"1.1.1.1", "8.8.8.8", "tls://dns.example"}));
  settings.DNSOverride = "  ";
  EXPECT_EQ(dnsFor(settings, sub).size(), 3u);  // a blank override is none
  settings.DNSOverride = "9.9.9.9";
  // The override replaces the subscription's three servers; it is not added to them.
  EXPECT_EQ(dnsFor(settings, sub), std::vector<std::string>{"9.9.9.9"});
  EXPECT_TRUE(dnsFor(store::Settings{}, model::Subscription{}).empty());
}

TEST(ActiveConfig, OnlyWhileAConnectionIsUnderWay) {
  // Both numbers would change if they were parsed and printed again: 1.50 would lose its zero, and
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. The layout must
  // keep their digits as written.
  const std::string stored = R"({"outbounds":[{"mtu":1.50,"n":18446744073709551616}]})";
  Snapshot s;
  EXPECT_EQ(activeConfig(s, stored), "");  // disconnected, though one is stored
  for (Conn c : {Conn::Connecting, Conn::Connected, Conn::Reconnecting, Conn::Disconnecting}) {
    s.Conn = c;
    EXPECT_EQ(activeConfig(s, stored),
              "{\n  \"outbounds\": [\n    {\n      \"mtu\": 1.50,\n      \"n\": "
              "18446744073709551616\n    }\n  ]\n}")
        << c;
    EXPECT_EQ(activeConfig(s, ""), "");
  }
  // The state is still Disconnecting from the last pass of the loop, so the stored text is used.
  // Text that does not parse is returned unchanged, not dropped.
  EXPECT_EQ(activeConfig(s, "{broken"), "{broken");
}

}  // namespace
}  // namespace tw::engine
