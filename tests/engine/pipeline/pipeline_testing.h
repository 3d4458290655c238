// The fixtures of the pipeline's tests: the two golden servers, the settings of each golden
// variant and the sources the build takes, all fixed so that the golden texts depend on the
// pipeline alone.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/rewrite.h"
#include "model/model.h"
#include "routes/catalog.h"
#include "store/store.h"
#include "tw_paths.h"
#include "xrayconf/generate_testing.h"

namespace tw::engine::pipeline::testing {

using xrayconf::testing::parse;
using xrayconf::testing::readFile;

inline std::filesystem::path goldenDir() {
  return std::filesystem::path(TW_SOURCE_DIR) / "tests" / "engine" / "pipeline" / "golden";
}

inline model::ServerConfig shareServer() {
  auto s = model::ServerFromJson(parse(readFile(goldenDir() / "share.server.json")));
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : model::ServerConfig{};
}

inline model::ServerConfig rawServer() {
  model::ServerConfig s = model::NewServerConfig();
  s.Name = "raw balancer";
  s.Address = "a.example.net";
  s.Port = 443;
  s.RawXrayConfig = readFile(goldenDir() / "raw.json");
  return s;
}

// One site sent to a block, one direct, an own set through the VPN and two packs.
inline routes::Config routingChoice() {
  routes::Config c;
  c.Packs = {"ru", "lan"};
  c.Sites = {{"blocked.example", "block"}, {"Direct.Example", "direct"}};
  routes::Set set;
  set.ID = "work1";
  set.Name = "Работа";
  set.Act = "vpn";
  set.On = true;
  set.Lines = "corp.example\n10.20.0.0/16";
  c.Sets = {set};
  c.Normalize();
  return c;
}

struct Variant {
  bool raw = false;
  bool tun = false;
  std::string split = "off";
  bool packs = false;

  std::string name() const {
    return std::string(raw ? "raw" : "share") + "-" + (tun ? "tun" : "proxy") + "-" + split + "-" +
           (packs ? "packs" : "nopacks");
  }
};

inline std::vector<Variant> allVariants() {
  std::vector<Variant> out;
  for (bool raw : {false, true})
    for (bool tun : {false, true})
      for (const char* split : {"off", "bypass", "only"})
        for (bool packs : {false, true}) out.push_back({raw, tun, split, packs});
  return out;
}

inline store::Settings settingsFor(const Variant& v) {
  store::Settings s;
  s.Mode = v.tun ? "tun" : "proxy";
  s.SplitMode = v.split;
  s.SplitApps = {"\" firefox \"", "Telegram", "telegram", ""};
  if (v.packs) s.Routes = routingChoice();
  return s;
}

inline TunOptions tunFixture() {
  TunOptions o;
  o.ownApps = {"/opt/core/xray", "/usr/bin/tarnwick", "tarnwick"};
  o.serverHosts = {"panel.example.com", "ws.example.net", "Ya.RU.", "198.51.100.1"};
  o.checkHost = "check.example.com";
  o.dnsServers = {"9.9.9.9"};
  o.adapterName = "tarnwick0";
  o.resolve = [](const std::vector<std::string>&) {
    return std::map<std::string, std::vector<std::string>>{
        {"ws.example.net", {"203.0.113.7"}}, {"a.example.net", {"203.0.113.8", "203.0.113.9"}}};
  };
  return o;
}

inline Sources sourcesFixture() {
  Sources s;
  s.dns = {"9.9.9.9"};
  s.packs = std::make_shared<const routes::PackList>(routes::BuiltinPacks());
  s.ownExeName = "tarnwick";
  s.tun = tunFixture;
  return s;
}

inline Ports portsFixture() {
  return Ports{10808, 10809, 10810};
}

inline Built build(const Variant& v, const Ports& ports = portsFixture()) {
  auto built =
      buildConfig(v.raw ? rawServer() : shareServer(), settingsFor(v), ports, sourcesFixture());
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().text());
  return built.ok() ? *built : Built{};
}

// The golden form of a configuration: the same document indented, so that a change shows as a
// readable diff; <, > and & stay escaped as the pipeline writes them.
inline std::string indented(std::string_view text) {
  ojson::EncodeOptions o;
  o.indent = "  ";
  o.escapeHtml = true;
  return ojson::Encode(parse(text), o).valueOr("<unwritable>") + "\n";
}

}  // namespace tw::engine::pipeline::testing
