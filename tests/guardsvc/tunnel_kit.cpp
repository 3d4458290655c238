#include "guardsvc/tunnel_kit.h"

#include <httplib.h>

#include <filesystem>

#include "brand/brand.h"
#include "ojson/ojson.h"
#include "util/random.h"
#include "util/text.h"

namespace tw::guardsvc::test {

std::string TunConfig(int metricsPort) {
  return R"({"inbounds":[{"protocol":"tun","tag":"tarnwick-tun","settings":{"name":"tarnwick0",)"
         R"("dns":[")" +
         std::string(kTunDns) +
         R"(","fdfe:dcba:9876::2"],"autoSystemRoutingTable":["0.0.0.0/0"]}}],)"
         R"("metrics":{"listen":"127.0.0.1:)" +
         std::to_string(metricsPort) +
         R"(","tag":"tarnwick-metrics"},"outbounds":[{"protocol":"freedom","tag":"direct"}]})";
}

int64_t TunPackets(int metricsPort, const std::string& key) {
  httplib::Client c("127.0.0.1", metricsPort);
  auto res = c.Get("/debug/vars");
  if (!res || res->status != 200) return -1;
  auto root = ojson::DecodeObject(res->body);
  if (!root.ok()) return -1;
  const ojson::Object* tun = ojson::ObjectOf(*root, "tun");
  return tun ? ojson::Int(*tun, key, 0) : 0;
}

TunnelService::TunnelService(const testsupport::TempDir& dir, const std::string& netns,
                             const std::string& resolvConf)
    : dir_(dir) {
  std::filesystem::create_directories(dir.file("cgroup"));
  manager_ = std::make_unique<FakeServiceManager>(
      std::vector<std::string>{TW_GUARD_SERVICE, "--socket=" + dir.file("guard.sock"),
                               "--folder=" + dir.path(), "--version=1.0.0", "--netns=" + netns,
                               "--cgroup-mount=" + dir.file("cgroup"),
                               "--group=twgt-" + hexEncode(randomBytes(4)),
                               "--core=" + dir.file("core"), "--resolv-conf=" + resolvConf},
      dir.file("notify"));
}

ClientOptions TunnelService::clientOptions(const std::string& allowed) const {
  ClientOptions o;
  o.socketPath = dir_.file("guard.sock");
  o.edition = brand::Release();
  o.selfPath = allowed;
  return o;
}

}  // namespace tw::guardsvc::test
