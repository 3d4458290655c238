// Server keys: the values other files store (the selected key, the ping table) depend on them, so
// the expected texts below were computed apart from this code and must never change.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/servers.h"
#include "model/model.h"
#include "util/hash.h"
#include "util/text.h"

namespace tw::engine {
namespace {

model::ServerConfig server(std::string name, std::string address = "de.example.com",
                           int64_t port = 443) {
  model::ServerConfig s;
  s.Protocol = "VLESS";
  s.Name = std::move(name);
  s.Address = std::move(address);
  s.Port = port;
  return s;
}

model::Subscription sub(std::string title, std::vector<model::ServerConfig> servers,
                        std::string url = "https://panel.example/sub") {
  model::Subscription s;
  s.URL = std::move(url);
  s.Title = std::move(title);
  s.Servers = std::move(servers);
  return s;
}

TEST(ServerKeys, KnownValues) {
  EXPECT_EQ(shortHash("  My Panel "), "78b0a9d6b3e17a67");
  EXPECT_EQ(shortHash("my panel"), shortHash("MY PANEL\t"));
  EXPECT_EQ(identity(server("Germany")), "VLESS|Germany|de.example.com|443");

  auto raw = server("Raw", "a", 1);
  raw.RawXrayConfig = R"({"outbounds":[]})";
  EXPECT_EQ(identity(raw), "VLESS|Raw|a|1|b15101fe89d00b58");
  raw.RawXrayConfig = " \n\t";
  EXPECT_EQ(identity(raw), "VLESS|Raw|a|1") << "a blank raw configuration adds no hash";

  const auto keys = serverKeys(sub("  My Panel ", {server("Germany")}));
  EXPECT_EQ(keys, std::vector<std::string>{"78b0a9d6b3e17a67:a044451bd98bba47:0"});
  EXPECT_EQ(serverKeys(sub(" \t", {server("Germany")}))[0], "83b0974b01f5a9ef:a044451bd98bba47:0")
      << "a blank title falls back to the address";
}

TEST(ServerKeys, DuplicatesCountInOrder) {
  auto s = sub("P", {server("A"), server("B"), server("A"), server("A")});
  const auto keys = serverKeys(s);
  EXPECT_EQ(keys[0].substr(34), "0");
  EXPECT_EQ(keys[2], keys[0].substr(0, 34) + "1");
  EXPECT_EQ(keys[3], keys[0].substr(0, 34) + "2");
  EXPECT_EQ(keys[1].back(), '0');

  s.Servers.erase(s.Servers.begin());
  EXPECT_EQ(serverKeys(s)[1], keys[0]) << "the next duplicate takes over the :0 key";
}

TEST(ServerKeys, RawConfigurationChangesKey) {
  auto a = server("Raw");
  a.RawXrayConfig = R"({"a":1})";
  auto b = a;
  b.RawXrayConfig = R"({"a":2})";
  EXPECT_NE(serverKeys(sub("P", {a}))[0], serverKeys(sub("P", {b}))[0]);
}

TEST(ServerKeys, StableAcrossReorderingAndOtherSubscriptions) {
  const auto before = serverKeys(sub("P", {server("A"), server("B"), server("C")}));
  const auto after = serverKeys(sub("p ", {server("C"), server("A"), server("B")}));
  EXPECT_EQ(std::set<std::string>(before.begin(), before.end()),
            std::set<std::string>(after.begin(), after.end()));
}

// Identities that differ only in letter case hash alike; the later server must still get a key
// of its own, while every key that does not collide stays exactly as before.
TEST(ServerKeys, CaseOnlyCollisionGetsDistinctKey) {
  const auto plain = serverKeys(sub("P", {server("Germany")}))[0];
  const auto keys =
      serverKeys(sub("P", {server("Germany"), server("germany"), server("germany"), server("X")}));
  EXPECT_EQ(keys[0], plain);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  // The exact duplicate of the colliding server keeps its ordinary count-1 key.
  EXPECT_EQ(keys[2], plain.substr(0, 34) + "1");
  EXPECT_EQ(keys[1], plain.substr(0, 17) + "2ca91a0733e78f32:0");
  EXPECT_EQ(keys[3], serverKeys(sub("P", {server("X")}))[0]);

  // With the first one gone, the other is no longer a collision and gets the ordinary key.
  EXPECT_EQ(serverKeys(sub("P", {server("germany")}))[0], plain);
}

TEST(ServerKeys, IndexSharesSubscription) {
  const auto list = indexServers({sub("P", {server("A"), server("B")}), sub("Q", {}),
                                  sub("R", {server("C")}, "https://other")});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].sub, list[1].sub);
  EXPECT_EQ(list[2].sub->URL, "https://other");
  EXPECT_EQ(list[1].server->Name, "B");
  EXPECT_EQ(list[1].key, serverKeys(*list[0].sub)[1]);
}

TEST(ServerKeys, SoftIdentities) {
  auto moved = server(" Germany ", "new.example.com", 8443);
  moved.Protocol = "vless";
  const auto soft = softIdentities(sub("P", {server("Germany"), moved, server("Other")}));
  EXPECT_EQ(soft,
            (std::vector<std::string>{"vless|germany|0", "vless|germany|1", "vless|other|0"}));
}

// The key as its rule reads, with the library's own Unicode lowering and hash, for comparing the
// keys of lists that mix every case the rule has.
std::vector<std::string> keysByTheRule(const model::Subscription& sub) {
  const auto hash = [](std::string_view text) {
    return sha256Hex(toLower(trimView(text))).substr(0, 16);
  };
  const std::string title = hash(isBlank(sub.Title) ? sub.URL : sub.Title);
  std::map<std::string, int> seen;
  std::set<std::string> given;
  std::vector<std::string> keys;
  for (const auto& s : sub.Servers) {
    const std::string id = identity(s);
    const std::string count = std::to_string(seen[id]++);
    std::string key = title + ":" + hash(id) + ":" + count;
    if (given.contains(key))
      key = title + ":" + sha256Hex(std::string("exact\x1f") + id).substr(0, 16) + ":" + count;
    given.insert(key);
    keys.push_back(key);
  }
  return keys;
}

TEST(ServerKeys, FollowTheRuleForTextsOfEveryKind) {
  // Letters beyond ASCII in both cases, ASCII beside them, bytes that are not UTF-8 next to ASCII
  // and inside a cut sequence, white space beyond ASCII around the text.
  const std::vector<std::string> names = {"Сервер 1",
                                          "СЕРВЕР 1",
                                          "сервер 1",
                                          "ÄÖÜ straße",
                                          "äöü STRASSE",
                                          "\xe2\x80"
                                          "Ab",
                                          "\xff\xfeZ\xc3",
                                          "\u00a0 Nbsp \u3000",
                                          "Ǆ title case",
                                          "🇩🇪 Germany",
                                          "\xed\xa0\x80X",
                                          "",
                                          " ",
                                          "ΣΊΣΥΦΟΣ",
                                          "σίσυφος"};
  model::Subscription s = sub("ÜBER Panel", {});
  for (const auto& name : names) {
    s.Servers.push_back(server(name));
    s.Servers.push_back(server(name));  // an exact duplicate counts on
    auto raw = server(name, "raw.example", -1);
    raw.RawXrayConfig = "{\"x\":\"" + name + "\"}";
    s.Servers.push_back(raw);
  }
  for (const auto& title : {std::string("ÜBER Panel"), std::string(" \u00a0"), names[5]}) {
    SCOPED_TRACE(title);
    s.Title = title;
    EXPECT_EQ(serverKeys(s), keysByTheRule(s));
  }
  for (const auto& name : names)
    EXPECT_EQ(shortHash(name), sha256Hex(toLower(trimView(name))).substr(0, 16));
}

}  // namespace
}  // namespace tw::engine
